#pragma once
// The application object: the running client's state and the one object bound to the page.
// Every exported method is reachable from the page under its own name; arguments and results
// cross as JSON (records of the service model), and a returned error reaches the page as its
// text.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "core/api/client.h"
#include "core/app/shell_context.h"
#include "core/faq/faq.h"
#include "core/models/records.h"
#include "core/storage/storage.h"

namespace core {

// The parameters of the last successful connect, reused by the watcher's silent reconnect.
struct connectSnapshot {
  bool Valid = false;
  std::string PublicRequestID;
  std::string KeyType;
  std::string ISOCountryCode;
  models::ConnectOptions Options;
};

class SharedApp {
 public:
  // Prefer NewSharedApp; this form takes the collaborators as they are (storage may be absent).
  SharedApp(std::string productName, std::shared_ptr<storage::Storage> storage,
            models::AppConfig appConfig);
  SharedApp(const SharedApp&) = delete;
  SharedApp& operator=(const SharedApp&) = delete;

  // The start-up sequence, run once by the shell's start hook.
  void Startup(ShellContextPtr ctx);

  // ---- bound methods, in the order of their names ----
  common::Result<std::string> ApplyRequiredUpdate();
  common::Result<std::string> ApplyUpdate();
  common::Result<models::ChangeServerResponse> ChangeServer(const std::string& publicRequestID,
                                                            const std::string& keyType,
                                                            const std::string& isoCountryCode);
  common::Result<models::CheckChangeServerResponse> CheckChangeServer(
      const std::string& publicRequestID, const std::string& keyType,
      const std::string& isoCountryCode);
  common::Result<std::string> CheckForUpdate();
  common::Result<models::DefaultResponse> CheckOTPCode(const std::string& email,
                                                       const std::string& otpCode);
  common::Status ClearUserData();
  common::Status ConnectAWG(const std::string& publicRequestID, const std::string& keyType,
                            const std::string& isoCountryCode);
  common::Status ConnectAWGWithOptions(const std::string& publicRequestID,
                                       const std::string& keyType,
                                       const std::string& isoCountryCode,
                                       const models::ConnectOptions& options);
  common::Status DisconnectAWG();
  common::Result<models::AWGConfig> DownloadAWGKey(const std::string& publicRequestID,
                                                   const std::string& isoCountryCode,
                                                   bool forceUpdateDevice);
  common::Result<models::DefaultResponse> ForceBindPublicRequest(
      const std::string& publicRequestID);
  std::string GenerateHWID();
  std::string GenerateSupportInfo(const std::string& publicRequestID, const std::string& deviceID,
                                  const std::string& clientIP, const std::string& serverIP);
  common::Result<std::string> GetAWGStatus();
  std::string GetAppVersion();
  std::string GetAvailableUpdateText(const std::string& locale);
  int64_t GetConfigRefreshIntervalMinutes();
  std::vector<models::Connection> GetConnections();
  std::optional<std::vector<models::Country>> GetCountries();
  faq::Config GetFAQConfig();
  common::Result<models::GetOTPCodeResponse> GetOTPCode(const std::string& email,
                                                        const std::string& reason,
                                                        const std::string& referralCode);
  std::string GetProfileBotLink();
  common::Result<models::DefaultResponse> GetRequest(const std::string& publicRequestID);
  std::string GetRequiredUpdateText(const std::string& locale);
  std::string GetSettingValue(const std::string& key);
  std::map<std::string, std::string> GetSettingValues();
  // Null when the product has no settings.
  std::optional<std::vector<models::Setting>> GetSettings();
  std::string GetSupportChatURL();
  std::string GetSupportEmail();
  std::string GetSupportLink();
  std::map<std::string, std::string> GetSystemInfo();
  std::string GetTelegramChannelLink();
  models::UpdateInfo GetUpdateInfo();
  common::Result<bool> IsAWGConnected();
  bool IsBackgroundConfigRefreshEnabled();
  bool IsChangeServerEnabled();
  bool IsInviteCodeOnLoginEnabled();
  bool IsRequiredUpdate();
  common::Result<models::Preferences> LoadPreferences();
  common::Result<std::optional<models::UserData>> LoadUserData();
  void LogUI(const std::string& message);
  common::Result<models::DefaultResponse> LoginWithVPNKey(const std::string& key);
  common::Status SavePreferences(const std::optional<models::Preferences>& prefs);
  common::Status SaveUserData(const std::optional<models::Request>& request);
  common::Status SetClipboardText(const std::string& text);
  bool StartInstallIfNeeded();
  common::Status UpdateSetting(const std::string& key, const std::string& value);

  // ---- for the other parts of the core (not bound) ----
  const models::AppConfig& AppConfig() const { return appConfig; }
  const std::string& ProductName() const { return productName; }
  // Absent before Startup.
  std::shared_ptr<api::Client> ApiClient() const;
  std::shared_ptr<api::Client> BypassApiClient() const;
  ShellContextPtr Ctx() const;
  // The stored "vpn_type" choice, trimmed and lowered; "" when none or unreadable.
  std::string savedVPNTypeOverride();

 private:
  friend std::shared_ptr<SharedApp> NewSharedApp(const std::string& productName);

  // Sets the base URL (trailing "/" removed) of both API clients that exist.
  void applyAPIBaseURL(const std::string& url);
  // Replaces the request's payment link by the configured override, when there is one.
  void applyPaymentLinkOverride(models::DefaultResponse& resp) const;
  // The context of the service calls made on behalf of the page.
  common::Context callCtx() const { return common::Context::Background(); }
  // Sends a named event with positional JSON payload values to the page (dropped before
  // Startup).
  void emitEvent(const std::string& name, const std::vector<std::string>& jsonArgs);

  // Published once by Startup; read by calls that may arrive before it finished.
  mutable std::mutex publishMu;
  ShellContextPtr ctx_;
  std::shared_ptr<api::Client> apiClient_;

  const std::shared_ptr<storage::Storage> storage;
  const models::AppConfig appConfig;
  const std::string productName;
  std::atomic<bool> installing{false};

  // TODO(tunnel): awgMgr and vlessMgr, the two tunnel managers, come with the tunnel
  // transports; activeMu guards activeMgr (the manager the last connect chose).
  std::shared_mutex activeMu;

  std::shared_ptr<api::Client> bypassApiClient_;  // guarded by publishMu

  // Serialises connects and silent reconnects.
  std::mutex reconnectMu;
  // Serialises the load-modify-save cycles on the preferences file.
  std::mutex prefsMu;
  std::string lastConfigHash;
  connectSnapshot lastConnect;
};

// Creates the file storage (absent when it cannot be created) and loads the product
// configuration, which may wait on the network.
std::shared_ptr<SharedApp> NewSharedApp(const std::string& productName);

}  // namespace core

#pragma once
// The application object: the running client's state and the one object bound to the page.
// Every exported method is reachable from the page under its own name; arguments and results
// cross as JSON (records of the service model), and a returned error reaches the page as its
// text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "core/api/client.h"
#include "core/app/shell_context.h"
#include "core/faq/faq.h"
#include "core/killswitch/killswitch.h"
#include "core/models/records.h"
#include "core/storage/storage.h"
#include "tunnel/tunnel.h"

namespace core {

// The parameters of the last successful connect, reused by the watcher's silent reconnect.
struct connectSnapshot {
  bool Valid = false;
  std::string PublicRequestID;
  std::string KeyType;
  std::string ISOCountryCode;
  models::ConnectOptions Options;

  bool operator==(const connectSnapshot& o) const {
    return Valid == o.Valid && PublicRequestID == o.PublicRequestID && KeyType == o.KeyType &&
           ISOCountryCode == o.ISOCountryCode && Options.LocalRoute == o.Options.LocalRoute &&
           Options.VPNType == o.Options.VPNType;
  }
};

class SharedApp {
 public:
  // Prefer NewSharedApp; this form takes the collaborators as they are (storage may be absent).
  // The kill switch's setting is offered only where the firewall can put its table.
  // recoverNetwork puts back what a crashed run left changed in the system's network
  // configuration (absent: nothing).
  SharedApp(std::string productName, std::shared_ptr<storage::Storage> storage,
            models::AppConfig appConfig, std::shared_ptr<platform::Firewall> firewall,
            std::function<common::Status()> recoverNetwork = nullptr);
  // Ends the application context and joins the background watcher.
  ~SharedApp();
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
  friend std::shared_ptr<SharedApp> NewSharedApp(const std::string& productName,
                                                 std::shared_ptr<platform::Firewall> firewall);
  // Tests reach the internal operations and swap the tunnel managers through this.
  friend struct SharedAppTestPeer;

  // Sets the base URL (trailing "/" removed) of both API clients that exist.
  void applyAPIBaseURL(const std::string& url);
  // Replaces the request's payment link by the configured override, when there is one.
  void applyPaymentLinkOverride(models::DefaultResponse& resp) const;
  // The context of the service calls made on behalf of the page.
  // The application context: ends when the object is destroyed.
  common::Context callCtx() const { return appCtx_; }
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

  // ---- connection orchestration ----
  // The manager of a transport name ("awg" or "vless").
  common::Result<std::shared_ptr<tunnel::Manager>> pickManagerByType(
      const std::string& vpnType) const;
  // "awg" or "vless": the forced transport, else the saved choice, else the connection's own.
  std::string resolveVPNType(const models::ConnectOptions& opts, const models::Connection& conn);
  // The download path of the connection for a transport.
  common::Result<std::string> connectionPathForType(const std::string& vpnType,
                                                    const models::Connection& conn) const;
  void setActiveMgr(std::shared_ptr<tunnel::Manager> mgr);
  // The manager of the last connect, else the AmneziaWG manager (absent before Startup).
  std::shared_ptr<tunnel::Manager> getActiveMgr();
  // The manager of the last connect, without the fallback.
  std::shared_ptr<tunnel::Manager> activeMgrSnapshot();
  // After the tunnel went up or down, kept-alive connections of the API client carry a source
  // address that the new routes send the wrong way: a reused one would hang until its time-out.
  void tunnelChanged();
  std::shared_ptr<tunnel::Manager> awgManager() const;
  std::shared_ptr<tunnel::Manager> vlessManager() const;
  // The kill switch setting's effective value.
  bool killSwitchOn();
  // Tells the kill switch the servers of the configuration a connect is about to bring up; a
  // table that cannot be put fails the connect.
  common::Status killSwitchConnecting(const std::string& vpnType, const std::string& configText);
  // Tells the kill switch the tunnel is up; when its table cannot follow, the tunnel is taken
  // down again and the connect fails.
  common::Status killSwitchConnected(const std::shared_ptr<tunnel::Manager>& mgr);

  // ---- self-install and updates ----
  // The install task: copy, register, start the installed copy, end this process.
  void runInstall();
  // Lets the shell keep the page's address for the copy that takes over.
  void handOverPage(const char* tag);
  // Starts the installed copy with "--wait-pid" and ends this process shortly after.
  void handOver(const std::string& installed,
                const std::function<void(const common::Error&)>& failed);
  // Downloads, checks and hands over an update of version v from address u.
  common::Result<std::string> applyUpdate(const std::string& v, const std::string& u);
  // Ends the process after the delay, on a task of its own.
  void exitAfter(std::chrono::milliseconds delay);
  // Reports a step of the install or update to the page.
  void emitProgress(const std::string& stage, double percent);

  // ---- background configuration watcher ----
  void pollAWGConfig(std::stop_token stop);
  void checkAWGConfigOnce();
  void markUserBlocked();

  // Published by Startup (guarded by publishMu).
  std::shared_ptr<tunnel::Manager> awgMgr_;
  std::shared_ptr<tunnel::Manager> vlessMgr_;

  // Guards activeMgr only.
  std::shared_mutex activeMu;
  std::shared_ptr<tunnel::Manager> activeMgr;

  std::shared_ptr<api::Client> bypassApiClient_;  // guarded by publishMu

  // Serialises connects and silent reconnects.
  std::mutex reconnectMu;
  // Serialises the load-modify-save cycles on the preferences file.
  std::mutex prefsMu;
  // Both guarded by reconnectMu.
  std::string lastConfigHash;
  connectSnapshot lastConnect;

  const common::Context appCtx_ = common::Context::WithCancel(common::Context::Background());
  // Delay before the watcher's first check (shortened by tests).
  std::chrono::milliseconds watcherFirstDelay_{5000};
  // Serialises the start of install tasks (the check of `installing` and the start are one step).
  std::mutex installMu_;
  std::jthread installTask_;
  std::jthread exitTimer_;
  // How the process ends after an install or update hand-over (tests record it instead).
  std::function<void(int)> exitProcess_;
  // Whether the process may create its tunnel device; unset means ask the platform (tests set it
  // to stand for an account without the right, since they run as root).
  std::function<bool()> hasNetAdmin_;

  // When the kill switch's table is put and lifted (tests put a recording firewall under it).
  std::shared_ptr<killswitch::Controller> killSwitch_;
  std::function<common::Status()> recoverNetwork_;
  // Runs recoverNetwork_, logging a failure (when: for the log line).
  void recoverNetwork(const char* when);

  // Declared last: stopped and joined before anything it reads goes away.
  std::jthread watcher_;
};

// The AmneziaWG and VLESS tunnel managers of the product, built once at start-up.
std::pair<std::shared_ptr<tunnel::Manager>, std::shared_ptr<tunnel::Manager>> buildTunnelManagers(
    const std::string& productName);

// Lower-case hexadecimal SHA-256 of the text's bytes.
std::string sha256Hex(std::string_view text);

// The watcher's period for the configured minutes: 12 hours for zero or less, never under a
// minute.
std::chrono::seconds watcherInterval(int64_t configuredMinutes);

// A period as Go prints durations ("12h0m0s", "1m0s").
std::string formatDuration(std::chrono::seconds d);

// Creates the file storage (absent when it cannot be created) and loads the product
// configuration, which may wait on the network. firewall: the kill switch's (the system's when
// none is given).
// recoverNetwork: the system network configuration's RecoverNetwork when none is given.
std::shared_ptr<SharedApp> NewSharedApp(const std::string& productName,
                                        std::shared_ptr<platform::Firewall> firewall = nullptr,
                                        std::function<common::Status()> recoverNetwork = nullptr);

}  // namespace core

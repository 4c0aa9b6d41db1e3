/*
 * Holds the state shared by the desktop shell's calls: storage, the app configuration with its
 * built-in settings, two API clients, the tunnel managers, the kill switch, and the update and
 * self-install flows. Startup publishes the shell context, the clients and the managers one by one
 * under publishMu, and each accessor reads them under the same lock, so a call made before Startup
 * sees null and fails with kNoAPIClient. prefsMu serialises every load-modify-save of preferences.
 * The update and install flows both end the same way: start another copy, hand the page over, then
 * exit from a timer thread.
 */
#include "core/app/shared_app.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "common/files.h"
#include "common/format.h"
#include "core/bypass/bypass.h"
#include "core/config/config.h"
#include "core/countries/countries.h"
#include "core/httpclient/httpclient.h"
#include "core/logger/logger.h"
#include "core/settings/settings.h"
#include "core/system/registration.h"
#include "core/system/system.h"
#include "core/updater/updater.h"
#include "core/version/version.h"
#include "core/vpnkey/vpnkey.h"
#include "platform/desktop.h"
#include "platform/firewall.h"
#include "platform/netconfig.h"
#include "platform/outsocket.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace core {
namespace {

// Returned by the flows when ApiClient() is still null (before Startup) or when storage could not
// be created.
constexpr const char* kNoAPIClient = "API client is not initialized";
constexpr const char* kNoStorage = "storage is not initialized";
constexpr const char* kSupportedAWGVersion = "2.1";
// Used three times: as the main client's API timeout, as its HTTP client timeout, and converted to
// 30000 ms for the bypass HTTP client.
constexpr std::chrono::seconds kAPITimeout{30};

// The service code of an APIError inside err (also when wrapped), or "".
std::string apiCode(const common::Error& err) {
  const auto* e = err.As<models::APIError>();
  return e ? e->Code : std::string();
}

// "key_limit_exceeded" and "request_deleted" become errors whose whole text is the code.
common::Error translateRequestError(const common::Error& err) {
  std::string code = apiCode(err);
  // For example, an error wrapping an APIError with code "request_deleted" becomes
  // Error("request_deleted"), so the page can compare the text. Any other error passes through
  // unchanged, including one that carries no API code.
  if (code == "key_limit_exceeded" || code == "request_deleted") return common::Error(code);
  return err;
}

// Gives "" for an empty or all-whitespace text. For "  2.1\n", b=2 and e=4, so substr(2, 3) gives
// "2.1".
std::string trimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// A text as a JSON string value.
std::string quoteJSON(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string userAgent(const std::string& product) {
  // With product "P" and a build version "1.2.3", the result is "P-desktop/1.2.3".
  return product + "-desktop/" + std::string(version::BuildVersion);
}

// Takes the config by value so the constructor can move the caller's copy in. The firewall's
// availability is passed on so the built-in settings can depend on it.
models::AppConfig withBuiltInSettings(models::AppConfig cfg, bool killSwitchAvailable) {
  settings::AddBuiltInSettings(cfg, killSwitchAvailable);
  return cfg;
}

std::string interfaceName(uint32_t ifindex) {
  // Gives "" when no link has this index. The kill switch controller receives this function to
  // name interfaces.
  auto link = platform::NewNetConfig()->Link(ifindex);
  return link ? link->name : std::string();
}

}  // namespace

// The initialiser of appConfig calls firewall->Available(), so firewall must not be null;
// NewSharedApp fills in a default firewall before it gets here. The kill switch's callback
// captures this and reads killSwitchOn() each time it is called, not once here.
SharedApp::SharedApp(std::string productName, std::shared_ptr<storage::Storage> storage,
                     models::AppConfig appConfig, std::shared_ptr<platform::Firewall> firewall,
                     std::function<common::Status()> recoverNetwork)
    : storage(std::move(storage)),
      appConfig(withBuiltInSettings(std::move(appConfig), firewall->Available())),
      productName(std::move(productName)),
      killSwitch_(std::make_shared<killswitch::Controller>(
          firewall, [this] { return killSwitchOn(); }, interfaceName)),
      recoverNetwork_(std::move(recoverNetwork)) {}

bool SharedApp::killSwitchOn() {
  // A preference stored where the setting was once offered must not outlive it: nobody could
  // turn it off, and every connect would fail.
  if (!config::FindSetting(appConfig, settings::kKillSwitchKey)) return false;
  // Without storage, KillSwitchOn still gets a failed result and decides from appConfig what that
  // means.
  if (!storage) return settings::KillSwitchOn(appConfig, common::Fail(kNoStorage));
  return settings::KillSwitchOn(appConfig, storage->LoadPreferences());
}

std::shared_ptr<SharedApp> NewSharedApp(const std::string& productName,
                                        std::shared_ptr<platform::Firewall> firewall,
                                        std::function<common::Status()> recoverNetwork) {
  std::shared_ptr<storage::Storage> st;
  // st stays null when the file storage cannot be made. The app is still built, and every
  // storage-backed call then fails with kNoStorage.
  if (auto fs = storage::NewFileStorage(productName)) st = *fs;
  auto cfg = config::LoadAppConfig(common::Context::Background(), productName);
  // Must be set here: the constructor dereferences the firewall.
  if (!firewall) firewall = platform::NewFirewall();
  if (!recoverNetwork) {
    recoverNetwork = []() -> common::Status {
      // Without the right nothing could be put back (every start would log the refusal); the
      // connect asks for the right first.
      if (!platform::HasNetAdmin()) return common::Ok();
      return platform::NewNetConfig()->RecoverNetwork();
    };
  }
  return std::make_shared<SharedApp>(productName, std::move(st), std::move(cfg),
                                     std::move(firewall), std::move(recoverNetwork));
}

void SharedApp::recoverNetwork(const char* when) {
  // A failure is only logged, tagged with when, so start-up goes on.
  if (!recoverNetwork_) return;
  if (auto st = recoverNetwork_(); !st)
    logger::Printf("[network] putting back what a crashed run changed (%s): %v", when, st.error());
}

std::shared_ptr<api::Client> SharedApp::ApiClient() const {
  // Startup writes these pointers while shell calls may already be reading them. The returned
  // shared_ptr keeps the object alive after the lock is released.
  std::lock_guard lk(publishMu);
  return apiClient_;
}

std::shared_ptr<api::Client> SharedApp::BypassApiClient() const {
  std::lock_guard lk(publishMu);
  return bypassApiClient_;
}

ShellContextPtr SharedApp::Ctx() const {
  std::lock_guard lk(publishMu);
  return ctx_;
}

void SharedApp::emitEvent(const std::string& name, const std::vector<std::string>& jsonArgs) {
  // Events emitted before Startup publishes the context are dropped without notice.
  if (auto ctx = Ctx()) ctx->EmitEvent(name, jsonArgs);
}

// The order matters. The context comes first so that later steps can emit events, and the clients
// and managers are published before the watcher thread starts using them. Each field is published
// under its own lock, so a concurrent reader can see apiClient_ set while the managers are still
// null.
void SharedApp::Startup(ShellContextPtr ctx) {
  {
    std::lock_guard lk(publishMu);
    ctx_ = std::move(ctx);
  }
  (void)logger::Init();  // without it lines keep going to the default destination

  auto exe = platform::ExecutablePath();
  if (exe) {
    // Removes an update script left beside the executable by an earlier update. The result is
    // ignored, so a missing file is not an error.
    std::string script = common::DirName(*exe) + "/" + updater::kUpdateScriptName;
    (void)common::RemoveFile(script);
  }

  // A single ID, derived from the product name, is given to both clients.
  std::string deviceID = system::GenerateHWID(productName);

  // The installed copy refreshes its registration on every start, so that the version and size
  // follow updates.
  if (!version::IsDevVersion() && exe && updater::IsInstalledInAppData(productName)) {
    if (auto st = system::RegisterUninstall(productName, std::string(version::BuildVersion),
                                            common::DirName(*exe), *exe);
        !st)
      logger::Printf("[arp] register failed: %v", st.error());
    if (!platform::HasNetAdmin())
      logger::Printf("[startup] the tunnel needs the network administration right; run once: %s",
                     platform::GrantCommand(*exe));
  }

  logger::Printf("[config] Connections=%+v AWGRelativePath=%s", appConfig.Connections,
                 config::AWGRelativePath(appConfig));

  std::string awgPath = config::AWGRelativePath(appConfig);
  // The client's own requests carry the kill switch's mark: signing in and downloading a
  // configuration still work while its table holds everything else back.
  auto client = api::NewClient(appConfig.APIBaseURL, userAgent(productName), deviceID,
                               kSupportedAWGVersion, kAPITimeout, awgPath,
                               std::make_shared<const httpclient::Client>(httpclient::Options{
                                   .timeout = kAPITimeout,
                                   .socketHook =
                                       [](int fd) {
                                         // Without the right to mark, no table of this run is in
                                         // place either.
                                         (void)platform::MarkClientSocket(fd);
                                         // A failed mark is ignored and the socket is still used.
                                         return common::Ok();
                                       },
                               }));
  {
    std::lock_guard lk(publishMu);
    apiClient_ = client;
  }

  auto [awg, vless] = buildTunnelManagers(productName);
  {
    std::lock_guard lk(publishMu);
    awgMgr_ = std::move(awg);
    vlessMgr_ = std::move(vless);
  }

  // The watcher's downloads leave through the physical interface even while a tunnel is up.
  auto source = bypass::SourceFromTunnelIndex([this]() -> std::optional<uint32_t> {
    // The active manager is looked up on every request, so the source follows connects and
    // disconnects. With no active manager, nullopt is returned and no tunnel interface is named.
    auto mgr = getActiveMgr();
    if (!mgr) return std::nullopt;
    return mgr->TunnelInterfaceIndex();
  });
  auto bypassHTTP = bypass::newBypassHTTPClient(
      std::move(source), std::chrono::duration_cast<std::chrono::milliseconds>(kAPITimeout));
  // Unlike the main client, this one gets zero as its API-level timeout; the 30000 ms limit sits
  // in bypassHTTP.
  auto bypass =
      api::NewClient(appConfig.APIBaseURL, userAgent(productName), deviceID, kSupportedAWGVersion,
                     std::chrono::milliseconds(0), awgPath, bypassHTTP);
  {
    std::lock_guard lk(publishMu);
    bypassApiClient_ = bypass;
  }

  killSwitch_->Startup();
  // A run that crashed while connected may have left the system's DNS pointed at its tunnel;
  // the configuration download below needs it back.
  recoverNetwork("start-up");

  // A second Startup keeps the watcher that is already running rather than replacing it.
  if (!watcher_.joinable())
    watcher_ = std::jthread([this](std::stop_token stop) { pollAWGConfig(stop); });
}

SharedApp::~SharedApp() {
  // Cancelling first stops an update download in progress, because its deadline context derives
  // from appCtx_. The watcher is then stopped through its stop token and joined. The jthread
  // members exitTimer_ and installTask_ request stop and join in their own destructors, and a
  // pending exit timer returns without exiting.
  appCtx_.Cancel();
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

void SharedApp::applyAPIBaseURL(const std::string& url) {
  // Both clients are kept on the same base URL; a client that is not yet created is skipped.
  if (auto c = ApiClient()) c->SetBaseURL(url);
  if (auto c = BypassApiClient()) c->SetBaseURL(url);
}

void SharedApp::applyPaymentLinkOverride(models::DefaultResponse& resp) const {
  // An empty override keeps the server's link. The link is only replaced when the response has
  // both Data and a Request.
  if (appConfig.ReplacedPaymentLink.empty()) return;
  if (resp.Data && resp.Data->Request)
    resp.Data->Request->PaymentLink = appConfig.ReplacedPaymentLink;
}

// ---- getters ----

std::string SharedApp::GetAppVersion() {
  return std::string(version::BuildVersion);
}
std::vector<models::Connection> SharedApp::GetConnections() {
  return appConfig.Connections;
}
std::optional<std::vector<models::Setting>> SharedApp::GetSettings() {
  // Empty settings come back as nullopt, not as an empty list.
  if (appConfig.Settings.empty()) return std::nullopt;
  return appConfig.Settings;
}
std::string SharedApp::GetSupportLink() {
  return appConfig.SupportLink;
}
std::string SharedApp::GetSupportEmail() {
  return appConfig.SupportEmail;
}
std::string SharedApp::GetSupportChatURL() {
  return appConfig.SupportChatURL;
}
std::string SharedApp::GetTelegramChannelLink() {
  return appConfig.TelegramChannelLink;
}
std::string SharedApp::GetProfileBotLink() {
  return appConfig.ProfileBotLink;
}
bool SharedApp::IsChangeServerEnabled() {
  return appConfig.IsChangeServerEnabled;
}
bool SharedApp::IsInviteCodeOnLoginEnabled() {
  return appConfig.IsInviteCodeOnLoginEnabled;
}
bool SharedApp::IsBackgroundConfigRefreshEnabled() {
  return appConfig.IsBackgroundConfigRefreshEnabled;
}

// ---- account and request flows ----

common::Result<models::DefaultResponse> SharedApp::LoginWithVPNKey(const std::string& key) {
  auto client = ApiClient();
  if (!client) return common::Fail(kNoAPIClient);
  auto decoded = vpnkey::Decode(key);
  // %w keeps the decoder's error as the cause.
  if (!decoded) return common::Fail(common::Errorf("invalid VPN key: %w", decoded.error()));
  // The key's address stays in force for the rest of the process, also when sign-in fails.
  if (!decoded->APIEndpoint.empty()) applyAPIBaseURL(decoded->APIEndpoint);
  logger::Printf("[ui] LoginWithVPNKey api_endpoint=%q api_key=%s config_base_url=%s",
                 decoded->APIEndpoint, decoded->APIKey, appConfig.APIBaseURL);
  auto resp = client->GetRequest(callCtx(), decoded->APIKey);
  if (!resp) {
    logger::Printf("[ui] LoginWithVPNKey error: %v", resp.error());
    std::string code = apiCode(resp.error());
    if (code == "key_limit_exceeded")
      return common::Fail(common::Errorf("key_limit_exceeded:%s", decoded->APIKey));
    if (code == "request_deleted") return common::Fail("request_deleted");
    return common::Fail(resp.error());
  }
  // An error inside the response body is only logged. The response is still returned as a success,
  // and the page reads resp.Error itself.
  if (resp->Error) {
    logger::Printf("[ui] LoginWithVPNKey API error: code=%s msg=%s", resp->Error->Code,
                   resp->Error->LocalizedMessage);
  } else {
    std::string status;
    if (resp->Data && resp->Data->Request) status = resp->Data->Request->SimplifiedStatus;
    logger::Printf("[ui] LoginWithVPNKey success: status=%s", status);
  }
  applyPaymentLinkOverride(*resp);
  return resp;
}

common::Result<models::DefaultResponse> SharedApp::ForceBindPublicRequest(
    const std::string& publicRequestID) {
  auto client = ApiClient();
  if (!client) return common::Fail(kNoAPIClient);
  if (publicRequestID.empty()) return common::Fail("public_request_id is required");
  logger::Printf("[ui] ForceBindPublicRequest publicRequestID=%s", publicRequestID);
  // Passes an empty country code and forceUpdateDevice=true. The downloaded configuration is
  // discarded; only the fact that the call succeeded matters before the request is fetched again.
  // Here only request_deleted is translated.
  auto dl = client->DownloadAWGKey(callCtx(), publicRequestID, config::AWGRelativePath(appConfig),
                                   "", true);
  if (!dl) {
    logger::Printf("[ui] ForceBindPublicRequest DownloadAWGKey error: %v", dl.error());
    if (apiCode(dl.error()) == "request_deleted") return common::Fail("request_deleted");
    return common::Fail(dl.error());
  }
  auto resp = client->GetRequest(callCtx(), publicRequestID);
  if (!resp) {
    logger::Printf("[ui] ForceBindPublicRequest GetRequest error: %v", resp.error());
    return common::Fail(resp.error());
  }
  applyPaymentLinkOverride(*resp);
  return resp;
}

common::Result<models::DefaultResponse> SharedApp::GetRequest(const std::string& publicRequestID) {
  auto client = ApiClient();
  if (!client) return common::Fail(kNoAPIClient);
  logger::Printf("[ui] GetRequest publicRequestID=%s", publicRequestID);
  auto resp = client->GetRequest(callCtx(), publicRequestID);
  // Both key_limit_exceeded and request_deleted become bare-code errors.
  if (!resp) return common::Fail(translateRequestError(resp.error()));
  applyPaymentLinkOverride(*resp);
  return resp;
}

common::Result<models::AWGConfig> SharedApp::DownloadAWGKey(const std::string& publicRequestID,
                                                            const std::string& isoCountryCode,
                                                            bool forceUpdateDevice) {
  auto client = ApiClient();
  if (!client) return common::Fail(kNoAPIClient);
  logger::Printf("[ui] DownloadAWGKey publicRequestID=%s isoCountryCode=%s forceUpdateDevice=%v",
                 publicRequestID, isoCountryCode, forceUpdateDevice);
  auto cfg = client->DownloadAWGKey(callCtx(), publicRequestID, config::AWGRelativePath(appConfig),
                                    isoCountryCode, forceUpdateDevice);
  if (!cfg) return common::Fail(translateRequestError(cfg.error()));
  return cfg;
}

common::Result<models::GetOTPCodeResponse> SharedApp::GetOTPCode(const std::string& email,
                                                                 const std::string& reason,
                                                                 const std::string& referralCode) {
  auto client = ApiClient();
  if (!client) return common::Fail(kNoAPIClient);
  return client->GetOTPCode(callCtx(), email, reason, referralCode);
}

common::Result<models::DefaultResponse> SharedApp::CheckOTPCode(const std::string& email,
                                                                const std::string& otpCode) {
  auto client = ApiClient();
  if (!client) return common::Fail(kNoAPIClient);
  return client->CheckOTPCode(callCtx(), email, otpCode);
}

common::Status SharedApp::SaveUserData(const std::optional<models::Request>& request) {
  // A missing request is reported before a missing storage. Only the fields copied below are
  // stored.
  if (!request) return common::Fail("request is nil");
  if (!storage) return common::Fail(kNoStorage);
  models::UserData u;
  u.Email = request->User.Email;
  u.PublicRequestID = request->PublicRequestID;
  u.SimplifiedStatus = request->SimplifiedStatus;
  u.PaidUntil = request->PaidUntil;
  u.PaymentLink = request->PaymentLink;
  u.Alias = request->Alias;
  u.IsBrandNew = request->IsBrandNew;
  u.AutoRenewal = request->AutoRenewal;
  return storage->Save(u);
}

common::Result<std::optional<models::UserData>> SharedApp::LoadUserData() {
  if (!storage) return common::Fail(kNoStorage);
  return storage->Load();
}

common::Status SharedApp::ClearUserData() {
  if (!storage) return common::Fail(kNoStorage);
  return storage->Clear();
}

common::Status SharedApp::SavePreferences(const std::optional<models::Preferences>& prefs) {
  if (!storage) return common::Fail(kNoStorage);
  if (!prefs) return common::Fail("preferences is nil");
  // Shared with UpdateSetting, so a setting change cannot be lost between this load and this save.
  // If the stored preferences cannot be loaded, the page's own SettingValues are saved as they
  // are.
  std::lock_guard lk(prefsMu);
  models::Preferences out = *prefs;
  // Setting values change only through UpdateSetting: the stored map wins over the page's.
  if (auto stored = storage->LoadPreferences()) out.SettingValues = stored->SettingValues;
  return storage->SavePreferences(out);
}

common::Result<models::Preferences> SharedApp::LoadPreferences() {
  if (!storage) return common::Fail(kNoStorage);
  return storage->LoadPreferences();
}

// ---- settings ----

std::map<std::string, std::string> SharedApp::GetSettingValues() {
  // Without storage a failed result is passed on, so the effective values come from appConfig
  // alone under the settings rules.
  common::Result<models::Preferences> prefs =
      storage ? storage->LoadPreferences()
              : common::Result<models::Preferences>(common::Fail(kNoStorage));
  return settings::EffectiveValues(appConfig, prefs);
}

std::string SharedApp::GetSettingValue(const std::string& key) {
  common::Result<models::Preferences> prefs =
      storage ? storage->LoadPreferences()
              : common::Result<models::Preferences>(common::Fail(kNoStorage));
  return settings::EffectiveValue(appConfig, prefs, key);
}

common::Status SharedApp::UpdateSetting(const std::string& key, const std::string& value) {
  if (!storage) return common::Fail(kNoStorage);
  // Validation happens before the lock, so a rejected value never touches storage.
  if (auto st = settings::ValidateUpdate(appConfig, key, value); !st) return st;
  std::lock_guard lk(prefsMu);
  auto prefs = storage->LoadPreferences();
  if (!prefs) return common::Fail(prefs.error());
  const bool killSwitch = key == settings::kKillSwitchKey;
  // Tells an absent key apart from an empty value, so the rollback can erase the key instead of
  // storing "".
  std::optional<std::string> before;
  if (auto it = prefs->SettingValues.find(key); it != prefs->SettingValues.end())
    before = it->second;
  prefs->SettingValues[key] = value;
  if (auto st = storage->SavePreferences(*prefs); !st) return st;
  if (!killSwitch) return common::Ok();
  // The new value has already been saved when the controller is told. The controller receives the
  // effective on/off, not the raw text.
  auto st = killSwitch_->SettingChanged(settings::KillSwitchOn(appConfig, *prefs));
  if (st) return common::Ok();
  // Nothing is blocked: the toggle must not read "on".
  if (before)
    prefs->SettingValues[key] = *before;
  else
    prefs->SettingValues.erase(key);
  // If putting the old value back fails, that is only logged; the returned error still reports the
  // kill switch failure.
  if (auto back = storage->SavePreferences(*prefs); !back)
    logger::Printf("[killswitch] the setting could not be put back: %v", back.error());
  return common::Fail(common::Error::Wrap(
      "the kill switch could not be put in place: " + st.error().Text(), st.error()));
}

int64_t SharedApp::GetConfigRefreshIntervalMinutes() {
  return settings::EffectiveRefreshIntervalMinutes(appConfig.ConfigRefreshIntervalMinutes);
}

std::string SharedApp::savedVPNTypeOverride() {
  // Gives "" without storage. Otherwise VPNTypeOverride decides from the load result, whether it
  // succeeded or failed.
  if (!storage) return "";
  return settings::VPNTypeOverride(storage->LoadPreferences());
}

// ---- country list and help catalogue ----

std::optional<std::vector<models::Country>> SharedApp::GetCountries() {
  // The API list comes first. When the client is missing or the call fails, LoadCountries supplies
  // the list.
  if (auto client = ApiClient()) {
    auto list = client->GetCountries(callCtx());
    if (list) return std::move(*list);
    logger::Printf("[ui] GetCountries API failed, falling back: %v", list.error());
  }
  return countries::LoadCountries(callCtx(), productName);
}

faq::Config SharedApp::GetFAQConfig() {
  return faq::LoadFAQConfig(callCtx(), productName);
}

// ---- device identity and support information ----

std::string SharedApp::GenerateHWID() {
  return system::GenerateHWID(productName);
}

std::map<std::string, std::string> SharedApp::GetSystemInfo() {
  std::string clientIP, serverIP;
  // Before Startup, both IPs are empty.
  if (auto client = ApiClient()) {
    clientIP = client->LastClientIP();
    serverIP = client->LastServerIP();
  }
  return system::GetSystemInfo(storage.get(), productName, clientIP, serverIP);
}

std::string SharedApp::GenerateSupportInfo(const std::string& publicRequestID,
                                           const std::string& deviceID, const std::string& clientIP,
                                           const std::string& serverIP) {
  return system::SupportText(publicRequestID, deviceID, clientIP, serverIP);
}

common::Status SharedApp::SetClipboardText(const std::string& text) {
  return system::SetClipboardText(Ctx(), text);
}

void SharedApp::LogUI(const std::string& message) {
  logger::Printf("[ui] %s", message);
}

// ---- update section ----

models::UpdateInfo SharedApp::GetUpdateInfo() {
  return appConfig.UpdateInfo;
}

std::string SharedApp::GetAvailableUpdateText(const std::string& locale) {
  return config::Lookup(appConfig.UpdateInfo.AvailableUpdateLocalizedText, locale);
}

std::string SharedApp::GetRequiredUpdateText(const std::string& locale) {
  return config::Lookup(appConfig.UpdateInfo.RequiredUpdateLocalizedText, locale);
}

bool SharedApp::IsRequiredUpdate() {
  // Same trimming as trimSpace, done inline. A blank required version is never required, and the
  // result is true only when compareVersions ranks it above the build.
  if (version::IsDevVersion()) return false;
  std::string required = appConfig.UpdateInfo.RequiredVersion;
  size_t b = required.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return false;
  size_t e = required.find_last_not_of(" \t\r\n\v\f");
  required = required.substr(b, e - b + 1);
  return version::compareVersions(required, version::BuildVersion) > 0;
}

common::Result<std::string> SharedApp::CheckForUpdate() {
  // An empty string means "no update", both in dev builds and when the available version is not
  // above the build.
  if (version::IsDevVersion()) return std::string();
  std::string available = trimSpace(appConfig.UpdateInfo.AvailableVersion);
  if (!available.empty() && version::compareVersions(available, version::BuildVersion) > 0)
    return available;
  return std::string();
}

common::Result<std::string> SharedApp::ApplyUpdate() {
  const auto& u = appConfig.UpdateInfo;
  // The specific URL comes first, then the general DownloadURL. The version itself is passed
  // untrimmed.
  std::string url = trimSpace(u.AvailableDownloadURL);
  if (url.empty()) url = trimSpace(u.DownloadURL);
  return applyUpdate(u.AvailableVersion, url);
}

common::Result<std::string> SharedApp::ApplyRequiredUpdate() {
  const auto& u = appConfig.UpdateInfo;
  std::string url = trimSpace(u.RequiredDownloadURL);
  if (url.empty()) url = trimSpace(u.DownloadURL);
  return applyUpdate(u.RequiredVersion, url);
}

void SharedApp::emitProgress(const std::string& stage, double percent) {
  char num[32];
  // %.10g drops trailing zeros: 42.5 becomes "42.5" and 100 becomes "100". The number is sent
  // unquoted as the event's second JSON argument, after the quoted stage.
  std::snprintf(num, sizeof num, "%.10g", percent);
  emitEvent("update_progress", {quoteJSON(stage), num});
}

common::Result<std::string> SharedApp::applyUpdate(const std::string& v, const std::string& u) {
  // A 180-second limit, derived from appCtx_ so the destructor can cancel it.
  auto ctx = common::Context::WithTimeout(appCtx_, std::chrono::seconds(180));
  auto progress = [this](const std::string& stage, double pct) { emitProgress(stage, pct); };
  auto prepared = updater::Prepare(ctx, v, u, progress, updater::Config{productName});
  if (!prepared) return common::Fail(prepared.error());
  // A success with nothing prepared means there is nothing to apply: "" comes back and the process
  // keeps running.
  if (!*prepared) return std::string();
  progress("apply", 100);
  if (auto st = updater::LaunchReplacement(**prepared); !st) return common::Fail(st.error());
  // The replacement is launched before the page is handed over and before the exit timer starts.
  // The exit comes one second later so this call's result can still reach the page.
  handOverPage("[update]");
  exitAfter(std::chrono::milliseconds(1000));
  return (*prepared)->RemoteVersion;
}

// The next copy waits for this one to end before it starts its shell, so the page's address is
// kept only once that copy is on its way.
void SharedApp::handOverPage(const char* tag) {
  auto ctx = Ctx();
  if (!ctx) return;
  if (auto st = ctx->HandOverPage(); !st)
    logger::Printf("%s page hand-over failed: %v", tag, st.error());
}

void SharedApp::exitAfter(std::chrono::milliseconds delay) {
  // Only the first call arms the timer; later calls return at once.
  std::lock_guard lk(installMu_);
  if (exitTimer_.joinable()) return;
  exitTimer_ = std::jthread([this, delay](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate is always false, so the wait ends only at the delay or at a stop request. A
    // stop (the jthread being destroyed) cancels the exit.
    cv.wait_for(lk, stop, delay, [] { return false; });
    if (stop.stop_requested()) return;
    if (exitProcess_) return exitProcess_(0);
    std::fflush(nullptr);
    // _Exit skips destructors and atexit handlers, hence the explicit flush of stdio buffers just
    // before it.
    std::_Exit(0);
  });
}

bool SharedApp::StartInstallIfNeeded() {
  if (version::IsDevVersion() || updater::IsInstalledInAppData(productName)) return false;
  std::lock_guard lk(installMu_);
  // true while an install is under way, so a repeated call reports the install in progress without
  // starting another.
  if (installing.load()) return true;
  installing = true;
  // A task that failed has already cleared installing but may still be running; it is joined
  // before the handle is reused.
  if (installTask_.joinable()) installTask_.join();  // a failed task that is just ending
  installTask_ = std::jthread([this] { runInstall(); });
  return true;
}

void SharedApp::runInstall() {
  logger::Printf("[install] self-install product=%s version=%s", productName,
                 std::string(version::BuildVersion));
  auto progress = [this](const std::string& stage, double pct) {
    logger::Printf("[install] progress: stage=%s percent=%.0f", stage, pct);
    emitProgress(stage, pct);
  };
  auto failed = [this](const common::Error& err) {
    // Clearing the flag lets StartInstallIfNeeded start a new attempt. After a successful
    // hand-over the flag stays set until the process exits.
    installing = false;
    emitEvent("install_error", {quoteJSON(err.Text())});
  };
  // An older download started over a newer install opens the installed copy instead of
  // downgrading it: that is the program the user has, and nothing of it is lost.
  if (auto newer = updater::NewerInstalledCopy(productName)) {
    logger::Printf("[install] installed copy is newer (%s over %s), not installing: starting %s",
                   newer->version, std::string(version::BuildVersion), newer->path);
    return handOver(newer->path, failed);
  }
  auto installed = updater::SelfInstall(progress, updater::Config{productName});
  if (!installed) {
    logger::Printf("[install] self-install failed: %v", installed.error());
    return failed(installed.error());
  }
  // The installed copy creates the TUN device and routes: it gets the file capabilities for
  // that when this process may give them; otherwise the user is told the one command to run.
  if (platform::MaySetFileCapabilities()) {
    if (auto st = platform::GrantTunnelCapabilities(*installed); !st)
      logger::Printf("[install] capabilities: %v; run once: %s", st.error(),
                     platform::GrantCommand(*installed));
  } else {
    logger::Printf("[install] the tunnel needs the network administration right; run once: %s",
                   platform::GrantCommand(*installed));
  }
  // Stage "finalize" reports 30, 60 and 100 after capability handling, registration and the
  // shortcut. Failures of these steps are only logged and do not stop the install.
  progress("finalize", 30);
  if (auto st = system::RegisterUninstall(productName, std::string(version::BuildVersion),
                                          common::DirName(*installed), *installed);
      !st)
    logger::Printf("[install] ARP register failed: %v", st.error());
  progress("finalize", 60);
  if (auto st = system::CreateDesktopShortcut(productName, *installed); !st)
    logger::Printf("[install] shortcut failed: %v", st.error());
  progress("finalize", 100);
  handOver(*installed, failed);
}

void SharedApp::handOver(const std::string& installed,
                         const std::function<void(const common::Error&)>& failed) {
  // With process id 4242, this gives [installed, "--wait-pid", "4242", shell args...], so the new
  // copy can wait for this one to end.
  std::vector<std::string> argv = {installed, "--wait-pid",
                                   std::to_string(platform::CurrentProcessId())};
  for (const auto& a : updater::shellArgs()) argv.push_back(a);
  if (auto pid = platform::StartDetached(argv); !pid) {
    logger::Printf("[install] launch installed copy failed: %v", pid.error());
    return failed(pid.error());
  }
  handOverPage("[install]");
  logger::Printf("[install] installed copy launched, exiting");
  // Half a second here, against one second after an update.
  exitAfter(std::chrono::milliseconds(500));
}

}  // namespace core

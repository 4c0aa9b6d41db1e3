// Connection orchestration: chooses the transport for a connect, downloads the tunnel
// configuration, hands it to the right tunnel manager and remembers what was connected so that
// the background watcher can reconnect silently.

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "awg/manager.h"
#include "common/format.h"
#include "conf/config.h"
#include "core/app/shared_app.h"
#include "core/config/config.h"
#include "core/localroute/localroute.h"
#include "core/logger/logger.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "proxycore/config.h"
#include "proxycore/core.h"
#include "vless/manager.h"

namespace core {
namespace {

constexpr const char* kNoAPIClient = "API client is not initialized";
constexpr const char* kNoTunnelManager = "tunnel manager is not initialized";
// The page recognises this prefix and shows the command that follows it.
constexpr const char* kTunnelRightsMissing = "tunnel_rights_missing: ";

std::string trimLower(std::string_view s) {
  return config::normalizedVPNType(s);
}

std::string trimPath(std::string_view p) {
  const char* ws = " \t\r\n\v\f";
  size_t b = p.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = p.find_last_not_of(ws);
  p = p.substr(b, e - b + 1);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

std::string apiCode(const common::Error& err) {
  const auto* e = err.As<models::APIError>();
  return e ? e->Code : std::string();
}

// The servers a configuration's tunnel talks to outside itself: the datagram tunnel's peer
// endpoints, or the proxy transport's proxy servers and the name servers that resolve them.
common::Result<std::vector<killswitch::Endpoint>> tunnelServers(const std::string& vpnType,
                                                                const std::string& text) {
  if (vpnType == "vless") {
    auto prepared = vless::prepareProxyConfig(text, "kill");
    if (!prepared) return common::Fail(prepared.error());
    auto parsed = proxycore::ParseConfig(*prepared, nullptr);
    if (!parsed) return common::Fail(parsed.error());
    return killswitch::ProxyEndpoints(*parsed);
  }
  std::vector<killswitch::Endpoint> out;
  auto parsed = conf::FromWgQuickWithUnknownEncoding(text, "kill");
  if (!parsed) return common::Fail(parsed.error());
  for (const auto& p : parsed->Peers) out.push_back({p.Endpoint.Host, p.Endpoint.Port, false});
  return out;
}

// A connect that the kill switch cannot guard does not go on unguarded.
common::Error killSwitchFailed(const common::Error& err) {
  return common::Error::Wrap("the kill switch could not be put in place: " + err.Text(), err);
}

}  // namespace

common::Status SharedApp::killSwitchConnecting(const std::string& vpnType,
                                               const std::string& configText) {
  auto st = killSwitch_->Connecting(
      [vpnType, configText]() -> common::Result<std::vector<platform::KillSwitchServer>> {
        auto endpoints = tunnelServers(vpnType, configText);
        if (!endpoints)
          return common::Fail(common::Error::Wrap(
              "kill switch: the configuration's servers: " + endpoints.error().Text(),
              endpoints.error()));
        return killswitch::ResolveServers(*endpoints, killswitch::LookupAll);
      });
  if (!st) return common::Fail(killSwitchFailed(st.error()));
  return common::Ok();
}

common::Status SharedApp::killSwitchConnected(const std::shared_ptr<tunnel::Manager>& mgr) {
  auto st = killSwitch_->Connected(mgr->TunnelInterfaceIndex());
  if (st) return common::Ok();
  // The table passes only the servers now: a tunnel nothing can use is taken down again.
  if (auto down = mgr->Disconnect(callCtx()); !down)
    logger::Printf("[killswitch] tunnel teardown after a failed table: %v", down.error());
  tunnelChanged();
  return common::Fail(killSwitchFailed(st.error()));
}

std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::pair<std::shared_ptr<tunnel::Manager>, std::shared_ptr<tunnel::Manager>> buildTunnelManagers(
    const std::string& productName) {
  std::shared_ptr<tunnel::Manager> awgMgr = awg::NewManager(productName);
  std::shared_ptr<tunnel::Manager> vlessMgr = vless::NewManager(productName);
  return {std::move(awgMgr), std::move(vlessMgr)};
}

std::shared_ptr<tunnel::Manager> SharedApp::awgManager() const {
  std::lock_guard lk(publishMu);
  return awgMgr_;
}

std::shared_ptr<tunnel::Manager> SharedApp::vlessManager() const {
  std::lock_guard lk(publishMu);
  return vlessMgr_;
}

void SharedApp::setActiveMgr(std::shared_ptr<tunnel::Manager> mgr) {
  std::unique_lock lk(activeMu);
  activeMgr = std::move(mgr);
}

std::shared_ptr<tunnel::Manager> SharedApp::activeMgrSnapshot() {
  std::shared_lock lk(activeMu);
  return activeMgr;
}

std::shared_ptr<tunnel::Manager> SharedApp::getActiveMgr() {
  if (auto m = activeMgrSnapshot()) return m;
  return awgManager();
}

void SharedApp::tunnelChanged() {
  if (auto client = ApiClient()) client->CloseIdleConnections();
  if (auto client = BypassApiClient()) client->CloseIdleConnections();
}

common::Result<std::shared_ptr<tunnel::Manager>> SharedApp::pickManagerByType(
    const std::string& vpnType) const {
  if (vpnType == "awg") return awgManager();
  if (vpnType == "vless") return vlessManager();
  return common::Fail(common::Errorf("unknown vpn_type=%q", vpnType));
}

std::string SharedApp::resolveVPNType(const models::ConnectOptions& opts,
                                      const models::Connection& conn) {
  std::string forced = trimLower(opts.VPNType);
  if (forced == "awg" || forced == "vless") return forced;
  std::string saved = savedVPNTypeOverride();
  if (saved == "awg" || saved == "vless") return saved;
  return trimLower(conn.VPNType) == "vless" ? "vless" : "awg";
}

common::Result<std::string> SharedApp::connectionPathForType(const std::string& vpnType,
                                                             const models::Connection& conn) const {
  if (vpnType == "awg") {
    std::string path = trimPath(conn.RelativePath);
    // The product's path keeps blanks that only its emptiness test ignores; a URL must not.
    if (path.empty()) path = trimPath(config::AWGRelativePath(appConfig));
    if (path.empty())
      return common::Fail(
          common::Errorf("connection %q has no relative_path for AWG", conn.KeyType));
    return path;
  }
  if (vpnType == "vless") {
    std::string path = trimPath(conn.RelativePathVLESS);
    if (path.empty())
      return common::Fail(common::Errorf(
          "connection %q has no relative_path_vless \u2014 cannot run as VLESS", conn.KeyType));
    return path;
  }
  return common::Fail(common::Errorf("unknown vpn_type=%q", vpnType));
}

common::Status SharedApp::ConnectAWG(const std::string& publicRequestID, const std::string& keyType,
                                     const std::string& isoCountryCode) {
  return ConnectAWGWithOptions(publicRequestID, keyType, isoCountryCode, {});
}

common::Status SharedApp::ConnectAWGWithOptions(const std::string& publicRequestID,
                                                const std::string& keyType,
                                                const std::string& isoCountryCode,
                                                const models::ConnectOptions& options) {
  auto client = ApiClient();
  if (!client) return common::Fail(kNoAPIClient);
  if (!awgManager() || !vlessManager()) return common::Fail("tunnel managers are not initialized");
  if (publicRequestID.empty()) return common::Fail("publicRequestID is empty");

  std::lock_guard lk(reconnectMu);
  auto conn = config::ConnectionByKeyType(appConfig, keyType);
  if (!conn) return common::Fail(common::Errorf("unknown connection key_type=%q", keyType));

  std::string vpnType = resolveVPNType(options, *conn);
  auto mgr = pickManagerByType(vpnType);
  if (!mgr) return common::Fail(mgr.error());
  auto path = connectionPathForType(vpnType, *conn);
  if (!path) return common::Fail(path.error());

  logger::Printf(
      "[ui] ConnectAWG publicRequestID=%s keyType=%s isoCountryCode=%s local_route=%v "
      "vpn_type=%s(server=%s)",
      publicRequestID, keyType, isoCountryCode, options.LocalRoute, vpnType, conn->VPNType);

  // Both transports create a tunnel device; without the right the connect cannot succeed, and the
  // user is better served by the one command that fixes it than by a downloaded key gone to waste.
  if (!(hasNetAdmin_ ? hasNetAdmin_() : platform::HasNetAdmin())) {
    auto exe = platform::ExecutablePath();
    return common::Fail(kTunnelRightsMissing +
                        platform::GrantCommand(exe ? *exe : std::string("<path of this program>")));
  }

  auto cfg = client->DownloadAWGKey(callCtx(), publicRequestID, *path, isoCountryCode, false);
  if (!cfg) {
    std::string code = apiCode(cfg.error());
    if (code == "key_limit_exceeded" || code == "request_deleted") return common::Fail(code);
    return common::Fail(cfg.error());
  }
  if (cfg->RawConfig.empty()) return common::Fail("received empty tunnel config");

  // The hash is of the text as served, so that the watcher compares like with like.
  std::string hash = sha256Hex(cfg->RawConfig);
  models::AWGConfig applied = std::move(*cfg);
  if (vpnType == "awg")
    applied =
        localroute::applyLocalRoute(callCtx(), appConfig, std::move(applied), keyType, options);
  else
    // The core's GEOIP rule for the home country takes the same list as the local route.
    proxycore::SetHomePrefixSources(conn->LocalRoutingLink && !conn->LocalRoutingLink->empty()
                                        ? std::vector<std::string>{*conn->LocalRoutingLink}
                                        : std::vector<std::string>{});

  // Before anything of the old tunnel goes: from here on only the new servers pass until the
  // tunnel is up (a failed connect keeps it so; the user's disconnect lifts it).
  if (auto st = killSwitchConnecting(vpnType, applied.RawConfig); !st) return st;

  if (auto prev = activeMgrSnapshot(); prev && prev != *mgr) {
    if (auto st = prev->Disconnect(callCtx()); !st)
      logger::Printf("[ui] ConnectAWG: previous transport disconnect failed: %v", st.error());
    setActiveMgr(nullptr);
  }

  auto connected = (*mgr)->Connect(callCtx(), applied.RawConfig);
  tunnelChanged();
  if (!connected) return connected;

  if (auto st = killSwitchConnected(*mgr); !st) return st;
  setActiveMgr(*mgr);
  client->UpdateDisplayIPs(applied.RawConfig);
  lastConfigHash = hash;
  lastConnect = connectSnapshot{
      .Valid = true,
      .PublicRequestID = publicRequestID,
      .KeyType = keyType,
      .ISOCountryCode = isoCountryCode,
      .Options = models::ConnectOptions{.LocalRoute = options.LocalRoute, .VPNType = vpnType},
  };
  return common::Ok();
}

common::Status SharedApp::DisconnectAWG() {
  std::lock_guard lk(reconnectMu);
  logger::Printf("[ui] DisconnectAWG");
  // Cleared first so that the watcher stops reconnecting whatever happens next.
  lastConfigHash.clear();
  lastConnect = connectSnapshot{};

  if (auto mgr = activeMgrSnapshot()) {
    auto st = mgr->Disconnect(callCtx());
    tunnelChanged();
    // Lifted also when the tunnel's teardown failed: the user asked for plain traffic.
    killSwitch_->Disconnected();
    return st;
  }

  // Nothing connected in this process: clean up whatever a transport may have left behind.
  bool cleanedUp = true;
  if (auto awg = awgManager(); awg && config::HasVPNType(appConfig, "awg")) {
    if (auto st = awg->Disconnect(callCtx()); !st) {
      cleanedUp = false;
      logger::Printf("[ui] DisconnectAWG: awg best-effort cleanup: %v", st.error());
    }
  }
  if (auto vless = vlessManager(); vless && config::HasVPNType(appConfig, "vless")) {
    if (auto st = vless->Disconnect(callCtx()); !st) {
      cleanedUp = false;
      logger::Printf("[ui] DisconnectAWG: vless best-effort cleanup: %v", st.error());
    }
  }
  tunnelChanged();
  // Also a table kept from a run that crashed, and the system's DNS it may have left pointed at
  // its tunnel; not while a transport failed to stop, whose tunnel may still be up and would
  // lose its DNS and IPv6 guard.
  killSwitch_->Disconnected();
  if (cleanedUp) recoverNetwork("disconnect");
  return common::Ok();
}

common::Result<std::string> SharedApp::GetAWGStatus() {
  auto mgr = getActiveMgr();
  if (!mgr) return common::Fail(kNoTunnelManager);
  auto st = mgr->GetStatus(callCtx());
  if (!st) return common::Fail(st.error());
  return std::string(tunnel::String(*st));
}

common::Result<bool> SharedApp::IsAWGConnected() {
  auto mgr = getActiveMgr();
  if (!mgr) return common::Fail(kNoTunnelManager);
  return mgr->IsConnected(callCtx());
}

common::Result<models::CheckChangeServerResponse> SharedApp::CheckChangeServer(
    const std::string& publicRequestID, const std::string& keyType,
    const std::string& isoCountryCode) {
  auto client = ApiClient();
  if (!client) return common::Fail(kNoAPIClient);
  logger::Printf("[ui] CheckChangeServer publicRequestID=%s keyType=%s isoCountryCode=%s",
                 publicRequestID, keyType, isoCountryCode);
  return client->CheckChangeServer(callCtx(), publicRequestID, keyType, isoCountryCode);
}

common::Result<models::ChangeServerResponse> SharedApp::ChangeServer(
    const std::string& publicRequestID, const std::string& keyType,
    const std::string& isoCountryCode) {
  auto client = ApiClient();
  if (!client) return common::Fail(kNoAPIClient);
  logger::Printf("[ui] ChangeServer publicRequestID=%s keyType=%s isoCountryCode=%s",
                 publicRequestID, keyType, isoCountryCode);
  auto resp = client->ChangeServer(callCtx(), publicRequestID, keyType, isoCountryCode);
  if (!resp) return resp;

  // The old server's tunnel is of no use any more; the page connects to the new one next.
  auto mgr = getActiveMgr();
  std::lock_guard lk(reconnectMu);
  if (mgr) {
    if (auto st = mgr->Disconnect(callCtx()); !st)
      logger::Printf("[ui] ChangeServer: tunnel disconnect failed: %v", st.error());
    tunnelChanged();
  }
  lastConfigHash.clear();
  lastConnect = connectSnapshot{};
  return resp;
}

}  // namespace core

// The background configuration watcher: while a tunnel is up it downloads the configuration of
// the last connect again (through the interface-bound client), reconnects silently when it
// changed, and tells the page when the service blocked or deleted the subscription.

#include <limits>

#include "common/format.h"
#include "core/app/shared_app.h"
#include "core/config/config.h"
#include "core/localroute/localroute.h"
#include "core/logger/logger.h"

namespace core {
namespace {

// Gives the service's error code when the error carries a models::APIError, and "" for any other
// error; checkAWGConfigOnce compares it with "blocked" and "request_deleted".
std::string apiCode(const common::Error& err) {
  const auto* e = err.As<models::APIError>();
  return e ? e->Code : std::string();
}

}  // namespace

std::chrono::seconds watcherInterval(int64_t configuredMinutes) {
  using namespace std::chrono;
  // Zero or negative settings fall back to a 12-hour period.
  if (configuredMinutes <= 0) return hours(12);
  // Clamped so that deadlines in nanoseconds still fit (about 146 years): a huge setting means
  // "practically never", not an overflowed period.
  constexpr int64_t maxMinutes = std::numeric_limits<int64_t>::max() / 60'000'000'000 / 2;
  // maxMinutes works out to about 76.8 million minutes (the int64 maximum divided by
  // 60,000,000,000 nanoseconds per minute, then halved); any setting above it is cut to that
  // value.
  if (configuredMinutes > maxMinutes) return minutes(maxMinutes);
  // Example: a setting of 30 gives 1800 seconds. Inputs under one minute cannot reach this line,
  // because values of zero or less returned earlier.
  return std::max<seconds>(minutes(configuredMinutes), minutes(1));
}

std::string formatDuration(std::chrono::seconds d) {
  int64_t total = d.count();
  // Example: 43200 s splits into h=12, m=0, s=0 and prints "12h0m0s"; 90 s prints "1m30s"; 0 s
  // prints "0s".
  int64_t h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  if (h > 0) return common::Sprintf("%dh%dm%ds", h, m, s);
  if (m > 0) return common::Sprintf("%dm%ds", m, s);
  return common::Sprintf("%ds", s);
}

void SharedApp::pollAWGConfig(std::stop_token stop) {
  // A stop request ends every wait below through the application context.
  std::stop_callback onStop(stop, [this] { appCtx_.Cancel(); });
  // The setting is read once; when it is off, the thread returns without making any check.
  if (!appConfig.IsBackgroundConfigRefreshEnabled) {
    logger::Printf("[watcher] AWG config watcher disabled via remote config");
    return;
  }
  auto interval = watcherInterval(appConfig.ConfigRefreshIntervalMinutes);
  logger::Printf("[watcher] AWG config watcher started interval=%s", formatDuration(interval));

  // SleepFor returning true means the context ended, which here is the stop request or the object
  // being destroyed.
  if (appCtx_.SleepFor(watcherFirstDelay_)) {
    logger::Printf("[watcher] AWG config watcher stopping");
    return;
  }
  checkAWGConfigOnce();
  // A check that overruns the period delays the next one; missed ticks are not made up.
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    // Example: with a 60 s interval and a check that took 150 s, next is moved forward in 60 s
    // steps until it lies past now, so the overdue ticks are skipped.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval;
    if (appCtx_.SleepFor(next - now)) {
      logger::Printf("[watcher] AWG config watcher stopping");
      return;
    }
    checkAWGConfigOnce();
  }
}

void SharedApp::checkAWGConfigOnce() {
  // The state is copied under reconnectMu and the lock is released for the network work, so
  // connects are not held up while the download runs.
  connectSnapshot snap;
  std::string oldHash;
  std::shared_ptr<api::Client> bypassClient;
  {
    std::lock_guard lk(reconnectMu);
    snap = lastConnect;
    oldHash = lastConfigHash;
    bypassClient = BypassApiClient();
  }
  // There is nothing to refresh until a connect has filled lastConnect and Startup has published
  // the bypass client.
  if (!snap.Valid || !bypassClient) return;

  auto conn = config::ConnectionByKeyType(appConfig, snap.KeyType);
  if (!conn) {
    logger::Printf("[watcher] key_type=%q no longer in AppConfig, skipping refresh", snap.KeyType);
    return;
  }
  std::string vpnType = snap.Options.VPNType;
  // A transport forced in the snapshot wins; otherwise it is resolved again now, so a changed
  // saved choice takes effect here.
  if (vpnType.empty()) vpnType = resolveVPNType(snap.Options, *conn);
  auto mgr = pickManagerByType(vpnType);
  if (!mgr) {
    logger::Printf("[watcher] %v", mgr.error());
    return;
  }
  if (!*mgr) return;
  // The watcher never brings a tunnel up.
  auto up = (*mgr)->IsConnected(callCtx());
  // An IsConnected error is treated the same as a tunnel that is down.
  if (!up || !*up) return;

  auto path = connectionPathForType(vpnType, *conn);
  if (!path) {
    logger::Printf("[watcher] %v", path.error());
    return;
  }

  auto cfg = bypassClient->DownloadAWGKey(callCtx(), snap.PublicRequestID, *path,
                                          snap.ISOCountryCode, false);
  if (!cfg) {
    std::string code = apiCode(cfg.error());
    if (code == "blocked") {
      logger::Printf("[watcher] user blocked by server, keeping tunnel up until next open");
      // The tunnel stays up; only the stored user record changes.
      markUserBlocked();
    } else if (code == "request_deleted") {
      logger::Printf("[watcher] request deleted by server, notifying UI");
      emitEvent("awg_request_deleted", {});
    } else {
      logger::Printf("[watcher] DownloadAWGKey failed: %v", cfg.error());
    }
    return;
  }
  if (cfg->RawConfig.empty()) {
    logger::Printf("[watcher] empty config from server, skipping");
    return;
  }
  std::string newHash = sha256Hex(cfg->RawConfig);
  // The download goes through the bypass client, so an unchanged configuration ends the check
  // without touching the tunnel.
  if (newHash == oldHash) return;

  // The lock is held until the function returns, across disconnect and connect, so a user connect
  // waits for the silent reconnect.
  std::lock_guard lk(reconnectMu);
  // Equality compares only Valid, the request ID, key type, country, and the LocalRoute and
  // VPNType options; other option fields can differ without aborting.
  if (!(lastConnect == snap)) {
    logger::Printf("[watcher] user changed VPN state during refresh, aborting silent reconnect");
    return;
  }
  if (lastConfigHash != oldHash) {
    logger::Printf("[watcher] config hash changed during refresh, aborting silent reconnect");
    return;
  }
  logger::Printf("[watcher] config changed old=%s new=%s, silent reconnect", oldHash.substr(0, 8),
                 newHash.substr(0, 8));

  models::AWGConfig applied = std::move(*cfg);
  // The local-route rewrite applies only to the AmneziaWG transport.
  if (vpnType == "awg")
    applied = localroute::applyLocalRoute(callCtx(), appConfig, std::move(applied), snap.KeyType,
                                          snap.Options);

  // The new configuration may name another server: the table follows it.
  if (auto st = killSwitchConnecting(vpnType, applied.RawConfig); !st) {
    logger::Printf("[watcher] silent reconnect failed: %v", st.error());
    return;
  }
  // A running tunnel of the other transport is taken down first; a failed disconnect is only
  // logged, and the active manager is cleared either way.
  if (auto prev = activeMgrSnapshot(); prev && prev != *mgr) {
    if (auto st = prev->Disconnect(callCtx()); !st)
      logger::Printf("[watcher] previous transport disconnect failed: %v", st.error());
    setActiveMgr(nullptr);
  }
  auto connected = (*mgr)->Connect(callCtx(), applied.RawConfig);
  // This runs whether or not Connect succeeded.
  tunnelChanged();
  // On any failure from here on, lastConfigHash keeps the old value, so the next tick sees the
  // change again and retries.
  if (!connected) {
    logger::Printf("[watcher] silent reconnect failed: %v", connected.error());
    return;
  }
  if (auto st = killSwitchConnected(*mgr); !st) {
    logger::Printf("[watcher] silent reconnect failed: %v", st.error());
    return;
  }
  setActiveMgr(*mgr);
  if (auto client = ApiClient()) client->UpdateDisplayIPs(applied.RawConfig);
  // The hash is recorded only after the tunnel and the kill switch both succeeded.
  lastConfigHash = newHash;
  emitEvent("awg_config_refreshed", {});
}

void SharedApp::markUserBlocked() {
  // The record is written and the event sent only when a stored user exists and is not already
  // blocked, so repeated checks emit "awg_blocked" once.
  if (!storage) return;
  auto user = storage->Load();
  if (!user) {
    logger::Printf("[watcher] markUserBlocked load failed: %v", user.error());
    return;
  }
  if (!*user) return;
  if ((*user)->SimplifiedStatus == "blocked") return;
  (*user)->SimplifiedStatus = "blocked";
  if (auto st = storage->Save(**user); !st) {
    logger::Printf("[watcher] markUserBlocked save failed: %v", st.error());
    return;
  }
  emitEvent("awg_blocked", {});
}

}  // namespace core

/*
 * Implements the VLESS manager shared by every system. Connect checks the envelope is non-blank,
 * turns it into a core configuration with prepareProxyConfig and asks the system class through
 * checkSystemReady. It then makes up to kStartAttempts start attempts, each applying the
 * configuration to the core and polling for the adapter's interface index with waitForIfindex;
 * between failed attempts the core is shut down and stale adapters are cleaned up and waited away.
 * A process-wide registry keeps one log-forwarding thread per core, and those threads record the
 * last error-level line mentioning TUN, which startLocked clears before each attempt and appends
 * to its failure. Connect and Disconnect run under the manager's mutex, while status and interface
 * index are atomics read without it.
 */
#include "vless/manager.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/logger/logger.h"
#include "platform/paths.h"
#include "platform/privatefiles.h"
#include "platform/tunnelhost.h"
#include "wintun/wintun.h"

namespace vless {

using json = nlohmann::json;
using tunnel::Status;

namespace {

// Connect tries twice at most, and the second try comes only after the core is shut down and stale
// adapters are cleaned up.
constexpr int kStartAttempts = 2;

bool isBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A duration as the log and error texts show it: "6s", "1.5s", "300ms".
std::string durationText(std::chrono::milliseconds d) {
  long long ms = d.count();
  // Below one second the milliseconds are shown whole, as "300ms".
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (long long frac = ms % 1000) {
    // Adding 1000 pads the fraction to three digits before the leading 1 is dropped: 1500 ms gives
    // frac 500, "1500" becomes "500", trailing zeros go, so the text is "1.5s"; 6000 ms has no
    // fraction and gives "6s".
    std::string f = std::to_string(1000 + frac).substr(1);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

// The value under key: the exact key, else one that differs only in case (the service's JSON
// is read the lenient way its other records are).
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  // An exact match wins over any case-insensitive one; otherwise the first key in the object's
  // iteration order that matches ignoring case is taken.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  const std::string_view want(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // Keys of another length cannot match, so the letter comparison is skipped for them.
    if (k.size() != want.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; i++)
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(want[i]));
    if (same) return &*it;
  }
  return nullptr;
}

std::string textOf(const json* v) {
  // A missing or non-string value reads as an empty string, which callers treat as absent.
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The last TUN error slot, shared by the log forwarders and the start attempts.
std::mutex tunErrorMu;
// Written by the forwarder threads and cleared by clearLastTunError; every access holds
// tunErrorMu.
std::string tunError;

// The log forwarders, one per core, joined when the process ends.
struct forwarder {
  proxycore::ProxyCore* core;
  std::shared_ptr<proxycore::LogSubscription> sub;
  // Shared with the forwarder's thread, so that whichever of stop and the ending stream comes
  // first makes the single UnsubscribeLogs call.
  std::shared_ptr<std::atomic<bool>> unsubscribed;
  std::thread thread;

  void stop() {
    // exchange returns the earlier value, so only the first caller unsubscribes; the join then
    // waits for the thread's loop to end.
    if (!unsubscribed->exchange(true)) core->UnsubscribeLogs(sub);
    if (thread.joinable()) thread.join();
  }
};

struct forwarderRegistry {
  std::mutex mu;
  std::map<proxycore::ProxyCore*, forwarder> running;

  // Runs when the function-local static is destroyed at process exit, stopping every forwarder
  // still registered.
  ~forwarderRegistry() {
    std::lock_guard lk(mu);
    for (auto& [core, f] : running) f.stop();
  }
};

forwarderRegistry& forwarders() {
  static forwarderRegistry r;
  return r;
}

}  // namespace

// Example: " My App!" is trimmed, lower-cased and loses the space and "!", giving "myapp-vless";
// characters outside ASCII letters, digits, "-" and "_" are dropped wherever they stand.
std::string sanitizeTunnelName(std::string_view product) {
  std::string out;
  for (char c : trimSpace(product)) {
    char l = char(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_') out += l;
  }
  // A name with nothing kept, such as "!!!", gives "mihomo-vless".
  if (out.empty()) out = "mihomo";
  return out + "-vless";
}

namespace {

// The base of the core's home: the local application-data folder, or else a folder under the
// temporary folder. That one is the user's own on Windows but shared by every user on Linux, so
// there it carries the user id; either way it must be a private folder of this user (see
// makeHome).
std::string homeBase(bool* temporary) {
  // LocalAppData is used only when it yields a non-empty value; the temporary flag tells makeHome
  // whether the base needs the private-folder check.
  if (auto local = platform::LocalAppData(); local && !local->empty()) {
    *temporary = false;
    return *local;
  }
  *temporary = true;
  return platform::TempDir() + "/" + platform::PerUserName("mihomo-home");
}

common::Status makeHome(const std::string& base, bool temporary, const std::string& home) {
  // Only a temporary base is checked: an error from EnsurePrivateDir, or false for a folder that
  // is not this user's private one, fails the home.
  if (temporary) {
    auto own = platform::EnsurePrivateDir(base, 0077);
    if (!own) return common::Fail(own.error());
    if (!*own)
      return common::Fail(common::Sprintf("%s is not a private folder of this user", base));
  }
  std::error_code ec;
  // create_directories returns true only when it made something, so the 0755 mode is set just on a
  // home this call created; an existing home keeps its mode, and an error from either call lands
  // in ec.
  if (std::filesystem::create_directories(home, ec))
    std::filesystem::permissions(home, std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace, ec);
  if (ec) return common::Fail(ec.message());
  return common::Ok();
}

}  // namespace

// The temporary flag is dropped, so the path is the same whether or not the base passes makeHome's
// check.
std::string proxyHomeDir(std::string_view product) {
  bool temporary = false;
  return homeBase(&temporary) + "/" + std::string(product) + "/mihomo";
}

common::Result<std::string> prepareProxyConfig(std::string_view envelope,
                                               const std::string& adapterName) {
  // Surrounding whitespace is trimmed before parsing, so a blank body fails here rather than as a
  // parse error.
  std::string_view text = trimSpace(envelope);
  if (text.empty()) return common::Fail("vless: empty response body");

  json env;
  try {
    env = json::parse(text);
  } catch (const json::exception& e) {
    return common::Fail(common::Errorf("vless: parse envelope: %w", common::Error(e.what())));
  }
  if (!env.is_object())
    return common::Fail(common::Errorf("vless: parse envelope: %w",
                                       common::Error("the envelope is not a JSON object")));

  // A server error counts only when error is an object with a non-empty string code; an error
  // object without one falls through to the data check.
  if (const json* err = member(env, "error"); err && err->is_object()) {
    std::string code = textOf(member(*err, "code"));
    if (!code.empty())
      return common::Fail(common::Sprintf("vless: server error %s: %s", code,
                                          textOf(member(*err, "localized_message"))));
  }

  // A null configuration is as good as none: there is nothing to force the TUN inbound into.
  const json* data = member(env, "data");
  // data is taken without a type check: member gives null for a non-object, which ends in the
  // missing-config error.
  const json* raw = data ? member(*data, "mihomo_config") : nullptr;
  if (!raw || raw->is_null()) return common::Fail("vless: envelope missing data.mihomo_config");
  if (!raw->is_object())
    return common::Fail(common::Errorf(
        "vless: parse mihomo_config: %w",
        common::Error(std::string("cannot read a JSON ") + raw->type_name() + " as an object")));

  // A copy of the whole configuration in which only tun is replaced; existing tun keys stay except
  // enable and device. Example: tun {"stack":"system","mtu":1500} becomes
  // {"device":adapterName,"enable":true,"mtu":1500,"stack":"system"}.
  json config = *raw;
  json tun = json::object();
  // A tun value that is not an object is discarded for a fresh one.
  if (auto it = config.find("tun"); it != config.end() && it->is_object()) tun = *it;
  tun["enable"] = true;
  tun["device"] = adapterName;
  if (!tun.contains("stack")) tun["stack"] = "gvisor";
  config["tun"] = std::move(tun);

  try {
    // dump can throw, for example on a string that is not valid UTF-8, hence the catch.
    return config.dump();
  } catch (const json::exception& e) {
    return common::Fail(common::Errorf("vless: encode mihomo_config: %w", common::Error(e.what())));
  }
}

common::Result<uint32_t> waitForIfindex(const common::Context& ctx, const std::string& name,
                                        const WaitOptions& opts) {
  if (name.empty()) return common::Fail("empty tunnel name");
  // Each try looks the name up once and then sleeps one interval; SleepFor returning true means
  // the context ended, and its error is returned. With the defaults, 40 tries 150 ms apart, the
  // failure reads "not found after 6s".
  for (int i = 0; i < opts.tries; i++) {
    // An empty lookup falls back to the system's link table.
    uint32_t idx = opts.lookup ? opts.lookup(name) : platform::LinkIndexByName(name);
    if (idx != 0) return idx;
    if (ctx.SleepFor(opts.interval)) return common::Fail(ctx.Err());
  }
  return common::Fail(common::Sprintf("interface %q not found after %s", name,
                                      durationText(opts.tries * opts.interval)));
}

// Any level outside 0 to 4 shows as "unknown".
std::string_view levelName(int level) {
  switch (level) {
    case 0:
      return "debug";
    case 1:
      return "info";
    case 2:
      return "warning";
    case 3:
      return "error";
    case 4:
      return "silent";
  }
  return "unknown";
}

std::string lastTunError() {
  std::lock_guard lk(tunErrorMu);
  return tunError;
}

void clearLastTunError() {
  std::lock_guard lk(tunErrorMu);
  tunError.clear();
}

void forwardProxyLogs(proxycore::ProxyCore& core) {
  auto& reg = forwarders();
  std::lock_guard lk(reg.mu);
  // A core already in the registry keeps its one forwarder, so a second call does nothing.
  if (reg.running.count(&core)) return;
  forwarder f{&core, core.SubscribeLogs(), std::make_shared<std::atomic<bool>>(false), {}};
  // No subscription means no thread and no registry entry, so a later call tries again.
  if (!f.sub) return;
  // The thread captures the core pointer, subscription and flag by value, so it never touches the
  // registry entry, which is moved into the map after the thread starts.
  f.thread = std::thread([core = &core, sub = f.sub, unsubscribed = f.unsubscribed] {
    while (auto ev = sub->Next()) {
      const int level = static_cast<int>(ev->level);
      logger::Printf("[mihomo] %s %s", levelName(level), ev->text);
      // Level 3 is "error" in levelName; each error line mentioning TUN overwrites the slot, so
      // only the newest is kept.
      if (level == 3 && ev->text.find("TUN") != std::string::npos) {
        std::lock_guard lk(tunErrorMu);
        tunError = ev->text;
      }
    }
    // The stream ended on its own unless it was closed from outside.
    if (!unsubscribed->exchange(true)) core->UnsubscribeLogs(sub);
  });
  reg.running.emplace(&core, std::move(f));
}

void stopForwardingProxyLogs(proxycore::ProxyCore& core) {
  auto& reg = forwarders();
  std::lock_guard lk(reg.mu);
  auto it = reg.running.find(&core);
  if (it == reg.running.end()) return;
  // Stopping happens under the registry lock, so a concurrent forwardProxyLogs for the same core
  // waits until the old entry is gone.
  it->second.stop();
  reg.running.erase(it);
}

managerBase::managerBase(std::string_view product, proxycore::ProxyCore& core) : core_(core) {
  // A failed extraction is only logged; construction goes on without it.
  if (auto r = wintun::EnsureExtracted(); !r)
    logger::Printf("[vless] wintun.EnsureExtracted failed: %v", r.error());
  tunnelName = sanitizeTunnelName(product);
  bool temporary = false;
  const std::string base = homeBase(&temporary);
  const std::string home = proxyHomeDir(product);
  auto made = makeHome(base, temporary, home);
  if (!made) logger::Printf("[vless] mkdir home %q failed: %v", home, made.error());
  // A shared folder someone else may control is no home for the core.
  if (made || !temporary) core_.SetHomeDir(home);
  forwardProxyLogs(core_);
  status = Status::Disconnected;
}

// Used after a failed attempt and by Disconnect; the caller holds mu.
void managerBase::stopCoreLocked() {
  core_.Shutdown();
  core_.ClearLastTunSettings();
}

common::Result<uint32_t> managerBase::startLocked(const common::Context& ctx,
                                                  const std::string& config) {
  // Cleared first so that a TUN error logged during an earlier attempt is not appended to this
  // attempt's failure.
  clearLastTunError();
  if (auto st = core_.ApplyConfig(config); !st)
    return common::Fail(common::Errorf("proxy core apply config: %w", st.error()));
  auto idx = waitForIfindex(ctx, tunnelName, wait_);
  if (idx) return *idx;
  std::string tail;
  // Example: with a recorded TUN line "X" the failure ends in ": X"; with none the tail is empty.
  if (std::string t = lastTunError(); !t.empty()) tail = ": " + t;
  return common::Fail(
      common::Errorf("vless adapter %q never came up: %w%s", tunnelName, idx.error(), tail));
}

common::Status managerBase::Connect(const common::Context& ctx, const std::string& configText) {
  std::lock_guard lk(mu);
  // Blank input fails before status is touched, so the previous status stays.
  if (trimSpace(configText).empty()) return common::Fail("empty vless config");

  auto config = prepareProxyConfig(configText, tunnelName);
  // Configuration and readiness failures set Error without touching the core.
  if (!config) {
    status = Status::Error;
    return common::Fail(config.error());
  }
  if (auto st = checkSystemReady(); !st) {
    status = Status::Error;
    return common::Fail(
        common::Errorf("vless adapter %q cannot be created: %w", tunnelName, st.error()));
  }
  status = Status::Connecting;

  // ownIfindex is set only on success and reset to 0 when the last attempt fails.
  for (int attempt = 1;; attempt++) {
    auto idx = startLocked(ctx, *config);
    if (idx) {
      ownIfindex = *idx;
      status = Status::Connected;
      logger::Printf("[vless] tunnel connected name=%s ifindex=%d", tunnelName, *idx);
      return common::Ok();
    }
    logger::Printf("[vless] start attempt %d/%d failed: %v", attempt, kStartAttempts, idx.error());
    // The next apply must create the adapter anew rather than trust a half-made one.
    stopCoreLocked();
    // A context that has ended also stops the retry after the first failure.
    if (attempt == kStartAttempts || ctx.Done()) {
      ownIfindex = 0;
      status = Status::Error;
      return common::Fail(idx.error());
    }
    // Before the retry, adapters matching the name are removed and their removal waited for, up to
    // removalTimeout_.
    wintun::CleanupStaleAdapters(ctx, tunnelName);
    wintun::WaitForAdapterRemoval(ctx, tunnelName, removalTimeout_);
  }
}

common::Status managerBase::Disconnect(const common::Context&) {
  std::lock_guard lk(mu);
  stopCoreLocked();
  // Waits on a background context, so the caller's cancellation cannot cut the wait short; a
  // leftover adapter is only logged and Disconnect still succeeds.
  if (!wintun::WaitForInterfaceGone(common::Context::Background(), tunnelName, removalTimeout_))
    logger::Printf("[vless] adapter %q still present after shutdown", tunnelName);
  ownIfindex = 0;
  status = Status::Disconnected;
  return common::Ok();
}

// Reads the atomic without mu, so status can be read while Connect holds the lock.
common::Result<Status> managerBase::GetStatus(const common::Context&) {
  return status.load();
}

common::Result<bool> managerBase::IsConnected(const common::Context&) {
  return status.load() == Status::Connected;
}

uint32_t managerBase::TunnelInterfaceIndex() {
  return ownIfindex.load();
}

}  // namespace vless

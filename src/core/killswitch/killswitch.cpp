#include "core/killswitch/killswitch.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/format.h"
#include "conf/config.h"
#include "core/logger/logger.h"
#include "platform/hostlookup.h"
#include "proxycore/config.h"

namespace killswitch {

namespace {

std::optional<platform::NetAddress> literal(std::string_view text) {
  // A zone ("fe80::1%eth0") names a link the table's LAN rules already pass.
  if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  auto ip = conf::IPAddr::Parse(text);
  if (!ip) return std::nullopt;
  platform::NetAddress a;
  if (auto v4 = ip->To4()) {
    a.family = platform::NetFamily::kIPv4;
    std::memcpy(a.bytes.data(), v4->Data(), 4);
  } else {
    a.family = platform::NetFamily::kIPv6;
    std::memcpy(a.bytes.data(), ip->To16().Data(), 16);
  }
  return a;
}

}  // namespace

common::Result<std::vector<platform::KillSwitchServer>> ResolveServers(
    const std::vector<Endpoint>& endpoints, const Lookup& lookup) {
  std::vector<platform::KillSwitchServer> out;
  auto add = [&out](const platform::KillSwitchServer& s) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& o) {
      return o.address == s.address && o.port == s.port && o.tcp == s.tcp;
    });
    if (!seen) out.push_back(s);
  };
  for (const Endpoint& e : endpoints) {
    if (e.host.empty() || e.port == 0) continue;  // a peer without an endpoint only listens
    if (auto addr = literal(e.host)) {
      add({*addr, e.port, e.tcp});
      continue;
    }
    auto addrs = lookup(e.host);
    if (e.optional && (!addrs || addrs->empty())) {
      logger::Printf("[killswitch] name server %q left out: %v", e.host,
                     addrs ? common::Error("no address") : addrs.error());
      continue;
    }
    if (!addrs)
      return common::Fail(common::Error::Wrap(
          "kill switch: resolve " + common::Quote(e.host) + ": " + addrs.error().Text(),
          addrs.error()));
    if (addrs->empty())
      return common::Fail("kill switch: resolve " + common::Quote(e.host) + ": no address");
    for (const auto& a : *addrs) add({a, e.port, e.tcp});
  }
  return out;
}

common::Result<std::vector<platform::NetAddress>> LookupAll(const std::string& host) {
  auto found = platform::LookupHost(host);
  if (!found) return common::Fail(found.error().text);
  std::vector<platform::NetAddress> out;
  for (const auto& h : *found) {
    platform::NetAddress a;
    a.family = h.len == 4 ? platform::NetFamily::kIPv4 : platform::NetFamily::kIPv6;
    std::memcpy(a.bytes.data(), h.bytes.data(), h.len);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

std::vector<Endpoint> ProxyEndpoints(const proxycore::Config& cfg) {
  std::vector<Endpoint> out;
  for (const auto& p : cfg.proxies) out.push_back({p.server, p.port, true});
  for (const auto& ip : cfg.dns.defaultNameserver) {
    out.push_back({ip.String(), 53, false});
    out.push_back({ip.String(), 53, true});
  }
  using Kind = proxycore::DnsUpstream::Kind;
  for (const auto& u : cfg.dns.proxyServerNameserver) {
    if (u.kind == Kind::Udp) out.push_back({u.host, u.port, false, true});
    out.push_back({u.host, u.port, true, true});
  }
  return out;
}

Controller::Controller(std::shared_ptr<platform::Firewall> firewall, std::function<bool()> enabled,
                       std::function<std::string(uint32_t)> interfaceName,
                       std::function<std::vector<platform::NetAddress>()> systemResolvers)
    : firewall_(std::move(firewall)),
      enabled_(std::move(enabled)),
      interfaceName_(std::move(interfaceName)),
      systemResolvers_(std::move(systemResolvers)) {}

bool Controller::Available() {
  return firewall_->Available();
}

void Controller::Startup() {
  std::lock_guard lk(mu_);
  auto present = firewall_->Present();
  if (!present) {
    report(present.error());
    return;
  }
  if (!*present) return;
  if (enabled_()) {
    logger::Printf(
        "[killswitch] the table of a run that did not end is in place; kept (the setting is on) "
        "until the next connect or disconnect");
    // Until then a connect has to resolve its servers and download its configuration.
    rules_.resolvers = systemResolvers_();
    if (!rules_.resolvers.empty()) {
      if (auto st = firewall_->Apply(rules_); !st) report(st.error());
    }
    return;
  }
  logger::Printf(
      "[killswitch] the table of a run that did not end is in place; lifted (the setting is off)");
  lift();
}

common::Status Controller::Connecting(ServerSource servers) {
  std::unique_lock lk(mu_);
  const bool wasWanted = wanted_;
  ServerSource oldSource = source_;
  const bool oldKnown = serversKnown_;
  platform::KillSwitchRules oldRules = rules_;
  wanted_ = true;
  source_ = std::move(servers);
  serversKnown_ = false;
  rules_.servers.clear();
  // The old device (if any) is being replaced; until the new one is up only the servers pass.
  rules_.tunnelInterface.clear();
  const uint64_t mine = ++generation_;
  if (!enabled_()) return common::Ok();
  auto restore = [&] {
    // Believe what is in place (the old table, unless opened below).
    wanted_ = wasWanted;
    source_ = std::move(oldSource);
    serversKnown_ = oldKnown;
    rules_ = std::move(oldRules);
  };
  std::optional<platform::KillSwitchRules> opened;
  if (wasWanted && !oldRules.tunnelInterface.empty()) {
    // The lookup below asks the system's resolvers, which a table holding a tunnel refuses (and
    // a tunnel that died on its own cannot answer): let them out first.
    opened = oldRules;
    opened->tunnelInterface.clear();
    opened->resolvers = systemResolvers_();
    if (auto st = firewall_->Apply(*opened); !st) {
      report(st.error());
      restore();
      return st;
    }
  }
  auto st = apply(lk);
  if (!st && generation_ == mine) {
    // The old tunnel may still be running: its table goes back; failing that, the opened one is
    // what is in place.
    if (opened && !firewall_->Apply(oldRules)) oldRules = std::move(*opened);
    restore();
  }
  return st;
}

common::Status Controller::Connected(uint32_t tunnelIndex) {
  std::unique_lock lk(mu_);
  wanted_ = true;
  ++generation_;
  rules_.tunnelInterface = tunnelIndex ? interfaceName_(tunnelIndex) : std::string();
  if (rules_.tunnelInterface.empty())
    logger::Printf("[killswitch] the tunnel's interface is not known; only its servers pass");
  if (!enabled_()) return common::Ok();
  auto st = apply(lk);
  // Connecting's table (no tunnel, the resolvers) stays; a later put must carry them again.
  if (!st) rules_.tunnelInterface.clear();
  return st;
}

void Controller::Disconnected() {
  std::lock_guard lk(mu_);
  wanted_ = false;
  ++generation_;
  source_ = nullptr;
  serversKnown_ = false;
  rules_ = {};
  lift();
}

common::Status Controller::SettingChanged(bool on) {
  std::unique_lock lk(mu_);
  ++generation_;
  if (on) return wanted_ ? apply(lk) : common::Ok();
  lift();
  return common::Ok();
}

bool Controller::ConnectionWanted() {
  std::lock_guard lk(mu_);
  return wanted_;
}

common::Status Controller::apply(std::unique_lock<std::mutex>& lk) {
  if (!serversKnown_ && source_) {
    const uint64_t gen = generation_;
    ServerSource source = source_;
    lk.unlock();
    auto servers = source();
    lk.lock();
    if (gen != generation_) return common::Ok();
    if (servers) {
      rules_.servers = std::move(*servers);
    } else {
      // Nothing but the tunnel may pass then; the tunnel itself cannot reach its server either,
      // which the connect reports.
      report(servers.error());
      rules_.servers.clear();
    }
    serversKnown_ = true;
  }
  // Without a tunnel in the table the system's lookups need their resolvers; with one they go
  // through it, and DNS beside it would be a leak.
  rules_.resolvers.clear();
  if (rules_.tunnelInterface.empty()) rules_.resolvers = systemResolvers_();
  if (auto st = firewall_->Apply(rules_); !st) {
    report(st.error());
    return st;
  }
  lastError_.clear();
  logger::Printf("[killswitch] on: tunnel interface=%q, %d server(s), %d resolver(s)",
                 rules_.tunnelInterface, rules_.servers.size(), rules_.resolvers.size());
  return common::Ok();
}

void Controller::lift() {
  // Asked first so that a run that never put the table changes nothing on the system.
  auto present = firewall_->Present();
  if (!present) {
    report(present.error());
    return;
  }
  if (!*present) return;
  if (auto st = firewall_->Remove(); !st) {
    report(st.error());
    return;
  }
  lastError_.clear();
  logger::Printf("[killswitch] off");
}

void Controller::report(const common::Error& err) {
  if (err.Text() == lastError_) return;
  lastError_ = err.Text();
  logger::Printf("[killswitch] %v", err);
}

}  // namespace killswitch

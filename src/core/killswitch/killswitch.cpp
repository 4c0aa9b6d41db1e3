#include "core/killswitch/killswitch.h"

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "conf/config.h"
#include "core/logger/logger.h"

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
    const std::vector<Endpoint>& endpoints,
    const std::function<common::Result<std::string>(const std::string&)>& resolve) {
  std::vector<platform::KillSwitchServer> out;
  for (const Endpoint& e : endpoints) {
    if (e.host.empty() || e.port == 0) continue;  // a peer without an endpoint only listens
    auto addr = literal(e.host);
    if (!addr) {
      auto text = resolve(e.host);
      if (!text)
        return common::Fail(common::Error::Wrap(
            "kill switch: resolve " + common::Quote(e.host) + ": " + text.error().Text(),
            text.error()));
      addr = literal(*text);
      if (!addr)
        return common::Fail("kill switch: resolve " + common::Quote(e.host) +
                            ": not an address: " + common::Quote(*text));
    }
    platform::KillSwitchServer s{*addr, e.port, e.tcp};
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& o) {
      return o.address == s.address && o.port == s.port && o.tcp == s.tcp;
    });
    if (!seen) out.push_back(s);
  }
  return out;
}

Controller::Controller(std::shared_ptr<platform::Firewall> firewall, std::function<bool()> enabled,
                       std::function<std::string(uint32_t)> interfaceName)
    : firewall_(std::move(firewall)),
      enabled_(std::move(enabled)),
      interfaceName_(std::move(interfaceName)) {}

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
    return;
  }
  logger::Printf(
      "[killswitch] the table of a run that did not end is in place; lifted (the setting is off)");
  lift();
}

void Controller::Connecting(ServerSource servers) {
  std::lock_guard lk(mu_);
  wanted_ = true;
  source_ = std::move(servers);
  serversKnown_ = false;
  rules_.servers.clear();
  // The old device (if any) is being replaced; until the new one is up only the servers pass.
  rules_.tunnelInterface.clear();
  if (enabled_()) apply();
}

void Controller::Connected(uint32_t tunnelIndex) {
  std::lock_guard lk(mu_);
  wanted_ = true;
  rules_.tunnelInterface = tunnelIndex ? interfaceName_(tunnelIndex) : std::string();
  if (rules_.tunnelInterface.empty())
    logger::Printf("[killswitch] the tunnel's interface is not known; only its servers pass");
  if (enabled_()) apply();
}

void Controller::Disconnected() {
  std::lock_guard lk(mu_);
  wanted_ = false;
  source_ = nullptr;
  serversKnown_ = false;
  rules_ = {};
  lift();
}

void Controller::SettingChanged(bool on) {
  std::lock_guard lk(mu_);
  if (on) {
    if (wanted_) apply();
    return;
  }
  lift();
}

bool Controller::ConnectionWanted() {
  std::lock_guard lk(mu_);
  return wanted_;
}

void Controller::apply() {
  if (!serversKnown_ && source_) {
    auto servers = source_();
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
  if (auto st = firewall_->Apply(rules_); !st) {
    report(st.error());
    return;
  }
  lastError_.clear();
  logger::Printf("[killswitch] on: tunnel interface=%q, %d server(s)", rules_.tunnelInterface,
                 rules_.servers.size());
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

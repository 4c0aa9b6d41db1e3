#pragma once
// auto-route and auto-detect-interface: routes that send traffic into the TUN, routes that keep
// the proxies' servers, the DNS servers and route-exclude-address on the physical path, and the
// monitor that follows the physical default route (re-binding outbound sockets and moving the
// kept routes when it changes). While the TUN takes the IPv4 default route it also takes the
// system's name lookups (its resolver inside the TUN) and, without IPv6 of its own, refuses IPv6
// beside it. Everything added is removed again on destruction; what a crashed run left is put
// back at the next start.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/netconfig.h"
#include "proxycore/config.h"
#include "proxycore/log.h"
#include "proxycore/netaddr.h"

namespace tunnelservice {
class changeDebouncer;
}

namespace proxycore {

platform::NetPrefix engineToPrefix(const CIDR& c);

// The routes auto-route sends into the TUN: route-address when given, else both halves of each
// family's address space (which leave the system's own default route in place, so the physical
// one can still be found). IPv6 entries only with `ipv6`.
std::vector<CIDR> engineTunRoutes(const TunConfig& tun, bool ipv6);

class engineAutoRoute {
 public:
  // `onPhysical` gets the physical interface's name now and after every change (empty: none).
  // `resolver`: the address inside the TUN where the core answers DNS; none when it answers none.
  static common::Result<std::unique_ptr<engineAutoRoute>> Start(
      std::shared_ptr<platform::NetConfig> net, uint32_t tunIndex, const TunConfig& tun, bool ipv6,
      std::vector<IP> keepPhysical, std::function<void(const std::string&)> onPhysical, LogSink log,
      std::optional<IP> resolver = std::nullopt);
  ~engineAutoRoute();

  // Replaces the host routes kept on the physical path (a re-apply may name other servers).
  void KeepPhysical(std::vector<IP> hosts);
  std::string PhysicalInterface() const;

 private:
  engineAutoRoute() = default;
  void onChange();
  void addExclusions();     // caller holds mu_
  void removeExclusions();  // caller holds mu_
  // The system's DNS and the IPv6 block, once the routes are in (resolved gives the link every
  // name only when it carries the default route).
  common::Status takeNames(bool ipv6, const std::optional<IP>& resolver);

  std::shared_ptr<platform::NetConfig> net_;
  uint32_t tunIndex_ = 0;
  TunConfig tun_;
  LogSink log_;
  std::function<void(const std::string&)> onPhysical_;

  mutable std::mutex mu_;
  std::vector<IP> keep_;
  std::vector<platform::NetRoute> tunRoutes_, exclusions_;
  uint32_t physIndex_ = 0;
  platform::NetAddress physGateway_;
  std::string physName_;
  std::optional<platform::NetLink> dnsLink_;  // the link whose DNS was set
  bool blockedIPv6_ = false;

  std::unique_ptr<tunnelservice::changeDebouncer> debouncer_;
  std::unique_ptr<platform::NetSubscription> sub_;
};

}  // namespace proxycore

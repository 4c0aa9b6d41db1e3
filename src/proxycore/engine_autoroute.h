#pragma once
// auto-route and auto-detect-interface: routes that send traffic into the TUN, routes that keep
// the proxies' servers, the DNS servers and route-exclude-address on the physical path, and the
// monitor that follows the physical default route (re-binding outbound sockets and moving the
// kept routes when it changes). Everything added is removed again on destruction.

#include <functional>
#include <memory>
#include <mutex>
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
  static common::Result<std::unique_ptr<engineAutoRoute>> Start(
      std::shared_ptr<platform::NetConfig> net, uint32_t tunIndex, const TunConfig& tun, bool ipv6,
      std::vector<IP> keepPhysical, std::function<void(const std::string&)> onPhysical,
      LogSink log);
  ~engineAutoRoute();

  // Replaces the host routes kept on the physical path (a re-apply may name other servers).
  void KeepPhysical(std::vector<IP> hosts);
  std::string PhysicalInterface() const;

 private:
  engineAutoRoute() = default;
  void onChange();
  void addExclusions();     // caller holds mu_
  void removeExclusions();  // caller holds mu_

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

  std::unique_ptr<tunnelservice::changeDebouncer> debouncer_;
  std::unique_ptr<platform::NetSubscription> sub_;
};

}  // namespace proxycore

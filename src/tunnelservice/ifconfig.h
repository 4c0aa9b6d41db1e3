#pragma once
// The tunnel interface's addresses, routes, MTU and DNS, applied per address family from the
// tunnel configuration; host routes that keep the peers' endpoints on the physical network when
// the tunnel takes a family's default route; and the watcher that owns all of it until Destroy
// puts the system back as it was.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "conf/config.h"
#include "platform/netconfig.h"

namespace tunnelservice {

using platform::NetFamily;

// Service error codes the watcher reports.
constexpr uint32_t kErrorBindSocketsToDefaultRoutes = 8;
constexpr uint32_t kErrorSetNetConfig = 9;

// Binds the device engine's outer socket of a family to an interface (0: none; blackhole: drop
// what would otherwise loop back into the tunnel).
using Binder = std::function<common::Status(NetFamily family, uint32_t ifindex, bool blackhole)>;

// The tunnel's network interface.
struct Adapter {
  uint32_t ifindex = 0;
  std::string name;
};

struct interfaceWatcherError {
  uint32_t code = 0;
  common::Error err;
};

// ---- pure computations ----

// The interface addresses of the configuration in this family (IPv4-mapped count as IPv4).
std::vector<platform::NetPrefix> familyAddresses(NetFamily family, const conf::Config& conf);

// The tunnel's routes for one family: every allowed IP of every peer with its host bits
// cleared, on-link, metric 0, sorted and without duplicates. Entries of a family for which the
// configuration has no address are left out. foundDefault: some route is the family's /0.
struct tunnelRoutes {
  std::vector<platform::NetRoute> routes;
  bool foundDefault = false;
};
tunnelRoutes computeRoutes(NetFamily family, const conf::Config& conf, uint32_t ifindex);

// Whether the peers take the family's default route, as one /0 or as the two half routes.
bool hasDefaultRoute(NetFamily family, const std::vector<conf::Peer>& peers);

// The peers' endpoints that are address literals of the family.
std::vector<platform::NetAddress> exclusionTargets(NetFamily family, const conf::Config& conf);

// The best default route of the family outside the tunnel: on a link that is up and has the
// family, lowest cost first (the first one on a tie). The cost is the route's metric plus the
// link's interface metric (`interfaceMetric`: none skips the link; not given: 0 everywhere).
struct physicalDefault {
  platform::NetAddress gateway;
  uint32_t ifindex = 0;
};
std::optional<physicalDefault> choosePhysicalDefault(
    const std::vector<platform::NetRoute>& routes, const std::vector<platform::NetLink>& links,
    uint32_t tunIndex, const std::function<bool(const platform::NetLink&)>& hasFamily,
    const std::function<std::optional<uint32_t>(const platform::NetLink&)>& interfaceMetric = {});

// The link's interface metric for the family as choosePhysicalDefault takes it: none when the
// system cannot tell it (the link has no IP stack of the family).
std::optional<uint32_t> linkMetric(platform::NetConfig& net, const platform::NetLink& link,
                                   platform::NetFamily family);

platform::NetPrefix toPrefix(const conf::IPCidr& c);

// A 16-byte GUID in the Windows memory layout.
struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  std::string String() const;             // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  std::array<uint8_t, 16> Bytes() const;  // as laid out in memory (fields little-endian)
  bool operator==(const GUID& o) const;
};

// The adapter GUID that the same configuration always yields. Sorts the configuration's peers
// and their allowed IPs in place.
GUID deterministicGUID(conf::Config& conf);

// ---- operations on the system ----

// Exclusion routes added (kept also when an error is returned, so that they can be removed).
struct configureResult {
  std::vector<platform::NetRoute> exclusionRoutes;
  std::vector<platform::NetRoute> raisedRoutes;  // other default routes as they were
  std::optional<common::Error> err;
};
configureResult configureInterface(platform::NetConfig& net, NetFamily family,
                                   const conf::Config& conf, const Adapter& tun);

common::Result<physicalDefault> getPhysicalGateway(platform::NetConfig& net, NetFamily family,
                                                   uint32_t tunIndex);
std::vector<platform::NetRoute> addEndpointExclusionRoutes(platform::NetConfig& net,
                                                           NetFamily family,
                                                           const conf::Config& conf,
                                                           uint32_t tunIndex);
void removeEndpointExclusionRoutes(platform::NetConfig& net,
                                   const std::vector<platform::NetRoute>& routes);
// Pushes the family's other default routes with a metric below 100 to 100; gives them as they
// were, so that they can be put back.
common::Result<std::vector<platform::NetRoute>> adjustOtherDefaultRoutesMetric(
    platform::NetConfig& net, NetFamily family, uint32_t tunIndex);
void restoreOtherDefaultRoutesMetric(platform::NetConfig& net,
                                     const std::vector<platform::NetRoute>& raised);
void cleanupAddressesOnDisconnectedInterfaces(platform::NetConfig& net, NetFamily family,
                                              const std::vector<platform::NetPrefix>& addresses);

class defaultRouteMonitor;

class interfaceWatcher {
 public:
  ~interfaceWatcher();
  interfaceWatcher(const interfaceWatcher&) = delete;
  interfaceWatcher& operator=(const interfaceWatcher&) = delete;

  static common::Result<std::unique_ptr<interfaceWatcher>> watchInterface(
      std::shared_ptr<platform::NetConfig> net);

  // Applies the configuration to the adapter for each family that has an address.
  void Configure(Binder binder, conf::Config conf, Adapter tun);
  // Stops the monitors, removes exclusion routes, puts other default routes' metrics back, and
  // flushes the adapter's routes, addresses and DNS.
  void Destroy();

  // The next reported error, waiting up to `timeout`.
  std::optional<interfaceWatcherError> NextError(std::chrono::milliseconds timeout);

 private:
  explicit interfaceWatcher(std::shared_ptr<platform::NetConfig> net);
  void setup(NetFamily family);  // caller holds setupMutex
  void sendError(uint32_t code, common::Error err);

  std::shared_ptr<platform::NetConfig> net_;

  std::mutex errMu_;
  std::condition_variable errCv_;
  std::deque<interfaceWatcherError> errors_;  // at most 2

  std::mutex setupMutex;
  Binder binder;
  std::optional<conf::Config> conf;
  std::optional<Adapter> tun;
  std::unique_ptr<defaultRouteMonitor> changeCallbacks4, changeCallbacks6;
  std::vector<platform::NetRoute> exclusionRoutes;
  std::vector<platform::NetRoute> raisedRoutes;
  bool blockedIPv6 = false;  // the configuration has no IPv6 but takes the IPv4 default
};

}  // namespace tunnelservice

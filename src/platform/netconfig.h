#pragma once
// The operating system's network configuration as the tunnel service needs it: interface
// addresses, routes of the main table, links, MTU, per-interface DNS, and change notifications
// for routes and links. The Linux implementation speaks rtnetlink; DNS goes through
// systemd-resolved when it runs, otherwise through the resolver file (with a backup that
// ClearDNS puts back).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace platform {

enum class NetFamily { kIPv4, kIPv6 };

struct NetAddress {
  NetFamily family = NetFamily::kIPv4;
  std::array<uint8_t, 16> bytes{};  // the first 4 bytes for IPv4

  size_t Len() const { return family == NetFamily::kIPv4 ? 4 : 16; }
  bool IsZero() const;
  std::string String() const;
  bool operator==(const NetAddress& o) const;
};

struct NetPrefix {
  NetAddress address;
  uint8_t length = 0;
  std::string String() const;  // "address/length"
  bool operator==(const NetPrefix& o) const { return address == o.address && length == o.length; }
};

struct NetRoute {
  NetPrefix destination;
  NetAddress gateway;  // all zero: on-link
  uint32_t ifindex = 0;
  uint32_t metric = 0;
  bool automatic = false;    // made by the system itself for an address (listing only)
  uint8_t origin = 0;        // the system's tag of who made the route; kept when re-adding one
  bool unreachable = false;  // refuses what it matches (no link, no gateway)
  bool operator==(const NetRoute& o) const {
    return destination == o.destination && gateway == o.gateway && ifindex == o.ifindex &&
           metric == o.metric;
  }
};

struct NetLink {
  uint32_t ifindex = 0;
  std::string name;
  bool up = false;  // administratively and operationally up
  uint32_t mtu = 0;
};

struct NetInterfaceAddress {
  uint32_t ifindex = 0;
  NetPrefix prefix;
};

// A change notification: a route added or removed, or a link's parameters changed.
struct NetChange {
  enum Kind { kRoute, kLink } kind = kRoute;
  NetFamily family = NetFamily::kIPv4;  // routes only
  uint8_t prefixLength = 0;             // routes only
  uint32_t ifindex = 0;
};

// A running notification listener; destroying it stops it (and waits for its thread).
class NetSubscription {
 public:
  virtual ~NetSubscription() = default;
};

// Failed operations carry the system's error number (Error::Errno(); EEXIST for an address
// that is already there).
class NetConfig {
 public:
  virtual ~NetConfig() = default;

  // Links.
  virtual common::Result<std::vector<NetLink>> Links() = 0;
  virtual common::Result<NetLink> Link(uint32_t ifindex) = 0;
  virtual common::Status SetLinkUp(uint32_t ifindex) = 0;
  virtual common::Status SetMTU(uint32_t ifindex, uint32_t mtu) = 0;
  // Whether the link has an IP stack of the family (IPv6 can be switched off per link).
  virtual bool HasFamily(const NetLink& link, NetFamily family) = 0;
  // IPv6 only: no router discovery and no duplicate address detection on the link.
  virtual common::Status DisableIPv6Autoconf(const NetLink& link) = 0;
  // The link's own metric for the family, with the system's automatic choice of it off: Windows
  // adds it to the metric of every route through the link when it picks one. Linux keeps no
  // such metric, so there is nothing to set there.
  virtual common::Status SetInterfaceMetric(uint32_t /*ifindex*/, NetFamily /*family*/,
                                            uint32_t /*metric*/) {
    return {};
  }
  // The link's own metric for the family as it is now, which the system adds to a route's metric
  // when it picks among routes. Linux keeps no such metric (routes carry the whole cost): 0.
  virtual common::Result<uint32_t> InterfaceMetric(const NetLink& /*link*/, NetFamily /*family*/) {
    return 0u;
  }

  // Addresses (ifindex 0 lists every link's).
  virtual common::Result<std::vector<NetInterfaceAddress>> Addresses(uint32_t ifindex,
                                                                     NetFamily family) = 0;
  virtual common::Status AddAddress(uint32_t ifindex, const NetPrefix& prefix) = 0;
  virtual common::Status DeleteAddress(uint32_t ifindex, const NetPrefix& prefix) = 0;

  // Routes of the main table (unicast only).
  virtual common::Result<std::vector<NetRoute>> Routes(NetFamily family) = 0;
  // Adds beside an existing route of the same destination and metric instead of failing.
  virtual common::Status AddRoute(const NetRoute& route) = 0;
  virtual common::Status DeleteRoute(const NetRoute& route) = 0;

  // Per-link DNS: servers of one family and the search domains. Setting one family keeps the
  // servers of the other. With systemd-resolved, a link whose routes cover at least half of a
  // family's addresses also takes every name (routing domain "~.", default route), so that no
  // other link's resolver is asked beside it. ClearDNS forgets all of the link's and restores
  // what was there.
  virtual common::Status SetDNS(const NetLink& link, NetFamily family,
                                const std::vector<NetAddress>& servers,
                                const std::vector<std::string>& domains) = 0;
  virtual common::Status ClearDNS(const NetLink& link) = 0;
  // Puts back what a run that ended without ClearDNS or UnblockFamily (a crash) left changed:
  // the resolver file, the IPv6 block. Nothing of what this instance has set itself.
  virtual common::Status RecoverNetwork() = 0;

  // Refuses the family's traffic that no more specific route takes: an unreachable default
  // route ahead of the other defaults, tagged so that UnblockFamily (also in a later process,
  // after a crash) removes only it. A system without the family has nothing to block.
  virtual common::Status BlockFamily(NetFamily family) = 0;
  virtual common::Status UnblockFamily(NetFamily family) = 0;

  // Calls `onChange` on a thread of its own for every route and link change of the network
  // namespace the caller is in.
  virtual common::Result<std::unique_ptr<NetSubscription>> Subscribe(
      std::function<void(const NetChange&)> onChange) = 0;
};

struct NetConfigOptions {
  // Where DNS goes when systemd-resolved is not running (or not allowed).
  std::string resolverFile = "/etc/resolv.conf";
  // Where the resolver file's original is kept while it is changed; empty: a file of the
  // network namespace's own in the program's data folder.
  std::string backupFile;
  bool allowResolved = true;
  // When set, this program stands in for resolvectl and systemd-resolved counts as running.
  std::string resolvedControl;
};

// Whether the prefixes (of one family) together cover at least half of that family's addresses:
// a /0, the two halves, or everything but a country's ranges. IPv6 counts whole /64s.
bool CoversHalfTheSpace(const std::vector<NetPrefix>& prefixes);

// The system's implementation.
std::unique_ptr<NetConfig> NewNetConfig(const NetConfigOptions& options = {});

}  // namespace platform

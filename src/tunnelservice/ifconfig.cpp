/*
 * Applies a parsed tunnel configuration to a tunnel adapter through platform::NetConfig, one
 * address family at a time, and undoes it again. Pure helpers derive what should exist: prefixes,
 * tunnel routes, whether peers take the default route, and the physical gateway.
 * configureInterface applies them in order. interfaceWatcher runs it per family under setupMutex
 * and keeps the exclusion and raised routes it reports, so that Destroy can remove and restore
 * them. Failures are queued for NextError. deterministicGUID hashes the name, keys and allowed IPs
 * into a stable GUID.
 */
#include "tunnelservice/ifconfig.h"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/logger/logger.h"
#include "tunnelservice/netmon.h"

namespace tunnelservice {

using platform::NetAddress;
using platform::NetPrefix;
using platform::NetRoute;

namespace {

NetFamily familyOf(const conf::IPAddr& ip) {
  return ip.Is4() ? NetFamily::kIPv4 : NetFamily::kIPv6;
}

NetAddress toAddress(const conf::IPAddr& ip) {
  NetAddress a;
  if (auto v4 = ip.To4()) {
    a.family = NetFamily::kIPv4;
    std::memcpy(a.bytes.data(), v4->Data(), 4);
  } else {
    a.family = NetFamily::kIPv6;
    std::memcpy(a.bytes.data(), ip.Data(), 16);
  }
  return a;
}

NetAddress zeroAddress(NetFamily family) {
  NetAddress a;
  a.family = family;
  return a;
}

const char* familyName(NetFamily f) {
  return f == NetFamily::kIPv4 ? "v4" : "v6";
}

// Orders routes by metric, gateway bytes, destination bytes and prefix length, comparing all 16
// address bytes for both families. After sorting, identical routes sit next to each other for
// std::unique in computeRoutes.
bool routeLess(const NetRoute& a, const NetRoute& b) {
  if (a.metric != b.metric) return a.metric < b.metric;
  if (int c = std::memcmp(a.gateway.bytes.data(), b.gateway.bytes.data(), 16)) return c < 0;
  if (int c =
          std::memcmp(a.destination.address.bytes.data(), b.destination.address.bytes.data(), 16))
    return c < 0;
  return a.destination.length < b.destination.length;
}

bool isDefault(const NetRoute& r) {
  return r.destination.length == 0 && r.destination.address.IsZero();
}

// Normalizes to NFC so that composed and decomposed spellings of one name hash alike. utf8proc's
// result is freed here. On failure the input comes back unchanged, and c_str ends the input at any
// embedded NUL.
std::string nfc(const std::string& s) {
  utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()));
  if (!out) return s;
  std::string r(reinterpret_cast<char*>(out));
  std::free(out);
  return r;
}

// Appends v with the least significant byte first, so 5 adds 05 00 00 00. The fixed-width length
// prefixes keep field boundaries in the hash input unambiguous.
void putLE32(std::vector<uint8_t>& buf, uint32_t v) {
  for (int i = 0; i < 4; ++i) buf.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Replaces the adapter's addresses of the family with `want`.
common::Status replaceAddresses(platform::NetConfig& net, uint32_t ifindex, NetFamily family,
                                const std::vector<NetPrefix>& want) {
  // Every current address of the family is deleted first; EADDRNOTAVAIL means it is already gone
  // and is not treated as an error. The first failed add returns its error unchanged, so
  // configureInterface can test it for EEXIST.
  auto have = net.Addresses(ifindex, family);
  if (!have) return common::Fail(have.error());
  for (const auto& a : *have)
    if (auto st = net.DeleteAddress(ifindex, a.prefix); !st && st.error().Errno() != EADDRNOTAVAIL)
      return st;
  for (const NetPrefix& p : want)
    if (auto st = net.AddAddress(ifindex, p); !st) return st;
  return {};
}

// Replaces the adapter's routes of the family (not those the system made for its addresses).
common::Status replaceRoutes(platform::NetConfig& net, uint32_t ifindex, NetFamily family,
                             const std::vector<NetRoute>& want) {
  // Routes(family) lists the routes of every interface, so only this adapter's non-automatic ones
  // are deleted; ESRCH means the route is already gone.
  auto have = net.Routes(family);
  if (!have) return common::Fail(have.error());
  for (const NetRoute& r : *have)
    if (r.ifindex == ifindex && !r.automatic)
      if (auto st = net.DeleteRoute(r); !st && st.error().Errno() != ESRCH) return st;
  for (const NetRoute& r : want)
    if (auto st = net.AddRoute(r); !st) return st;
  return {};
}

// A best-effort teardown: a listing failure skips the step, and the result of each delete is
// ignored.
void flushAdapter(platform::NetConfig& net, const Adapter& tun, NetFamily family) {
  if (auto have = net.Routes(family))
    for (const NetRoute& r : *have)
      if (r.ifindex == tun.ifindex && !r.automatic) (void)net.DeleteRoute(r);
  if (auto have = net.Addresses(tun.ifindex, family))
    for (const auto& a : *have) (void)net.DeleteAddress(tun.ifindex, a.prefix);
}

}  // namespace

NetPrefix toPrefix(const conf::IPCidr& c) {
  NetPrefix p;
  p.address = toAddress(c.IP);
  p.length = c.Cidr;
  return p;
}

std::vector<NetPrefix> familyAddresses(NetFamily family, const conf::Config& conf) {
  std::vector<NetPrefix> out;
  for (const conf::IPCidr& a : conf.Interface.Addresses)
    if (familyOf(a.IP) == family) out.push_back(toPrefix(a));
  return out;
}

tunnelRoutes computeRoutes(NetFamily family, const conf::Config& conf, uint32_t ifindex) {
  bool haveV4 = false, haveV6 = false;
  for (const conf::IPCidr& a : conf.Interface.Addresses)
    (familyOf(a.IP) == NetFamily::kIPv4 ? haveV4 : haveV6) = true;
  tunnelRoutes out;
  for (const conf::Peer& peer : conf.Peers) {
    for (conf::IPCidr allowed : peer.AllowedIPs) {
      allowed.MaskSelf();
      const NetFamily f = familyOf(allowed.IP);
      if (f != family) continue;
      if ((f == NetFamily::kIPv4 && !haveV4) || (f == NetFamily::kIPv6 && !haveV6)) continue;
      NetRoute r;
      r.destination = toPrefix(allowed);
      r.gateway = zeroAddress(f);
      r.ifindex = ifindex;
      r.metric = 0;
      out.routes.push_back(r);
      if (allowed.Cidr == 0) out.foundDefault = true;
    }
  }
  // Sorting followed by std::unique drops duplicates, such as one prefix allowed for two peers.
  std::sort(out.routes.begin(), out.routes.end(), routeLess);
  out.routes.erase(std::unique(out.routes.begin(), out.routes.end()), out.routes.end());
  return out;
}

bool hasDefaultRoute(NetFamily family, const std::vector<conf::Peer>& peers) {
  bool lowHalf = false, highHalf = false;
  for (const conf::Peer& p : peers) {
    for (const conf::IPCidr& a : p.AllowedIPs) {
      const size_t want = family == NetFamily::kIPv4 ? 4 : 16;
      if (a.IP.Len() != want) continue;
      const uint8_t first = a.IP.Data()[0];
      bool restZero = true;
      for (size_t i = 1; i < want; ++i) restZero = restZero && a.IP.Data()[i] == 0;
      if (!restZero) continue;
      if (a.Cidr == 0 && first == 0) return true;
      if (a.Cidr == 1 && first == 0) lowHalf = true;
      if (a.Cidr == 1 && first == 0x80) highHalf = true;
    }
  }
  return lowHalf && highHalf;
}

// Only endpoints whose host parses as an IP literal become targets. Hostnames and other families
// are skipped, and duplicates are kept.
std::vector<NetAddress> exclusionTargets(NetFamily family, const conf::Config& conf) {
  std::vector<NetAddress> out;
  for (const conf::Peer& p : conf.Peers) {
    if (p.Endpoint.IsEmpty()) continue;
    auto ip = conf::IPAddr::Parse(p.Endpoint.Host);
    if (!ip || familyOf(*ip) != family) continue;
    out.push_back(toAddress(*ip));
  }
  return out;
}

std::optional<uint32_t> linkMetric(platform::NetConfig& net, const platform::NetLink& link,
                                   NetFamily family) {
  auto m = net.InterfaceMetric(link, family);
  if (!m) return std::nullopt;
  return *m;
}

// Considers only routes with prefix length 0 that are not on the tunnel or on ifindex 0, and whose
// link is listed, up and has the family. The cost is route metric plus interface metric, with 0
// for the interface metric when no function is given. The strictly lowest cost wins, so ties keep
// the first route seen: metric 100 on a link of 25 costs 125 and beats metric 0 on a link of 200.
std::optional<physicalDefault> choosePhysicalDefault(
    const std::vector<NetRoute>& routes, const std::vector<platform::NetLink>& links,
    uint32_t tunIndex, const std::function<bool(const platform::NetLink&)>& hasFamily,
    const std::function<std::optional<uint32_t>(const platform::NetLink&)>& interfaceMetric) {
  std::optional<physicalDefault> best;
  uint64_t lowest = 0;
  for (const NetRoute& r : routes) {
    if (r.destination.length != 0 || r.ifindex == tunIndex || r.ifindex == 0) continue;
    auto link = std::find_if(links.begin(), links.end(),
                             [&](const platform::NetLink& l) { return l.ifindex == r.ifindex; });
    if (link == links.end() || !link->up || !hasFamily(*link)) continue;
    std::optional<uint32_t> ifMetric = interfaceMetric ? interfaceMetric(*link) : 0u;
    if (!ifMetric) continue;
    // Summed wide: two large metrics must not wrap around into a cheap route.
    const uint64_t cost = uint64_t(r.metric) + *ifMetric;
    if (!best || cost < lowest) {
      best = physicalDefault{r.gateway, r.ifindex};
      lowest = cost;
    }
  }
  return best;
}

// Brace form with uppercase hex: 38 characters plus the NUL, inside the 40-byte buffer.
std::string GUID::String() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1, Data2,
                Data3, Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6],
                Data4[7]);
  return buf;
}

// Data1, Data2 and Data3 are written least significant byte first and Data4 as is, which matches
// the in-memory GUID layout on little-endian machines.
std::array<uint8_t, 16> GUID::Bytes() const {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 4; i++) b[i] = uint8_t(Data1 >> (8 * i));
  for (int i = 0; i < 2; i++) b[4 + i] = uint8_t(Data2 >> (8 * i));
  for (int i = 0; i < 2; i++) b[6 + i] = uint8_t(Data3 >> (8 * i));
  std::memcpy(b.data() + 8, Data4, 8);
  return b;
}

bool GUID::operator==(const GUID& o) const {
  return Data1 == o.Data1 && Data2 == o.Data2 && Data3 == o.Data3 &&
         std::memcmp(Data4, o.Data4, 8) == 0;
}

// Sorts conf.Peers by key bytes, and each peer's AllowedIPs, in place, so the caller's config
// comes back reordered and the GUID does not depend on written order. The hash input is the label,
// then the length-prefixed NFC name, then the interface public key, then the peer count. Each peer
// then adds its key, its allowed-IP count and each length-prefixed allowed IP.
GUID deterministicGUID(conf::Config& conf) {
  static const char kLabel[] = "Deterministic tunnel adapter GUID, v1: name, keys, IPs.";
  static_assert(sizeof(kLabel) - 1 == 55, "the label is 55 bytes");
  std::vector<uint8_t> buf(kLabel, kLabel + 55);
  const std::string name = nfc(conf.Name);
  putLE32(buf, static_cast<uint32_t>(name.size()));
  buf.insert(buf.end(), name.begin(), name.end());
  const conf::Key pub = conf.Interface.PrivateKey.Public();
  buf.insert(buf.end(), pub.Bytes.begin(), pub.Bytes.end());
  putLE32(buf, static_cast<uint32_t>(conf.Peers.size()));
  std::sort(conf.Peers.begin(), conf.Peers.end(), [](const conf::Peer& a, const conf::Peer& b) {
    return a.PublicKey.Bytes < b.PublicKey.Bytes;
  });
  for (conf::Peer& p : conf.Peers) {
    buf.insert(buf.end(), p.PublicKey.Bytes.begin(), p.PublicKey.Bytes.end());
    putLE32(buf, static_cast<uint32_t>(p.AllowedIPs.size()));
    std::sort(p.AllowedIPs.begin(), p.AllowedIPs.end(),
              [](const conf::IPCidr& a, const conf::IPCidr& b) {
                if (a.IP.Len() != b.IP.Len()) return a.IP.Len() < b.IP.Len();
                if (a.Cidr != b.Cidr) return a.Cidr < b.Cidr;
                return std::memcmp(a.IP.Data(), b.IP.Data(), a.IP.Len()) < 0;
              });
    for (const conf::IPCidr& a : p.AllowedIPs) {
      const std::string text = nfc(a.String());
      putLE32(buf, static_cast<uint32_t>(text.size()));
      buf.insert(buf.end(), text.begin(), text.end());
    }
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(buf.data(), buf.size(), digest, &len, EVP_blake2s256(), nullptr);
  GUID g;
  // The first 16 digest bytes are read little-endian into Data1 to Data3 and copied into Data4, so
  // g.Bytes() equals digest[0..15].
  g.Data1 = static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
            static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
  g.Data2 = static_cast<uint16_t>(digest[4] | digest[5] << 8);
  g.Data3 = static_cast<uint16_t>(digest[6] | digest[7] << 8);
  std::memcpy(g.Data4, digest + 8, 8);
  return g;
}

// ---- operations on the system ----

common::Result<physicalDefault> getPhysicalGateway(platform::NetConfig& net, NetFamily family,
                                                   uint32_t tunIndex) {
  // Both lambdas capture net and family by reference and are used only inside this call. Finding
  // no usable default route is returned as an error.
  auto routes = net.Routes(family);
  if (!routes) return common::Fail(routes.error());
  auto links = net.Links();
  if (!links) return common::Fail(links.error());
  auto best = choosePhysicalDefault(
      *routes, *links, tunIndex,
      [&](const platform::NetLink& l) { return net.HasFamily(l, family); },
      [&](const platform::NetLink& l) { return linkMetric(net, l, family); });
  if (!best) return common::Fail("no physical default route found");
  return *best;
}

// Each peer endpoint gets a host route (/32 or /128) through the physical gateway, so traffic to
// the peer keeps leaving through the physical link once the tunnel holds the default route. Each
// failure is logged and skipped. Only routes actually added are returned, so a later removal
// touches only these.
std::vector<NetRoute> addEndpointExclusionRoutes(platform::NetConfig& net, NetFamily family,
                                                 const conf::Config& conf, uint32_t tunIndex) {
  std::vector<NetRoute> added;
  auto gw = getPhysicalGateway(net, family, tunIndex);
  if (!gw) {
    logger::Printf("Warning: cannot add endpoint exclusion routes: %v", gw.error());
    return added;
  }
  for (const NetAddress& target : exclusionTargets(family, conf)) {
    NetRoute r;
    r.destination.address = target;
    r.destination.length = family == NetFamily::kIPv4 ? 32 : 128;
    r.gateway = gw->gateway;
    r.gateway.family = family;
    r.ifindex = gw->ifindex;
    r.metric = 0;
    if (auto st = net.AddRoute(r); !st) {
      logger::Printf("Warning: failed to add exclusion route for %s: %v", target.String(),
                     st.error());
      continue;
    }
    logger::Printf("Added endpoint exclusion route: %s/%d via %s", target.String(),
                   r.destination.length, r.gateway.String());
    added.push_back(r);
  }
  return added;
}

void removeEndpointExclusionRoutes(platform::NetConfig& net, const std::vector<NetRoute>& routes) {
  for (const NetRoute& r : routes)
    if (auto st = net.DeleteRoute(r); !st)
      logger::Printf("Warning: failed to remove exclusion route: %v", st.error());
}

// Moves each other default route below metric 100 up to 100, so the tunnel's metric-0 default
// wins. For a default via one link at metric 20, a copy at 100 is added, the metric-20 route is
// deleted, and the original is recorded. If that delete fails, the copy is removed again.
common::Result<std::vector<NetRoute>> adjustOtherDefaultRoutesMetric(platform::NetConfig& net,
                                                                     NetFamily family,
                                                                     uint32_t tunIndex) {
  auto routes = net.Routes(family);
  if (!routes) return common::Fail(routes.error());
  std::vector<NetRoute> raised;
  for (const NetRoute& r : *routes) {
    if (r.ifindex == tunIndex || !isDefault(r) || r.metric >= 100) continue;
    // The metric is part of a route's identity here: add the raised copy, then drop the old.
    NetRoute higher = r;
    higher.metric = 100;
    common::Status st = net.AddRoute(higher);
    if (st) {
      st = net.DeleteRoute(r);
      if (!st) (void)net.DeleteRoute(higher);
    }
    if (!st) {
      logger::Printf("Failed to update route metric on interface %d: %v", r.ifindex, st.error());
      continue;
    }
    raised.push_back(r);
  }
  return raised;
}

void restoreOtherDefaultRoutesMetric(platform::NetConfig& net,
                                     const std::vector<NetRoute>& raised) {
  if (raised.empty()) return;
  auto v4 = net.Routes(NetFamily::kIPv4);
  auto v6 = net.Routes(NetFamily::kIPv6);
  for (const NetRoute& orig : raised) {
    NetRoute higher = orig;
    higher.metric = 100;
    const auto& now = orig.destination.address.family == NetFamily::kIPv4 ? v4 : v6;
    // Only a route still as we left it is put back; one the system changed since stays.
    if (!now || std::find(now->begin(), now->end(), higher) == now->end()) continue;
    // The original is added back before the metric-100 copy is deleted, so a default route stays
    // present throughout; if the add fails, the copy is kept.
    if (auto st = net.AddRoute(orig); !st) {
      logger::Printf("Warning: failed to restore route metric on interface %d: %v", orig.ifindex,
                     st.error());
      continue;
    }
    (void)net.DeleteRoute(higher);
  }
}

// Deletes this configuration's addresses from interfaces that are down. The list from Addresses(0,
// family) is matched to each down link by ifindex, and any listing failure makes the function do
// nothing.
void cleanupAddressesOnDisconnectedInterfaces(platform::NetConfig& net, NetFamily family,
                                              const std::vector<NetPrefix>& addresses) {
  if (addresses.empty()) return;
  auto links = net.Links();
  if (!links) return;
  auto all = net.Addresses(0, family);
  if (!all) return;
  for (const platform::NetLink& l : *links) {
    if (l.up) continue;
    for (const auto& a : *all) {
      if (a.ifindex != l.ifindex) continue;
      if (std::find(addresses.begin(), addresses.end(), a.prefix) == addresses.end()) continue;
      logger::Printf("Cleaning up stale address %s from interface '%s'", a.prefix.String(), l.name);
      (void)net.DeleteAddress(l.ifindex, a.prefix);
    }
  }
}

// With no interface address of the family, it returns at once and leaves the link untouched. A
// later failure stops the remaining steps and returns the error together with the routes already
// recorded, so the caller can still undo them.
configureResult configureInterface(platform::NetConfig& net, NetFamily family,
                                   const conf::Config& conf, const Adapter& tun) {
  configureResult res;
  auto fail = [&res](common::Error e) {
    res.err = std::move(e);
    return res;
  };
  const std::vector<NetPrefix> addresses = familyAddresses(family, conf);
  if (addresses.empty()) return res;

  // A TUN device comes up down; routes cannot point at it before it is up.
  if (auto st = net.SetLinkUp(tun.ifindex); !st) return fail(st.error());

  tunnelRoutes routes = computeRoutes(family, conf, tun.ifindex);

  common::Status st = replaceAddresses(net, tun.ifindex, family, addresses);
  // On EEXIST, this configuration's addresses are cleared from down interfaces and the replacement
  // is tried once more.
  if (!st && st.error().Errno() == EEXIST) {
    cleanupAddressesOnDisconnectedInterfaces(net, family, addresses);
    st = replaceAddresses(net, tun.ifindex, family, addresses);
  }
  if (!st) return fail(st.error());

  const bool tableOff = conf.Interface.TableOff;
  // Exclusion routes go in before the tunnel routes, so the peer endpoints already have their path
  // around the tunnel when it takes the default route.
  if (routes.foundDefault && !tableOff)
    res.exclusionRoutes = addEndpointExclusionRoutes(net, family, conf, tun.ifindex);

  // With TableOff, no routes are touched and no metrics change; addresses, MTU and DNS are still
  // set.
  if (!tableOff) {
    if (auto rst = replaceRoutes(net, tun.ifindex, family, routes.routes); !rst) {
      // The exclusion routes are removed and cleared, so the result does not report routes that
      // are gone.
      removeEndpointExclusionRoutes(net, res.exclusionRoutes);
      res.exclusionRoutes.clear();
      return fail(rst.error());
    }
    if (routes.foundDefault) {
      auto raised = adjustOtherDefaultRoutesMetric(net, family, tun.ifindex);
      if (!raised)
        logger::Printf("Warning: failed to adjust other default routes metric: %v", raised.error());
      else
        res.raisedRoutes = std::move(*raised);
    }
  }

  auto link = net.Link(tun.ifindex);
  if (!link) return fail(link.error());
  // An MTU of 0 leaves the device's MTU as it is.
  if (conf.Interface.MTU != 0)
    if (auto mst = net.SetMTU(tun.ifindex, conf.Interface.MTU); !mst) return fail(mst.error());
  // The tunnel's routes carry metric 0 themselves; where the system adds the link's own metric
  // (Windows), that goes to 0 too so that the tunnel's default route wins.
  if (routes.foundDefault)
    if (auto mst = net.SetInterfaceMetric(tun.ifindex, family, 0); !mst) return fail(mst.error());
  if (family == NetFamily::kIPv6)
    if (auto ast = net.DisableIPv6Autoconf(*link); !ast) return fail(ast.error());

  if (!conf.Interface.DNS.empty()) {
    std::vector<NetAddress> servers;
    // Only servers of this family are passed. When every server belongs to the other family,
    // SetDNS still runs, with an empty server list and the search domains.
    for (const conf::IPAddr& d : conf.Interface.DNS)
      if (familyOf(d) == family) servers.push_back(toAddress(d));
    if (auto dst = net.SetDNS(*link, family, servers, conf.Interface.DNSSearch); !dst)
      return fail(dst.error());
  }
  return res;
}

// ---- the watcher ----

interfaceWatcher::interfaceWatcher(std::shared_ptr<platform::NetConfig> net)
    : net_(std::move(net)) {}

interfaceWatcher::~interfaceWatcher() {
  Destroy();
}

common::Result<std::unique_ptr<interfaceWatcher>> interfaceWatcher::watchInterface(
    std::shared_ptr<platform::NetConfig> net) {
  if (!net) return common::Fail("no network configuration facility");
  // The TUN device exists with its IP stacks before Configure, so there is no arrival to wait
  // for: Configure sets every family up itself.
  return std::unique_ptr<interfaceWatcher>(new interfaceWatcher(std::move(net)));
}

// Holds at most two errors not yet taken by NextError; later ones are dropped. The notify comes
// after the lock is released.
void interfaceWatcher::sendError(uint32_t code, common::Error err) {
  {
    std::lock_guard lk(errMu_);
    if (errors_.size() >= 2) return;  // the first error already ends the run
    errors_.push_back({code, std::move(err)});
  }
  errCv_.notify_all();
}

std::optional<interfaceWatcherError> interfaceWatcher::NextError(
    std::chrono::milliseconds timeout) {
  std::unique_lock lk(errMu_);
  if (!errCv_.wait_for(lk, timeout, [this] { return !errors_.empty(); })) return std::nullopt;
  interfaceWatcherError e = std::move(errors_.front());
  errors_.pop_front();
  return e;
}

// Runs under setupMutex, which Configure holds. With a binder, a new monitor is started and told
// whether the peers take this family's default route; if it cannot start, the error is sent and
// the family is left unconfigured. Reported routes are kept even on failure, for Destroy.
void interfaceWatcher::setup(NetFamily family) {
  auto& slot = family == NetFamily::kIPv4 ? changeCallbacks4 : changeCallbacks6;
  slot.reset();
  if (binder) {
    auto m = monitorDefaultRoutes(net_, family, binder, hasDefaultRoute(family, conf->Peers), *tun);
    if (!m) {
      sendError(kErrorBindSocketsToDefaultRoutes, m.error());
      return;
    }
    slot = std::move(*m);
  }
  logger::Printf("Setting device %s addresses", familyName(family));
  configureResult r = configureInterface(*net_, family, *conf, *tun);
  exclusionRoutes.insert(exclusionRoutes.end(), r.exclusionRoutes.begin(), r.exclusionRoutes.end());
  raisedRoutes.insert(raisedRoutes.end(), r.raisedRoutes.begin(), r.raisedRoutes.end());
  if (r.err) sendError(kErrorSetNetConfig, *r.err);
}

void interfaceWatcher::Configure(Binder b, conf::Config c, Adapter t) {
  std::lock_guard lk(setupMutex);
  binder = std::move(b);
  conf = std::move(c);
  tun = std::move(t);
  bool v4 = false, v6 = false;
  for (const conf::IPCidr& a : conf->Interface.Addresses)
    (familyOf(a.IP) == NetFamily::kIPv4 ? v4 : v6) = true;
  if (v4) setup(NetFamily::kIPv4);
  if (v6) setup(NetFamily::kIPv6);
  // A configuration without IPv6 whose tunnel takes the IPv4 default route (whole, halved or
  // split): IPv6 would leave around the tunnel, so it is refused while the tunnel is up.
  if (v4 && !v6 && !conf->Interface.TableOff) {
    std::vector<platform::NetPrefix> dests;
    for (const platform::NetRoute& r : computeRoutes(NetFamily::kIPv4, *conf, tun->ifindex).routes)
      dests.push_back(r.destination);
    // blockedIPv6 is set only when the block succeeded, so Destroy lifts only a block that was
    // made.
    if (platform::CoversHalfTheSpace(dests)) {
      logger::Printf("Blocking IPv6 outside the tunnel");
      if (auto st = net_->BlockFamily(NetFamily::kIPv6); !st)
        sendError(kErrorSetNetConfig, st.error());
      else
        blockedIPv6 = true;
    }
  }
}

// Monitors are taken out under the lock and stopped outside it. Then, under the lock again, the
// IPv6 block is lifted, the exclusion routes are removed and the raised metrics are restored.
// Finally both families are flushed from the adapter and its DNS is cleared.
void interfaceWatcher::Destroy() {
  std::unique_ptr<defaultRouteMonitor> m4, m6;
  {
    std::lock_guard lk(setupMutex);
    m4 = std::move(changeCallbacks4);
    m6 = std::move(changeCallbacks6);
  }
  // Stopping a monitor waits for its threads; it must not happen under setupMutex.
  m4.reset();
  m6.reset();
  std::lock_guard lk(setupMutex);
  if (blockedIPv6) {
    if (auto st = net_->UnblockFamily(NetFamily::kIPv6); !st)
      logger::Printf("Warning: failed to lift the IPv6 block: %v", st.error());
    blockedIPv6 = false;
  }
  removeEndpointExclusionRoutes(*net_, exclusionRoutes);
  exclusionRoutes.clear();
  restoreOtherDefaultRoutesMetric(*net_, raisedRoutes);
  raisedRoutes.clear();
  if (tun) {
    for (NetFamily f : {NetFamily::kIPv4, NetFamily::kIPv6}) flushAdapter(*net_, *tun, f);
    platform::NetLink link;
    link.ifindex = tun->ifindex;
    link.name = tun->name;
    if (auto st = net_->ClearDNS(link); !st)
      logger::Printf("Warning: failed to clear DNS of %s: %v", tun->name, st.error());
    tun.reset();
  }
}

}  // namespace tunnelservice

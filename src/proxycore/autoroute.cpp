/*
 * Steers traffic into a TUN interface while keeping chosen hosts on the physical path. Start
 * records the IPv4 physical gateway, adds exclusion routes through it, then adds the TUN routes
 * and, through takeNames, may block IPv6 and point DNS at the resolver. Network changes then reach
 * onChange through a debouncer. onChange and KeepPhysical rebuild the exclusions under mu_, and
 * the destructor undoes each change that was recorded. onPhysical_ is always called outside the
 * lock.
 */
#include "proxycore/engine_autoroute.h"

#include <cstring>

#include "common/format.h"
#include "tunnelservice/ifconfig.h"
#include "tunnelservice/netmon.h"

namespace proxycore {

using platform::NetFamily;

// Copies 16 address bytes for IPv6 and 4 for IPv4. The prefix length is taken unchanged.
platform::NetPrefix engineToPrefix(const CIDR& c) {
  platform::NetPrefix p;
  p.address.family = c.ip.v6 ? NetFamily::kIPv6 : NetFamily::kIPv4;
  std::memcpy(p.address.bytes.data(), c.ip.bytes.data(), c.ip.v6 ? 16 : 4);
  p.length = c.bits;
  return p;
}

// Configured route addresses replace the defaults, and IPv6 ones are dropped when ipv6 is false.
// Otherwise each family gets two /1 halves, which together span its whole space and are longer
// than a /0 default route.
std::vector<CIDR> engineTunRoutes(const TunConfig& tun, bool ipv6) {
  std::vector<CIDR> out;
  if (!tun.routeAddress.empty()) {
    for (const auto& c : tun.routeAddress)
      if (!c.ip.v6 || ipv6) out.push_back(c);
    return out;
  }
  out.push_back(*CIDR::Parse("0.0.0.0/1"));
  out.push_back(*CIDR::Parse("128.0.0.0/1"));
  if (ipv6) {
    out.push_back(*CIDR::Parse("::/1"));
    out.push_back(*CIDR::Parse("8000::/1"));
  }
  return out;
}

common::Result<std::unique_ptr<engineAutoRoute>> engineAutoRoute::Start(
    std::shared_ptr<platform::NetConfig> net, uint32_t tunIndex, const TunConfig& tun, bool ipv6,
    std::vector<IP> keepPhysical, std::function<void(const std::string&)> onPhysical, LogSink log,
    std::optional<IP> resolver) {
  std::unique_ptr<engineAutoRoute> ar(new engineAutoRoute());
  ar->net_ = std::move(net);
  ar->tunIndex_ = tunIndex;
  ar->tun_ = tun;
  ar->log_ = std::move(log);
  ar->onPhysical_ = std::move(onPhysical);
  ar->keep_ = std::move(keepPhysical);

  {
    std::lock_guard lk(ar->mu_);
    // The physical path first, so that nothing meant for it ever enters the TUN.
    if (auto gw = tunnelservice::getPhysicalGateway(*ar->net_, NetFamily::kIPv4, tunIndex)) {
      ar->physIndex_ = gw->ifindex;
      ar->physGateway_ = gw->gateway;
      if (auto link = ar->net_->Link(gw->ifindex)) ar->physName_ = link->name;
    } else {
      // With no gateway, physIndex_ stays 0, so addExclusions adds nothing and onPhysical_
      // receives an empty name.
      ar->log_(LogLevel::Warning, common::Sprintf("auto-route: %v", gw.error()));
    }
    if (tun.autoRoute) ar->addExclusions();
  }
  if (ar->onPhysical_) ar->onPhysical_(ar->physName_);

  if (tun.autoRoute) {
    for (const auto& c : engineTunRoutes(tun, ipv6)) {
      platform::NetRoute r;
      r.destination = engineToPrefix(c);
      r.destination.address.family = c.ip.v6 ? NetFamily::kIPv6 : NetFamily::kIPv4;
      r.gateway.family = r.destination.address.family;
      r.ifindex = tunIndex;
      // A failure returns with ar destroyed, and its destructor deletes the routes already pushed
      // to tunRoutes_. The route that failed is not in that list.
      if (auto st = ar->net_->AddRoute(r); !st)
        return common::Fail(common::Errorf("auto-route: add %s: %w", c.String(), st.error()));
      ar->tunRoutes_.push_back(r);
    }
    if (auto st = ar->takeNames(ipv6, resolver); !st) return common::Fail(st.error());
  }

  // Both callbacks hold a raw pointer to this object. The destructor therefore resets sub_ first
  // and debouncer_ second, before it touches any other state.
  ar->debouncer_ =
      std::make_unique<tunnelservice::changeDebouncer>([p = ar.get()] { p->onChange(); });
  auto sub =
      ar->net_->Subscribe([p = ar.get()](const platform::NetChange&) { p->debouncer_->Notify(); });
  // Without a monitor the routes stay as set up. A later change of physical interface is simply
  // not followed.
  if (!sub) {
    ar->log_(LogLevel::Warning,
             common::Sprintf("auto-detect-interface: no route monitor: %v", sub.error()));
  } else {
    ar->sub_ = std::move(*sub);
  }
  return ar;
}

common::Status engineAutoRoute::takeNames(bool ipv6, const std::optional<IP>& resolver) {
  // A run that died (a crash) left its IPv6 block or the resolver file it wrote: put them back
  // before anything of this run is set.
  if (auto st = net_->RecoverNetwork(); !st)
    log_(LogLevel::Warning,
         common::Sprintf("auto-route: undo what an earlier run left: %v", st.error()));
  std::vector<platform::NetPrefix> v4;
  for (const auto& r : tunRoutes_)
    if (r.destination.address.family == NetFamily::kIPv4) v4.push_back(r.destination);
  // When the IPv4 TUN routes do not satisfy CoversHalfTheSpace, neither IPv6 nor DNS is touched.
  if (!platform::CoversHalfTheSpace(v4)) return common::Ok();

  if (!ipv6) {
    // The TUN carries no IPv6: what the physical link would send of it would leave beside the
    // tunnel. Marked before the call, as the DNS below: a block that failed half way is lifted
    // too (lifting removes only our own tagged routes, so it is safe when nothing was added).
    blockedIPv6_ = true;
    if (auto st = net_->BlockFamily(NetFamily::kIPv6); !st)
      return common::Fail(common::Errorf("auto-route: block IPv6: %w", st.error()));
    log_(LogLevel::Info, "auto-route: IPv6 blocked outside the TUN");
  }

  if (!resolver) {
    log_(LogLevel::Warning,
         "auto-route: the core answers no DNS in the TUN (dns disabled or no dns-hijack on port "
         "53); names go to the system's resolvers");
    return common::Ok();
  }
  auto link = net_->Link(tunIndex_);
  if (!link) return common::Fail(common::Errorf("auto-route: DNS: %w", link.error()));
  // This prefix only converts the resolver IP into a NetAddress for SetDNS, which is called for
  // the IPv4 family.
  CIDR c;
  c.ip = *resolver;
  c.bits = 32;
  // Marked as set before the call: a half-applied setting is undone too.
  dnsLink_ = *link;
  if (auto st = net_->SetDNS(*link, NetFamily::kIPv4, {engineToPrefix(c).address}, {}); !st)
    return common::Fail(common::Errorf("auto-route: DNS %s: %w", resolver->String(), st.error()));
  log_(LogLevel::Info,
       common::Sprintf("auto-route: the system's names go to %s in the TUN", resolver->String()));
  return common::Ok();
}

// Teardown runs in this order: notifications off, then DNS, the IPv6 block, TUN routes and
// exclusions. Each flag is cleared after its undo, and a failure is only logged.
engineAutoRoute::~engineAutoRoute() {
  sub_.reset();  // no more notifications
  debouncer_.reset();
  std::lock_guard lk(mu_);
  if (dnsLink_) {
    if (auto st = net_->ClearDNS(*dnsLink_); !st)
      log_(LogLevel::Warning, common::Sprintf("auto-route: put DNS back: %v", st.error()));
    dnsLink_.reset();
  }
  if (blockedIPv6_) {
    if (auto st = net_->UnblockFamily(NetFamily::kIPv6); !st)
      log_(LogLevel::Warning, common::Sprintf("auto-route: lift the IPv6 block: %v", st.error()));
    blockedIPv6_ = false;
  }
  // Errors from deleting routes are ignored.
  for (const auto& r : tunRoutes_) (void)net_->DeleteRoute(r);
  tunRoutes_.clear();
  removeExclusions();
}

void engineAutoRoute::addExclusions() {
  // No known physical interface means no exclusions at all.
  if (physIndex_ == 0) return;
  auto add = [&](const CIDR& c) {
    if (c.ip.v6) return;  // the physical route is looked up for IPv4 only
    platform::NetRoute r;
    r.destination = engineToPrefix(c);
    r.gateway = physGateway_;
    r.gateway.family = NetFamily::kIPv4;
    r.ifindex = physIndex_;
    // A route that fails is logged and left unrecorded, so removeExclusions never tries to delete
    // it.
    if (auto st = net_->AddRoute(r); !st) {
      log_(LogLevel::Warning,
           common::Sprintf("auto-route: keep %s on the physical path: %v", c.String(), st.error()));
      return;
    }
    exclusions_.push_back(r);
  };
  for (const auto& c : tun_.routeExcludeAddress) add(c);
  for (const auto& ip : keep_) {
    CIDR c;
    c.ip = ip;
    // Each kept host becomes a single-address prefix. IPv6 hosts are then skipped inside add.
    c.bits = ip.v6 ? 128 : 32;
    add(c);
  }
}

void engineAutoRoute::removeExclusions() {
  for (const auto& r : exclusions_) (void)net_->DeleteRoute(r);
  exclusions_.clear();
}

void engineAutoRoute::KeepPhysical(std::vector<IP> hosts) {
  std::lock_guard lk(mu_);
  // An unchanged list does nothing. A changed list is stored, but routes are rebuilt only when
  // autoRoute is on.
  if (hosts == keep_) return;
  keep_ = std::move(hosts);
  if (!tun_.autoRoute) return;
  removeExclusions();
  addExclusions();
}

std::string engineAutoRoute::PhysicalInterface() const {
  std::lock_guard lk(mu_);
  return physName_;
}

void engineAutoRoute::onChange() {
  std::string name;
  {
    std::lock_guard lk(mu_);
    auto gw = tunnelservice::getPhysicalGateway(*net_, NetFamily::kIPv4, tunIndex_);
    // A failed lookup counts as interface 0 with an empty gateway. A lost gateway is therefore a
    // change, and it removes the exclusions.
    uint32_t index = gw ? gw->ifindex : 0;
    platform::NetAddress gateway = gw ? gw->gateway : platform::NetAddress{};
    // When neither the interface nor the gateway has changed, the call returns without logging or
    // calling onPhysical_.
    if (index == physIndex_ && gateway == physGateway_) return;
    physIndex_ = index;
    physGateway_ = gateway;
    physName_.clear();
    if (index)
      if (auto link = net_->Link(index)) physName_ = link->name;
    log_(LogLevel::Info, common::Sprintf("physical interface now %q", physName_));
    if (tun_.autoRoute) {
      removeExclusions();
      addExclusions();
    }
    // The name is copied under the lock so that the callback below can run without holding mu_.
    name = physName_;
  }
  if (onPhysical_) onPhysical_(name);
}

}  // namespace proxycore

// The tunnel's network configuration on Windows, through the IP Helper functions: links from the
// interface table, addresses and routes from their tables, MTU and IPv6 settings on the IP
// interface rows, DNS per interface, and change notifications for routes and interfaces. Every
// system call goes through the function table of netconfig_iphlp.h.
//
// Windows knows a route by destination, interface and next hop; the metric is a setting of the
// route, not part of its name. The portable code treats the metric as part of a route's identity
// (it raises another interface's default route by adding the higher copy, then deleting the
// old). So here AddRoute of a route that exists with another metric moves it to the new metric,
// and DeleteRoute of a route whose metric no longer matches deletes nothing: that route was moved
// by a later AddRoute and is gone as described.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

// The socket headers (in netconfig_iphlp.h) must come ahead of windows.h (in wide.h).
// clang-format off
#include "platform/windows/netconfig_iphlp.h"
#include "platform/windows/common/wide.h"
// clang-format on

namespace platform {

namespace win {
namespace {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;

// The errno the portable code tests for an IP Helper result; `notFound` is what "no such
// object" means for the operation (ESRCH for a route, EADDRNOTAVAIL for an address, ENODEV for
// an interface).
int errnoOf(DWORD code, int notFound) {
  switch (code) {
    case ERROR_OBJECT_ALREADY_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
      return notFound;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_PROC_NOT_FOUND:
      return ENOSYS;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    default:
      return ErrnoFromWin32(code);
  }
}

// "<op> <what>: <system text> (error <code>)": the code stays in the text, since the system's
// text alone does not always tell two causes apart.
Error ipError(DWORD code, const std::string& op, const std::string& what, int notFound) {
  std::string text = op;
  if (!what.empty()) text += " " + what;
  std::string msg = SystemMessage(code);
  text += ": " + (msg.empty() ? std::string("system error") : msg) + " (error " +
          std::to_string(code) + ")";
  return Error::WithPayload(std::move(text), common::SysErrno{errnoOf(code, notFound)});
}

Error missing(const std::string& op, const char* function) {
  return Error::WithPayload(op + ": " + function + " is not available on this system",
                            common::SysErrno{ENOSYS});
}

ADDRESS_FAMILY afOf(NetFamily f) {
  return f == NetFamily::kIPv4 ? AF_INET : AF_INET6;
}

const char* familyName(NetFamily f) {
  return f == NetFamily::kIPv4 ? "IPv4" : "IPv6";
}

SOCKADDR_INET toSockaddr(const NetAddress& a) {
  SOCKADDR_INET s;
  std::memset(&s, 0, sizeof s);
  if (a.family == NetFamily::kIPv4) {
    s.Ipv4.sin_family = AF_INET;
    std::memcpy(&s.Ipv4.sin_addr, a.bytes.data(), 4);
  } else {
    s.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&s.Ipv6.sin6_addr, a.bytes.data(), 16);
  }
  return s;
}

NetAddress fromSockaddr(const SOCKADDR_INET& s) {
  NetAddress a;
  if (s.si_family == AF_INET) {
    a.family = NetFamily::kIPv4;
    std::memcpy(a.bytes.data(), &s.Ipv4.sin_addr, 4);
  } else {
    a.family = NetFamily::kIPv6;
    std::memcpy(a.bytes.data(), &s.Ipv6.sin6_addr, 16);
  }
  return a;
}

// A table the system allocated, freed through the same function table.
template <class T>
class mibTable {
 public:
  explicit mibTable(const IpHelperApi& api) : api_(api) {}
  ~mibTable() {
    if (t_) api_.FreeMibTable(t_);
  }
  mibTable(const mibTable&) = delete;
  mibTable& operator=(const mibTable&) = delete;
  T** out() { return &t_; }
  T* operator->() const { return t_; }

 private:
  const IpHelperApi& api_;
  T* t_ = nullptr;
};

// What InitializeIpForwardEntry gives (Wine lacks the function): infinite lifetimes, the four
// flags set, the rest zero; the caller sets metric and protocol.
MIB_IPFORWARD_ROW2 routeRow(const NetRoute& r) {
  MIB_IPFORWARD_ROW2 row;
  std::memset(&row, 0, sizeof row);
  row.ValidLifetime = 0xffffffff;
  row.PreferredLifetime = 0xffffffff;
  row.Loopback = TRUE;
  row.AutoconfigureAddress = TRUE;
  row.Publish = TRUE;
  row.Immortal = TRUE;
  row.InterfaceIndex = r.ifindex;
  row.DestinationPrefix.Prefix = toSockaddr(r.destination.address);
  row.DestinationPrefix.PrefixLength = r.destination.length;
  NetAddress gw = r.gateway;
  gw.family = r.destination.address.family;
  row.NextHop = toSockaddr(gw);
  row.Metric = r.metric;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(r.origin ? r.origin : MIB_IPPROTO_NETMGMT);
  return row;
}

std::string routeText(const NetRoute& r) {
  std::string s = r.destination.String();
  if (!r.gateway.IsZero()) s += " via " + r.gateway.String();
  return s + " on interface " + std::to_string(r.ifindex);
}

// The block of a family: its two halves on the loopback pseudo-interface, where nothing leaves
// the machine. Halves rather than a default route: a longer prefix wins over every default
// route whatever the interface metrics, and no other software puts such routes on loopback, so
// that combination is the tag that UnblockFamily (in this run or a later one) removes.
NetRoute blockHalf(NetFamily family, uint32_t loopback, bool upper) {
  NetRoute r;
  r.destination.address.family = family;
  r.destination.address.bytes[0] = upper ? 0x80 : 0;
  r.destination.length = 1;
  r.gateway.family = family;
  r.ifindex = loopback;
  r.unreachable = true;
  return r;
}

bool isBlockHalf(const MIB_IPFORWARD_ROW2& row) {
  if (row.DestinationPrefix.PrefixLength != 1) return false;
  NetAddress d = fromSockaddr(row.DestinationPrefix.Prefix);
  NetAddress g = fromSockaddr(row.NextHop);
  d.bytes[0] &= 0x7f;
  return d.IsZero() && g.IsZero();
}

// Change notifications reach the subscriber on a thread of this subscription's own, so that
// the system's notification threads never wait for the subscriber, and the subscriber may call
// back into the NetConfig (cancelling a registration from its own callback would hang).
class ipSubscription : public NetSubscription {
 public:
  ipSubscription(const IpHelperApi& api, std::function<void(const NetChange&)> onChange)
      : api_(api), onChange_(std::move(onChange)) {
    worker_ = std::thread([this] { run(); });
  }

  ~ipSubscription() override {
    // No more notifications first (cancelling waits for callbacks in progress), then the
    // delivery thread.
    if (routes_) api_.CancelMibChangeNotify2(routes_);
    if (links_) api_.CancelMibChangeNotify2(links_);
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  Status Register() {
    DWORD rc = api_.NotifyRouteChange2(AF_UNSPEC, &ipSubscription::onRoute, this, FALSE, &routes_);
    if (rc != NO_ERROR) {
      routes_ = nullptr;
      return Fail(ipError(rc, "watch routes", "", ENOENT));
    }
    rc =
        api_.NotifyIpInterfaceChange(AF_UNSPEC, &ipSubscription::onInterface, this, FALSE, &links_);
    if (rc != NO_ERROR) {
      links_ = nullptr;
      return Fail(ipError(rc, "watch interfaces", "", ENOENT));
    }
    return {};
  }

 private:
  static void WINAPI onRoute(void* ctx, MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE type) {
    if (!row || type == MibInitialNotification) return;
    NetChange c;
    c.kind = NetChange::kRoute;
    c.family =
        row->DestinationPrefix.Prefix.si_family == AF_INET6 ? NetFamily::kIPv6 : NetFamily::kIPv4;
    c.prefixLength = row->DestinationPrefix.PrefixLength;
    c.ifindex = row->InterfaceIndex;
    static_cast<ipSubscription*>(ctx)->post(c);
  }

  // Only parameter changes: an interface that comes or goes also adds or removes routes.
  static void WINAPI onInterface(void* ctx, MIB_IPINTERFACE_ROW* row, MIB_NOTIFICATION_TYPE type) {
    if (!row || type != MibParameterNotification) return;
    NetChange c;
    c.kind = NetChange::kLink;
    c.family = row->Family == AF_INET6 ? NetFamily::kIPv6 : NetFamily::kIPv4;
    c.ifindex = row->InterfaceIndex;
    static_cast<ipSubscription*>(ctx)->post(c);
  }

  void post(const NetChange& c) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      queue_.push_back(c);
    }
    cv_.notify_all();
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      NetChange c = queue_.front();
      queue_.pop_front();
      lk.unlock();
      onChange_(c);
      lk.lock();
    }
  }

  const IpHelperApi& api_;
  std::function<void(const NetChange&)> onChange_;
  HANDLE routes_ = nullptr;
  HANDLE links_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<NetChange> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

class ipHelperNetConfig : public NetConfig {
 public:
  explicit ipHelperNetConfig(const IpHelperApi& api) : api_(api) {}

  Result<std::vector<NetLink>> Links() override {
    if (!api_.GetIfTable2 || !api_.FreeMibTable) return Fail(missing("list links", "GetIfTable2"));
    mibTable<MIB_IF_TABLE2> t(api_);
    if (DWORD rc = api_.GetIfTable2(t.out()); rc != NO_ERROR)
      return Fail(ipError(rc, "list links", "", ENODEV));
    std::vector<NetLink> out;
    for (ULONG i = 0; i < t->NumEntries; i++) {
      const MIB_IF_ROW2& row = t->Table[i];
      // The filter drivers' stacked pseudo-interfaces repeat the real ones.
      if (row.InterfaceAndOperStatusFlags.FilterInterface) continue;
      out.push_back(toLink(row));
    }
    return out;
  }

  Result<NetLink> Link(uint32_t ifindex) override {
    auto row = ifRow(ifindex, "link");
    if (!row) return Fail(row.error());
    return toLink(*row);
  }

  Status SetLinkUp(uint32_t ifindex) override {
    auto row = ifRow(ifindex, "link up");
    if (!row) return Fail(row.error());
    if (row->AdminStatus == NET_IF_ADMIN_STATUS_UP) return {};
    if (!api_.SetIfEntry) return Fail(missing("link up", "SetIfEntry"));
    MIB_IFROW old;
    std::memset(&old, 0, sizeof old);
    old.dwIndex = ifindex;
    old.dwAdminStatus = MIB_IF_ADMIN_STATUS_UP;
    if (DWORD rc = api_.SetIfEntry(&old); rc != NO_ERROR)
      return Fail(ipError(rc, "link up", std::to_string(ifindex), ENODEV));
    return {};
  }

  // Each family the interface has gets the MTU; one without that family's stack is left out.
  Status SetMTU(uint32_t ifindex, uint32_t mtu) override {
    bool any = false;
    for (NetFamily f : {NetFamily::kIPv4, NetFamily::kIPv6}) {
      auto row = ipInterface(ifindex, f, "set MTU");
      if (!row) {
        if (row.error().Errno() == ENODEV) continue;
        return Fail(row.error());
      }
      row->NlMtu = mtu;
      if (auto st = writeIpInterface(*row, "set MTU"); !st) return st;
      any = true;
    }
    if (!any)
      return Fail(
          ipError(ERROR_NOT_FOUND, "set MTU", "interface " + std::to_string(ifindex), ENODEV));
    return {};
  }

  Status SetInterfaceMetric(uint32_t ifindex, NetFamily family, uint32_t metric) override {
    auto row = ipInterface(ifindex, family, "set interface metric");
    if (!row) return Fail(row.error());
    row->UseAutomaticMetric = FALSE;
    row->Metric = metric;
    return writeIpInterface(*row, "set interface metric");
  }

  Result<uint32_t> InterfaceMetric(const NetLink& link, NetFamily family) override {
    auto row = ipInterface(link.ifindex, family, "interface metric");
    if (!row) return Fail(row.error());
    return uint32_t(row->Metric);
  }

  bool HasFamily(const NetLink& link, NetFamily family) override {
    return bool(ipInterface(link.ifindex, family, "IP interface"));
  }

  Status DisableIPv6Autoconf(const NetLink& link) override {
    auto row = ipInterface(link.ifindex, NetFamily::kIPv6, "IPv6 settings");
    if (!row) return Fail(row.error());
    row->RouterDiscoveryBehavior = RouterDiscoveryDisabled;
    row->DadTransmits = 0;
    return writeIpInterface(*row, "IPv6 settings");
  }

  Result<std::vector<NetInterfaceAddress>> Addresses(uint32_t ifindex, NetFamily family) override {
    if (!api_.GetUnicastIpAddressTable || !api_.FreeMibTable)
      return Fail(missing("list addresses", "GetUnicastIpAddressTable"));
    mibTable<MIB_UNICASTIPADDRESS_TABLE> t(api_);
    if (DWORD rc = api_.GetUnicastIpAddressTable(afOf(family), t.out()); rc != NO_ERROR)
      return Fail(ipError(rc, "list addresses", familyName(family), ENODEV));
    std::vector<NetInterfaceAddress> out;
    for (ULONG i = 0; i < t->NumEntries; i++) {
      const MIB_UNICASTIPADDRESS_ROW& row = t->Table[i];
      if (ifindex != 0 && row.InterfaceIndex != ifindex) continue;
      if (row.Address.si_family != afOf(family)) continue;
      NetInterfaceAddress a;
      a.ifindex = row.InterfaceIndex;
      a.prefix.address = fromSockaddr(row.Address);
      a.prefix.length = row.OnLinkPrefixLength;
      out.push_back(a);
    }
    return out;
  }

  Status AddAddress(uint32_t ifindex, const NetPrefix& prefix) override {
    if (!api_.CreateUnicastIpAddressEntry)
      return Fail(missing("add address", "CreateUnicastIpAddressEntry"));
    MIB_UNICASTIPADDRESS_ROW row = addressRow(ifindex, prefix);
    // Ours alone on the link: no duplicate detection to wait for.
    row.DadState = IpDadStatePreferred;
    if (DWORD rc = api_.CreateUnicastIpAddressEntry(&row); rc != NO_ERROR)
      return Fail(ipError(rc, "add address", prefix.String(), ENODEV));
    return {};
  }

  Status DeleteAddress(uint32_t ifindex, const NetPrefix& prefix) override {
    if (!api_.DeleteUnicastIpAddressEntry)
      return Fail(missing("delete address", "DeleteUnicastIpAddressEntry"));
    MIB_UNICASTIPADDRESS_ROW row = addressRow(ifindex, prefix);
    if (DWORD rc = api_.DeleteUnicastIpAddressEntry(&row); rc != NO_ERROR)
      return Fail(ipError(rc, "delete address", prefix.String(), EADDRNOTAVAIL));
    return {};
  }

  Result<std::vector<NetRoute>> Routes(NetFamily family) override {
    if (!api_.GetIpForwardTable2 || !api_.FreeMibTable)
      return Fail(missing("list routes", "GetIpForwardTable2"));
    mibTable<MIB_IPFORWARD_TABLE2> t(api_);
    if (DWORD rc = api_.GetIpForwardTable2(afOf(family), t.out()); rc != NO_ERROR)
      return Fail(ipError(rc, "list routes", familyName(family), ESRCH));
    std::vector<NetRoute> out;
    for (ULONG i = 0; i < t->NumEntries; i++) {
      const MIB_IPFORWARD_ROW2& row = t->Table[i];
      if (row.DestinationPrefix.Prefix.si_family != afOf(family)) continue;
      NetRoute r;
      r.destination.address = fromSockaddr(row.DestinationPrefix.Prefix);
      r.destination.length = row.DestinationPrefix.PrefixLength;
      r.gateway = fromSockaddr(row.NextHop);
      r.gateway.family = family;
      r.ifindex = row.InterfaceIndex;
      r.metric = row.Metric;
      // The routes the system keeps for its addresses (the subnet, the host, broadcast).
      r.automatic = row.Origin == NlroWellKnown || row.Protocol == MIB_IPPROTO_LOCAL;
      r.origin = row.Protocol < 256 ? uint8_t(row.Protocol) : 0;
      out.push_back(r);
    }
    return out;
  }

  Status AddRoute(const NetRoute& route) override {
    if (!api_.CreateIpForwardEntry2) return Fail(missing("add route", "CreateIpForwardEntry2"));
    MIB_IPFORWARD_ROW2 row = routeRow(route);
    DWORD rc = api_.CreateIpForwardEntry2(&row);
    if (rc == ERROR_OBJECT_ALREADY_EXISTS) {
      // The same destination, interface and next hop: with another metric it is moved there.
      MIB_IPFORWARD_ROW2 have = routeRow(route);
      if (api_.GetIpForwardEntry2 && api_.SetIpForwardEntry2 &&
          api_.GetIpForwardEntry2(&have) == NO_ERROR && have.Metric != route.metric) {
        have.Metric = route.metric;
        rc = api_.SetIpForwardEntry2(&have);
      }
    }
    if (rc != NO_ERROR) return Fail(ipError(rc, "add route", routeText(route), ENODEV));
    return {};
  }

  Status DeleteRoute(const NetRoute& route) override {
    if (!api_.DeleteIpForwardEntry2 || !api_.GetIpForwardEntry2)
      return Fail(missing("delete route", "DeleteIpForwardEntry2"));
    MIB_IPFORWARD_ROW2 row = routeRow(route);
    DWORD rc = api_.GetIpForwardEntry2(&row);
    if (rc == NO_ERROR && row.Metric != route.metric) return {};  // moved: see the top
    if (rc == NO_ERROR) rc = api_.DeleteIpForwardEntry2(&row);
    if (rc != NO_ERROR) return Fail(ipError(rc, "delete route", routeText(route), ESRCH));
    return {};
  }

  // Servers go to the family's stack; the search list is the interface's (kept with IPv4).
  //
  // Servers on the adapter are not enough to keep names inside the tunnel: the DNS client sends
  // a query to the servers of every adapter at once (smart multi-homed name resolution) and
  // takes the first answer, so the physical network's resolver still sees every name while the
  // tunnel carries the default route. A link whose routes cover at least half of a family
  // therefore also gets a policy rule for the namespace "." with its servers, which the client
  // follows before looking at any adapter's.
  Status SetDNS(const NetLink& link, NetFamily family, const std::vector<NetAddress>& servers,
                const std::vector<std::string>& domains) override {
    std::wstring list;
    std::vector<NetAddress> own;
    for (const NetAddress& a : servers) {
      if (a.family != family) continue;
      own.push_back(a);
      if (!list.empty()) list += L',';
      list += Widen(a.String());
    }
    std::wstring search;
    for (const std::string& d : domains) {
      if (!search.empty()) search += L',';
      search += Widen(d);
    }
    if (auto st = writeDNS(link.ifindex, family, kDnsSettingNameServer, list, "set DNS"); !st)
      return st;
    if (auto st =
            writeDNS(link.ifindex, NetFamily::kIPv4, kDnsSettingSearchList, search, "set DNS");
        !st)
      return st;

    std::lock_guard lk(dnsMu_);
    linkServers& entry = dnsServers_[link.ifindex];
    (family == NetFamily::kIPv4 ? entry.v4 : entry.v6) = std::move(own);
    std::vector<NetPrefix> routes[2];
    for (NetFamily f : {NetFamily::kIPv4, NetFamily::kIPv6}) {
      auto all = Routes(f);
      if (!all) continue;  // a system without the family
      for (const NetRoute& r : *all)
        if (r.ifindex == link.ifindex) routes[f == NetFamily::kIPv6].push_back(r.destination);
    }
    const std::wstring policy = NamePolicyServers(entry.v4, entry.v6, routes[0], routes[1]);
    if (policy.empty()) {
      if (policyLink_ != link.ifindex) return {};
      policyLink_ = 0;
      return removePolicy("set DNS");
    }
    if (!api_.WriteNamePolicy) return Fail(missing("set DNS", "the name resolution policy"));
    // Claimed first: ClearDNS takes back even a rule whose writing failed half way.
    policyLink_ = link.ifindex;
    if (DWORD rc = api_.WriteNamePolicy(policy.c_str()); rc != NO_ERROR)
      return Fail(ipError(rc, "set DNS", "name resolution policy", ENOENT));
    if (api_.ReloadDnsClient) api_.ReloadDnsClient();
    return {};
  }

  // The tunnel's adapter starts without DNS of its own, so "what was there" is nothing. Every
  // setting is cleared even when one fails (an adapter without IPv6 refuses that family's);
  // the first failure is reported.
  Status ClearDNS(const NetLink& link) override {
    Status first;
    auto keep = [&first](Status st) {
      if (!st && first) first = std::move(st);
    };
    for (NetFamily f : {NetFamily::kIPv4, NetFamily::kIPv6})
      keep(writeDNS(link.ifindex, f, kDnsSettingNameServer, L"", "clear DNS"));
    keep(writeDNS(link.ifindex, NetFamily::kIPv4, kDnsSettingSearchList, L"", "clear DNS"));
    std::lock_guard lk(dnsMu_);
    dnsServers_.erase(link.ifindex);
    if (policyLink_ == link.ifindex) {
      policyLink_ = 0;
      keep(removePolicy("clear DNS"));
    }
    return first;
  }

  // DNS on the adapter goes with it; what outlives a run is the policy rule and a block. A rule
  // this instance holds is its own, not a leftover.
  Status RecoverNetwork() override {
    Status first;
    {
      std::lock_guard lk(dnsMu_);
      if (policyLink_ == 0 && api_.WriteNamePolicy) first = removePolicy("recover DNS");
    }
    for (NetFamily f : {NetFamily::kIPv4, NetFamily::kIPv6}) {
      if (auto st = UnblockFamily(f); !st) {
        if (first) first = std::move(st);
        break;
      }
    }
    return first;
  }

  Status BlockFamily(NetFamily family) override {
    auto loopback = loopbacks();
    if (!loopback) return Fail(loopback.error());
    for (uint32_t index : *loopback) {
      if (!ipInterface(index, family, "block")) continue;  // a system without the family
      for (bool upper : {false, true}) {
        const NetRoute half = blockHalf(family, index, upper);
        if (auto st = AddRoute(half); !st && st.error().Errno() != EEXIST) {
          (void)UnblockFamily(family);
          return st;
        }
      }
      return {};
    }
    return {};
  }

  Status UnblockFamily(NetFamily family) override {
    auto loopback = loopbacks();
    if (!loopback) return Fail(loopback.error());
    if (loopback->empty()) return {};
    if (!api_.GetIpForwardTable2 || !api_.FreeMibTable)
      return Fail(missing("unblock", "GetIpForwardTable2"));
    std::vector<MIB_IPFORWARD_ROW2> ours;
    {
      mibTable<MIB_IPFORWARD_TABLE2> t(api_);
      if (DWORD rc = api_.GetIpForwardTable2(afOf(family), t.out()); rc != NO_ERROR)
        return Fail(ipError(rc, "unblock", familyName(family), ESRCH));
      for (ULONG i = 0; i < t->NumEntries; i++) {
        const MIB_IPFORWARD_ROW2& row = t->Table[i];
        if (std::find(loopback->begin(), loopback->end(), row.InterfaceIndex) != loopback->end() &&
            row.DestinationPrefix.Prefix.si_family == afOf(family) && isBlockHalf(row))
          ours.push_back(row);
      }
    }
    if (ours.empty()) return {};
    if (!api_.DeleteIpForwardEntry2) return Fail(missing("unblock", "DeleteIpForwardEntry2"));
    for (const MIB_IPFORWARD_ROW2& row : ours)
      if (DWORD rc = api_.DeleteIpForwardEntry2(&row); rc != NO_ERROR && rc != ERROR_NOT_FOUND)
        return Fail(ipError(rc, "unblock", familyName(family), ESRCH));
    return {};
  }

  Result<std::unique_ptr<NetSubscription>> Subscribe(
      std::function<void(const NetChange&)> onChange) override {
    if (!api_.NotifyRouteChange2 || !api_.NotifyIpInterfaceChange || !api_.CancelMibChangeNotify2)
      return Fail(missing("watch routes and links", "NotifyRouteChange2"));
    auto sub = std::make_unique<ipSubscription>(api_, std::move(onChange));
    if (auto st = sub->Register(); !st) return Fail(st.error());
    return std::unique_ptr<NetSubscription>(std::move(sub));
  }

 private:
  static NetLink toLink(const MIB_IF_ROW2& row) {
    NetLink l;
    l.ifindex = row.InterfaceIndex;
    l.name = Narrow(row.Alias);
    l.up = row.AdminStatus == NET_IF_ADMIN_STATUS_UP && row.OperStatus == IfOperStatusUp;
    l.mtu = row.Mtu;
    return l;
  }

  Result<MIB_IF_ROW2> ifRow(uint32_t ifindex, const char* op) {
    if (!api_.GetIfEntry2) return Fail(missing(op, "GetIfEntry2"));
    MIB_IF_ROW2 row;
    std::memset(&row, 0, sizeof row);
    row.InterfaceIndex = ifindex;
    if (DWORD rc = api_.GetIfEntry2(&row); rc != NO_ERROR)
      return Fail(ipError(rc, op, "interface " + std::to_string(ifindex), ENODEV));
    return row;
  }

  // The interface's IP row of the family; ENODEV when it has no such stack.
  Result<MIB_IPINTERFACE_ROW> ipInterface(uint32_t ifindex, NetFamily family, const char* op) {
    if (!api_.GetIpInterfaceEntry) return Fail(missing(op, "GetIpInterfaceEntry"));
    MIB_IPINTERFACE_ROW row;
    std::memset(&row, 0, sizeof row);
    row.Family = afOf(family);
    row.InterfaceIndex = ifindex;
    if (DWORD rc = api_.GetIpInterfaceEntry(&row); rc != NO_ERROR)
      return Fail(ipError(
          rc, op, std::string(familyName(family)) + " of interface " + std::to_string(ifindex),
          ENODEV));
    return row;
  }

  Status writeIpInterface(MIB_IPINTERFACE_ROW row, const char* op) {
    if (!api_.SetIpInterfaceEntry) return Fail(missing(op, "SetIpInterfaceEntry"));
    // The system refuses an IPv4 row that carries the site prefix length it reported.
    if (row.Family == AF_INET) row.SitePrefixLength = 0;
    if (DWORD rc = api_.SetIpInterfaceEntry(&row); rc != NO_ERROR)
      return Fail(ipError(rc, op, "interface " + std::to_string(row.InterfaceIndex), ENODEV));
    return {};
  }

  static MIB_UNICASTIPADDRESS_ROW addressRow(uint32_t ifindex, const NetPrefix& prefix) {
    // As InitializeUnicastIpAddressEntry leaves it, with our values filled in.
    MIB_UNICASTIPADDRESS_ROW row;
    std::memset(&row, 0, sizeof row);
    row.PrefixOrigin = IpPrefixOriginManual;
    row.SuffixOrigin = IpSuffixOriginManual;
    row.ValidLifetime = 0xffffffff;
    row.PreferredLifetime = 0xffffffff;
    row.InterfaceIndex = ifindex;
    row.Address = toSockaddr(prefix.address);
    row.OnLinkPrefixLength = prefix.length;
    return row;
  }

  Result<GUID> interfaceGuid(uint32_t ifindex, const char* op) {
    if (!api_.ConvertInterfaceIndexToLuid || !api_.ConvertInterfaceLuidToGuid)
      return Fail(missing(op, "ConvertInterfaceLuidToGuid"));
    NET_LUID luid{};
    GUID guid{};
    DWORD rc = api_.ConvertInterfaceIndexToLuid(ifindex, &luid);
    if (rc == NO_ERROR) rc = api_.ConvertInterfaceLuidToGuid(&luid, &guid);
    if (rc != NO_ERROR)
      return Fail(ipError(rc, op, "interface " + std::to_string(ifindex), ENODEV));
    return guid;
  }

  // One DNS setting (servers of a family, or the search list) through SetInterfaceDnsSettings
  // where the system has it, else through the interface's values in the registry.
  Status writeDNS(uint32_t ifindex, NetFamily family, ULONG64 what, const std::wstring& value,
                  const char* op) {
    auto guid = interfaceGuid(ifindex, op);
    if (!guid) return Fail(guid.error());
    DWORD rc;
    if (api_.SetInterfaceDnsSettings) {
      std::wstring v = value;
      DnsInterfaceSettings s;
      std::memset(&s, 0, sizeof s);
      s.Version = kDnsInterfaceSettingsVersion1;
      s.Flags = what | (family == NetFamily::kIPv6 ? kDnsSettingIPv6 : 0);
      (what == kDnsSettingNameServer ? s.NameServer : s.SearchList) = v.data();
      rc = api_.SetInterfaceDnsSettings(*guid, &s);
    } else if (api_.WriteInterfaceDnsValue) {
      rc = api_.WriteInterfaceDnsValue(
          afOf(family), *guid, what == kDnsSettingNameServer ? L"NameServer" : L"SearchList",
          value.c_str());
    } else {
      return Fail(missing(op, "SetInterfaceDnsSettings"));
    }
    if (rc != NO_ERROR)
      return Fail(ipError(
          rc, op, std::string(familyName(family)) + " of interface " + std::to_string(ifindex),
          ENODEV));
    return {};
  }

  // Takes our policy rule away (nothing there is fine) and tells the DNS client.
  Status removePolicy(const char* op) {
    if (!api_.WriteNamePolicy) return Fail(missing(op, "the name resolution policy"));
    DWORD rc = api_.WriteNamePolicy(L"");
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != NO_ERROR) return Fail(ipError(rc, op, "name resolution policy", ENOENT));
    if (api_.ReloadDnsClient) api_.ReloadDnsClient();
    return {};
  }

  Result<std::vector<uint32_t>> loopbacks() {
    if (!api_.GetIfTable2 || !api_.FreeMibTable) return Fail(missing("block", "GetIfTable2"));
    mibTable<MIB_IF_TABLE2> t(api_);
    if (DWORD rc = api_.GetIfTable2(t.out()); rc != NO_ERROR)
      return Fail(ipError(rc, "block", "list links", ENODEV));
    std::vector<uint32_t> out;
    for (ULONG i = 0; i < t->NumEntries; i++)
      if (t->Table[i].Type == IF_TYPE_SOFTWARE_LOOPBACK) out.push_back(t->Table[i].InterfaceIndex);
    return out;
  }

  const IpHelperApi& api_;

  // The servers SetDNS gave each link, per family (the policy rule takes both), and the link
  // the rule is for (0: this instance has set none).
  struct linkServers {
    std::vector<NetAddress> v4, v6;
  };
  std::mutex dnsMu_;
  std::map<uint32_t, linkServers> dnsServers_;
  uint32_t policyLink_ = 0;
};

}  // namespace

std::wstring NamePolicyServers(const std::vector<NetAddress>& servers4,
                               const std::vector<NetAddress>& servers6,
                               const std::vector<NetPrefix>& linkRoutes4,
                               const std::vector<NetPrefix>& linkRoutes6) {
  if (servers4.empty() && servers6.empty()) return {};
  if (!CoversHalfTheSpace(linkRoutes4) && !CoversHalfTheSpace(linkRoutes6)) return {};
  std::wstring out;
  for (const auto* list : {&servers4, &servers6})
    for (const NetAddress& a : *list) {
      if (!out.empty()) out += L';';
      out += Widen(a.String());
    }
  return out;
}

std::unique_ptr<NetConfig> NewNetConfigOver(const IpHelperApi& api) {
  return std::make_unique<ipHelperNetConfig>(api);
}

}  // namespace win

std::unique_ptr<NetConfig> NewNetConfig(const NetConfigOptions&) {
  return win::NewNetConfigOver(win::SystemIpHelper());
}

}  // namespace platform

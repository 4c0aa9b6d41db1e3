// The Windows network configuration: the whole NetConfig against a fake IP Helper that keeps
// interfaces, addresses, routes and DNS the way the system does (routes known by destination,
// interface and next hop; the IPv4 interface row refused with a site prefix length), then the
// system's own functions as far as the machine (Wine here) has them.
#include "platform/fake_iphlp.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/netconfig.h"
#include "platform/windows/netconfig_iphlp.h"

namespace {

using namespace fakeiphlp;

// A machine with loopback (1), a physical link (7, default routes of both families) and the
// tunnel's adapter (12).
class WinNetConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &net_;
    FakeIface lo = makeIface(1, L"Loopback Pseudo-Interface 1");
    lo.type = IF_TYPE_SOFTWARE_LOOPBACK;
    net_.ifaces = {lo, makeIface(7, L"Ethernet"), makeIface(12, L"Tunnel \u00e9t\u00e9")};
    api_ = fakeApi();
    nc_ = platform::win::NewNetConfigOver(api_);
    ASSERT_TRUE(nc_->AddRoute(route("0.0.0.0/0", 7, 25, "192.168.1.1")));
    ASSERT_TRUE(nc_->AddRoute(route("::/0", 7, 25, "fe80::1")));
  }
  void TearDown() override {
    nc_.reset();
    fake = nullptr;
  }

  std::vector<NetRoute> routesOf(NetFamily f) {
    auto r = nc_->Routes(f);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<NetRoute>{};
  }

  FakeNet net_;
  platform::win::IpHelperApi api_;
  std::unique_ptr<platform::NetConfig> nc_;
};

TEST_F(WinNetConfigTest, LinksSkipFilterInterfacesAndNeedAdminAndOperUp) {
  FakeIface filter = makeIface(30, L"Ethernet-WFP Native MAC Layer LightWeight Filter-0000");
  filter.filter = true;
  net_.ifaces.push_back(filter);
  net_.iface(7)->operUp = false;
  auto links = nc_->Links();
  ASSERT_TRUE(links) << links.error().Text();
  ASSERT_EQ(links->size(), 3u);
  EXPECT_EQ((*links)[2].name, "Tunnel \xc3\xa9t\xc3\xa9");
  EXPECT_FALSE((*links)[1].up);  // administratively up only
  EXPECT_TRUE((*links)[2].up);
  EXPECT_EQ((*links)[2].mtu, 1500u);

  auto missing = nc_->Link(99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENODEV);

  net_.iface(12)->adminUp = false;
  ASSERT_TRUE(nc_->SetLinkUp(12));
  EXPECT_TRUE(net_.iface(12)->adminUp);
}

TEST_F(WinNetConfigTest, AddressesAddDeleteAndList) {
  struct Case {
    const char* name;
    bool add;
    uint32_t ifindex;
    const char* prefix;
    int wantErrno;  // 0: succeeds
  };
  const Case cases[] = {
      {"add", true, 12, "10.8.0.2/24", 0},
      {"add again is EEXIST", true, 12, "10.8.0.2/24", EEXIST},
      {"the same address on another link", true, 7, "10.8.0.2/24", EEXIST},
      {"IPv6", true, 12, "fd00::2/64", 0},
      {"no such link", true, 99, "10.9.0.2/24", ENODEV},
      {"another address on another link", true, 7, "10.9.0.7/24", 0},
      {"delete", false, 7, "10.9.0.7/24", 0},
      {"delete what is not there", false, 7, "10.9.0.7/24", EADDRNOTAVAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.add ? nc_->AddAddress(c.ifindex, prefix(c.prefix))
                    : nc_->DeleteAddress(c.ifindex, prefix(c.prefix));
    if (c.wantErrno == 0) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Errno(), c.wantErrno) << st.error().Text();
    }
  }
  auto v4 = nc_->Addresses(12, NetFamily::kIPv4);
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0].prefix.String(), "10.8.0.2/24");
  EXPECT_EQ((*v4)[0].ifindex, 12u);
  auto v6 = nc_->Addresses(0, NetFamily::kIPv6);
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].prefix.String(), "fd00::2/64");
  // Added without waiting for duplicate detection and for good.
  EXPECT_EQ(net_.addresses[0].DadState, IpDadStatePreferred);
  EXPECT_EQ(net_.addresses[0].ValidLifetime, 0xffffffffu);
}

TEST_F(WinNetConfigTest, RoutesBesideOthersAndMetricMoves) {
  struct Case {
    const char* name;
    bool add;
    NetRoute r;
    int wantErrno;
  };
  const Case cases[] = {
      {"the tunnel's default beside the physical one", true, route("0.0.0.0/0", 12, 0), 0},
      {"the same again", true, route("0.0.0.0/0", 12, 0), EEXIST},
      {"a host route via the physical gateway", true, route("203.0.113.5/32", 7, 0, "192.168.1.1"),
       0},
      {"no such interface", true, route("10.0.0.0/8", 99, 0), ENODEV},
      {"delete the host route", false, route("203.0.113.5/32", 7, 0, "192.168.1.1"), 0},
      {"delete it again", false, route("203.0.113.5/32", 7, 0, "192.168.1.1"), ESRCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.add ? nc_->AddRoute(c.r) : nc_->DeleteRoute(c.r);
    if (c.wantErrno == 0) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Errno(), c.wantErrno) << st.error().Text();
    }
  }
  auto v4 = routesOf(NetFamily::kIPv4);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0], route("0.0.0.0/0", 7, 25, "192.168.1.1"));
  EXPECT_EQ(v4[1], route("0.0.0.0/0", 12, 0));
  EXPECT_EQ(v4[1].origin, MIB_IPPROTO_NETMGMT);

  // Raising another interface's default the portable way (add the higher copy, delete the old)
  // leaves the one route, at the new metric; putting it back the same way restores it.
  const NetRoute low = route("0.0.0.0/0", 7, 25, "192.168.1.1");
  NetRoute high = low;
  high.metric = 100;
  ASSERT_TRUE(nc_->AddRoute(high));
  ASSERT_TRUE(nc_->DeleteRoute(low));
  v4 = routesOf(NetFamily::kIPv4);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0], high);
  ASSERT_TRUE(nc_->AddRoute(low));
  ASSERT_TRUE(nc_->DeleteRoute(high));
  v4 = routesOf(NetFamily::kIPv4);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0], low);

  // The IPv6 table is its own, with gateways of the family.
  auto v6 = routesOf(NetFamily::kIPv6);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].gateway.String(), "fe80::1");
}

TEST_F(WinNetConfigTest, RoutesTheSystemMadeAreAutomatic) {
  MIB_IPFORWARD_ROW2 sys{};
  sys.InterfaceIndex = 12;
  sys.DestinationPrefix.Prefix.Ipv4.sin_family = AF_INET;
  sys.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr = htonl(0x0a080000);
  sys.DestinationPrefix.PrefixLength = 24;
  sys.NextHop.si_family = AF_INET;
  sys.Metric = 256;
  sys.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_LOCAL);
  sys.Origin = NlroWellKnown;
  net_.routes.push_back(sys);
  auto v4 = routesOf(NetFamily::kIPv4);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_FALSE(v4[0].automatic);
  EXPECT_TRUE(v4[1].automatic);
  EXPECT_EQ(v4[1].destination.String(), "10.8.0.0/24");
}

TEST_F(WinNetConfigTest, MTUMetricAndIPv6AutoconfPerFamily) {
  struct Case {
    const char* name;
    bool v4, v6;
    int wantErrno;
  };
  const Case cases[] = {
      {"both families", true, true, 0},
      {"IPv4 only", true, false, 0},
      {"IPv6 only", false, true, 0},
      {"no IP stack", false, false, ENODEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_.ifaces[2] = makeIface(12, L"Tunnel", c.v4, c.v6);
    auto st = nc_->SetMTU(12, 1420);
    if (c.wantErrno) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Errno(), c.wantErrno);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(net_.iface(12)->ip4.NlMtu, c.v4 ? 1420u : 1500u);
    EXPECT_EQ(net_.iface(12)->ip6.NlMtu, c.v6 ? 1420u : 1500u);
    NetLink link;
    link.ifindex = 12;
    EXPECT_EQ(nc_->HasFamily(link, NetFamily::kIPv4), c.v4);
    EXPECT_EQ(nc_->HasFamily(link, NetFamily::kIPv6), c.v6);
  }

  net_.ifaces[2] = makeIface(12, L"Tunnel");
  NetLink link;
  link.ifindex = 12;
  ASSERT_TRUE(nc_->DisableIPv6Autoconf(link));
  EXPECT_EQ(net_.iface(12)->ip6.RouterDiscoveryBehavior, RouterDiscoveryDisabled);
  EXPECT_EQ(net_.iface(12)->ip6.DadTransmits, 0u);
  EXPECT_EQ(net_.iface(12)->ip6.NlMtu, 1500u);  // the rest of the row as it was
  EXPECT_EQ(net_.iface(12)->ip4.DadTransmits, 1u);

  // The interface metric of one family, fixed; the other family keeps the system's choice.
  ASSERT_TRUE(nc_->SetInterfaceMetric(12, NetFamily::kIPv4, 0));
  EXPECT_EQ(net_.iface(12)->ip4.Metric, 0u);
  EXPECT_FALSE(net_.iface(12)->ip4.UseAutomaticMetric);
  EXPECT_EQ(net_.iface(12)->ip6.Metric, 25u);
  EXPECT_TRUE(net_.iface(12)->ip6.UseAutomaticMetric);
  auto st = nc_->SetInterfaceMetric(99, NetFamily::kIPv4, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENODEV);
}

// The interface metric as the system has it now, per family; a link without the family's IP
// stack has none.
TEST_F(WinNetConfigTest, InterfaceMetricPerFamily) {
  net_.iface(7)->ip4.Metric = 35;
  net_.iface(7)->ip6.Metric = 45;
  net_.ifaces[2] = makeIface(12, L"Tunnel", true, false);
  NetLink eth, tun;
  eth.ifindex = 7;
  tun.ifindex = 12;
  auto m4 = nc_->InterfaceMetric(eth, NetFamily::kIPv4);
  auto m6 = nc_->InterfaceMetric(eth, NetFamily::kIPv6);
  ASSERT_TRUE(m4 && m6);
  EXPECT_EQ(*m4, 35u);
  EXPECT_EQ(*m6, 45u);
  auto none = nc_->InterfaceMetric(tun, NetFamily::kIPv6);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Errno(), ENODEV);
}

// Both ways of setting DNS: the system's function where it exists, the interface's registry
// values where it does not.
class WinNetConfigDnsTest : public WinNetConfigTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WinNetConfigDnsTest, SetPerFamilyKeepsTheOtherAndClearForgetsAll) {
  const bool viaApi = GetParam();
  if (!viaApi) api_.SetInterfaceDnsSettings = nullptr;
  NetLink link;
  link.ifindex = 12;
  const std::vector<NetAddress> servers = {addr("10.8.0.1"), addr("fd00::1"), addr("1.1.1.1"),
                                           addr("2606:4700::1111")};
  ASSERT_TRUE(nc_->SetDNS(link, NetFamily::kIPv4, servers, {"corp.example", "example.org"}));
  ASSERT_TRUE(nc_->SetDNS(link, NetFamily::kIPv6, servers, {"corp.example", "example.org"}));
  DnsState d = net_.dns[12];
  EXPECT_EQ(d.servers4, L"10.8.0.1,1.1.1.1");
  EXPECT_EQ(d.servers6, L"fd00::1,2606:4700::1111");
  EXPECT_EQ(d.search, L"corp.example,example.org");

  // Servers of one family replaced, the other family's kept.
  ASSERT_TRUE(nc_->SetDNS(link, NetFamily::kIPv4, {addr("9.9.9.9")}, {}));
  d = net_.dns[12];
  EXPECT_EQ(d.servers4, L"9.9.9.9");
  EXPECT_EQ(d.servers6, L"fd00::1,2606:4700::1111");
  EXPECT_EQ(d.search, L"");

  ASSERT_TRUE(nc_->ClearDNS(link));
  d = net_.dns[12];
  EXPECT_EQ(d.servers4, L"");
  EXPECT_EQ(d.servers6, L"");
  EXPECT_EQ(d.search, L"");
  EXPECT_EQ(viaApi ? net_.dnsRegistryCalls : net_.dnsApiCalls, 0);

  // A family the adapter refuses does not keep the rest from being cleared.
  ASSERT_TRUE(nc_->SetDNS(link, NetFamily::kIPv4, servers, {"corp.example"}));
  net_.failNext["DNS IPv6"] = ERROR_NOT_SUPPORTED;
  auto partial = nc_->ClearDNS(link);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().Errno(), ENOSYS);
  EXPECT_EQ(net_.dns[12].servers4, L"");
  EXPECT_EQ(net_.dns[12].search, L"");

  link.ifindex = 99;
  auto st = nc_->SetDNS(link, NetFamily::kIPv4, servers, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENODEV);
}

INSTANTIATE_TEST_SUITE_P(Ways, WinNetConfigDnsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Api" : "Registry"; });

// Which links get the policy rule that sends every name to their servers, and with which.
TEST(WinNamePolicyPlan, RuleOnlyForALinkThatCarriesHalfOfAFamily) {
  using platform::win::NamePolicyServers;
  const std::vector<NetAddress> v4 = {addr("10.8.0.1"), addr("1.1.1.1")}, v6 = {addr("fd00::1")};
  const std::vector<NetPrefix> none,
      default4 = {prefix("0.0.0.0/0")}, halves4 = {prefix("0.0.0.0/1"), prefix("128.0.0.0/1")},
      split4 = {prefix("10.0.0.0/8"), prefix("192.168.0.0/16")}, quarter4 = {prefix("0.0.0.0/2")},
      default6 = {prefix("::/0")}, half6 = {prefix("::/1")};
  struct Case {
    const char* what;
    std::vector<NetAddress> servers4, servers6;
    std::vector<NetPrefix> routes4, routes6;
    std::wstring want;
  } cases[] = {
      {"IPv4 default route", v4, {}, default4, none, L"10.8.0.1;1.1.1.1"},
      {"halves, servers of both families", v4, v6, halves4, none, L"10.8.0.1;1.1.1.1;fd00::1"},
      {"IPv6 half only", {}, v6, none, half6, L"fd00::1"},
      {"IPv4 servers, IPv6 default", v4, {}, none, default6, L"10.8.0.1;1.1.1.1"},
      {"split routes", v4, v6, split4, none, L""},
      {"a quarter", v4, v6, quarter4, none, L""},
      {"no routes", v4, v6, none, none, L""},
      {"no servers", {}, {}, default4, default6, L""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NamePolicyServers(c.servers4, c.servers6, c.routes4, c.routes6), c.want) << c.what;
}

// The rule follows the link's routes as SetDNS finds them, takes both families' servers, and
// goes with ClearDNS; a link that never qualified leaves the table alone.
TEST_F(WinNetConfigTest, NamePolicyRuleFollowsTheLinksRoutes) {
  NetLink tun;
  tun.ifindex = 12;
  ASSERT_TRUE(nc_->AddRoute(route("10.0.0.0/8", 12, 0)));
  ASSERT_TRUE(nc_->SetDNS(tun, NetFamily::kIPv4, {addr("10.8.0.1")}, {}));
  EXPECT_EQ(net_.policy, L"");
  EXPECT_EQ(net_.policyReloads, 0);
  ASSERT_TRUE(nc_->ClearDNS(tun));
  EXPECT_EQ(net_.policyReloads, 0) << "no rule of this link to take back";

  ASSERT_TRUE(nc_->AddRoute(route("0.0.0.0/1", 12, 0)));
  ASSERT_TRUE(nc_->AddRoute(route("128.0.0.0/1", 12, 0)));
  ASSERT_TRUE(nc_->SetDNS(tun, NetFamily::kIPv4, {addr("10.8.0.1"), addr("fd00::1")}, {}));
  EXPECT_EQ(net_.policy, L"10.8.0.1");
  ASSERT_TRUE(nc_->SetDNS(tun, NetFamily::kIPv6, {addr("10.8.0.1"), addr("fd00::1")}, {}));
  EXPECT_EQ(net_.policy, L"10.8.0.1;fd00::1");
  EXPECT_EQ(net_.policyReloads, 2);

  // One half still covers half; both gone, the next SetDNS takes the rule back.
  ASSERT_TRUE(nc_->DeleteRoute(route("0.0.0.0/1", 12, 0)));
  ASSERT_TRUE(nc_->SetDNS(tun, NetFamily::kIPv4, {addr("10.8.0.1")}, {}));
  EXPECT_EQ(net_.policy, L"10.8.0.1;fd00::1");
  ASSERT_TRUE(nc_->DeleteRoute(route("128.0.0.0/1", 12, 0)));
  ASSERT_TRUE(nc_->SetDNS(tun, NetFamily::kIPv4, {addr("10.8.0.1")}, {}));
  EXPECT_EQ(net_.policy, L"");
  EXPECT_EQ(net_.policyReloads, 4);

  ASSERT_TRUE(nc_->AddRoute(route("0.0.0.0/1", 12, 0)));
  ASSERT_TRUE(nc_->SetDNS(tun, NetFamily::kIPv4, {addr("10.8.0.1")}, {}));
  EXPECT_EQ(net_.policy, L"10.8.0.1;fd00::1");
  ASSERT_TRUE(nc_->ClearDNS(tun));
  EXPECT_EQ(net_.policy, L"");
  EXPECT_EQ(net_.policyReloads, 6);

  // A rule that cannot be written fails SetDNS with the system's reason.
  net_.failNext["NamePolicy"] = ERROR_ACCESS_DENIED;
  auto st = nc_->SetDNS(tun, NetFamily::kIPv4, {addr("10.8.0.1")}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), EACCES);
  EXPECT_NE(st.error().Text().find("name resolution policy"), std::string::npos)
      << st.error().Text();
}

TEST_F(WinNetConfigTest, RecoverNetworkTakesALeftRuleButNotItsOwn) {
  net_.policy = L"10.9.9.9";  // left by a run that crashed
  ASSERT_TRUE(nc_->RecoverNetwork());
  EXPECT_EQ(net_.policy, L"");
  EXPECT_EQ(net_.policyReloads, 1);
  ASSERT_TRUE(nc_->RecoverNetwork());
  EXPECT_EQ(net_.policyReloads, 1) << "nothing left, nothing to tell the DNS client";

  NetLink tun;
  tun.ifindex = 12;
  ASSERT_TRUE(nc_->AddRoute(route("0.0.0.0/0", 12, 0)));
  ASSERT_TRUE(nc_->SetDNS(tun, NetFamily::kIPv4, {addr("10.8.0.1")}, {}));
  ASSERT_TRUE(nc_->RecoverNetwork());
  EXPECT_EQ(net_.policy, L"10.8.0.1");

  net_.failNext["NamePolicy"] = ERROR_ACCESS_DENIED;
  auto other = platform::win::NewNetConfigOver(api_);
  auto st = other->RecoverNetwork();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), EACCES);
}

TEST_F(WinNetConfigTest, BlockFamilyTakesOnlyItsOwnRoutesBack) {
  // Someone else's ::/1 on the physical link, and a default route on loopback: not ours.
  ASSERT_TRUE(nc_->AddRoute(route("::/1", 7, 5, "fe80::1")));
  ASSERT_TRUE(nc_->AddRoute(route("::/0", 1, 300)));
  const size_t before = routesOf(NetFamily::kIPv6).size();

  ASSERT_TRUE(nc_->BlockFamily(NetFamily::kIPv6));
  auto v6 = routesOf(NetFamily::kIPv6);
  ASSERT_EQ(v6.size(), before + 2);
  EXPECT_NE(std::find(v6.begin(), v6.end(), route("::/1", 1, 0)), v6.end());
  EXPECT_NE(std::find(v6.begin(), v6.end(), route("8000::/1", 1, 0)), v6.end());
  ASSERT_TRUE(nc_->BlockFamily(NetFamily::kIPv6));  // twice is still one block
  EXPECT_EQ(routesOf(NetFamily::kIPv6).size(), before + 2);
  EXPECT_EQ(routesOf(NetFamily::kIPv4).size(), 1u);

  // A later process (a crash in between) takes it back the same way.
  auto later = platform::win::NewNetConfigOver(api_);
  ASSERT_TRUE(later->RecoverNetwork());
  v6 = routesOf(NetFamily::kIPv6);
  EXPECT_EQ(v6.size(), before);
  EXPECT_NE(std::find(v6.begin(), v6.end(), route("::/1", 7, 5, "fe80::1")), v6.end());
  EXPECT_NE(std::find(v6.begin(), v6.end(), route("::/0", 1, 300)), v6.end());
  EXPECT_TRUE(nc_->UnblockFamily(NetFamily::kIPv6));

  // Without IPv6 on the machine there is nothing to block.
  for (FakeIface& i : net_.ifaces) i.v6 = false;
  ASSERT_TRUE(nc_->BlockFamily(NetFamily::kIPv6));
  EXPECT_EQ(routesOf(NetFamily::kIPv6).size(), before);
}

TEST_F(WinNetConfigTest, BlockFailureLeavesNoHalfBlock) {
  // The second half refused: the first is taken back and the error reported.
  struct FailSecond {
    static DWORD WINAPI create(const MIB_IPFORWARD_ROW2* row) {
      if (row->DestinationPrefix.PrefixLength == 1 &&
          reinterpret_cast<const uint8_t*>(&row->DestinationPrefix.Prefix.Ipv6.sin6_addr)[0] ==
              0x80)
        return ERROR_ACCESS_DENIED;
      return fCreateIpForwardEntry2(row);
    }
  };
  api_.CreateIpForwardEntry2 = FailSecond::create;
  const size_t before = routesOf(NetFamily::kIPv6).size();
  auto st = nc_->BlockFamily(NetFamily::kIPv6);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), EACCES);
  EXPECT_NE(st.error().Text().find("(error 5)"), std::string::npos) << st.error().Text();
  EXPECT_EQ(routesOf(NetFamily::kIPv6).size(), before);
}

TEST_F(WinNetConfigTest, SystemErrorsKeepTheirCodes) {
  struct Case {
    const char* name;
    const char* function;
    DWORD code;
    int wantErrno;
  };
  const Case cases[] = {
      {"listing routes denied", "GetIpForwardTable2", ERROR_ACCESS_DENIED, EACCES},
      {"listing links unsupported", "GetIfTable2", ERROR_NOT_SUPPORTED, ENOSYS},
      {"adding an address refused", "CreateUnicastIpAddressEntry", ERROR_INVALID_PARAMETER, EINVAL},
      {"writing the IP interface row denied", "SetIpInterfaceEntry", ERROR_ACCESS_DENIED, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_.failNext[c.function] = c.code;
    common::Status st;
    if (std::string(c.function) == "GetIpForwardTable2") {
      auto r = nc_->Routes(NetFamily::kIPv4);
      st = r ? common::Status{} : common::Fail(r.error());
    } else if (std::string(c.function) == "GetIfTable2") {
      auto r = nc_->Links();
      st = r ? common::Status{} : common::Fail(r.error());
    } else if (std::string(c.function) == "CreateUnicastIpAddressEntry") {
      st = nc_->AddAddress(12, prefix("10.8.0.2/24"));
    } else {
      st = nc_->SetMTU(12, 1420);
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Errno(), c.wantErrno);
    EXPECT_NE(st.error().Text().find("(error " + std::to_string(c.code) + ")"), std::string::npos)
        << st.error().Text();
    EXPECT_TRUE(net_.failNext.empty());
  }

  // A function the system does not have: said so, nothing attempted.
  api_.CreateIpForwardEntry2 = nullptr;
  auto st = nc_->AddRoute(route("10.0.0.0/8", 12, 0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENOSYS);
  EXPECT_NE(st.error().Text().find("CreateIpForwardEntry2 is not available on this system"),
            std::string::npos)
      << st.error().Text();
}

TEST_F(WinNetConfigTest, SubscribeDeliversOnItsOwnThreadAndStopsCleanly) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<NetChange> got;
  std::vector<std::thread::id> threads;
  auto sub = nc_->Subscribe([&](const NetChange& c) {
    // A subscriber may look at the network from its callback.
    (void)nc_->Routes(c.family);
    std::lock_guard lk(mu);
    got.push_back(c);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  });
  ASSERT_TRUE(sub) << sub.error().Text();

  MIB_IPFORWARD_ROW2 r{};
  r.DestinationPrefix.Prefix.si_family = AF_INET6;
  r.DestinationPrefix.PrefixLength = 0;
  r.InterfaceIndex = 7;
  MIB_IPINTERFACE_ROW ip = ipRow(AF_INET, 7);
  std::thread system([&] {
    std::lock_guard lk(net_.cbMu);
    net_.routeCb(net_.routeCtx, &r, MibAddInstance);
    net_.routeCb(net_.routeCtx, nullptr, MibInitialNotification);
    net_.ifaceCb(net_.ifaceCtx, &ip, MibAddInstance);  // not a parameter change
    net_.ifaceCb(net_.ifaceCtx, &ip, MibParameterNotification);
  });
  system.join();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= 2; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more is coming
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, NetChange::kRoute);
    EXPECT_EQ(got[0].family, NetFamily::kIPv6);
    EXPECT_EQ(got[0].prefixLength, 0);
    EXPECT_EQ(got[0].ifindex, 7u);
    EXPECT_EQ(got[1].kind, NetChange::kLink);
    EXPECT_EQ(got[1].ifindex, 7u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
  }
  sub->reset();
  EXPECT_EQ(net_.cancels, 2);
  EXPECT_EQ(net_.routeCb, nullptr);
  EXPECT_EQ(net_.ifaceCb, nullptr);

  // The second registration refused: the first is cancelled and the code reported.
  net_.cancels = 0;
  net_.failNext["NotifyIpInterfaceChange"] = ERROR_NOT_ENOUGH_MEMORY;
  auto bad = nc_->Subscribe([](const NetChange&) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Errno(), ENOMEM);
  EXPECT_EQ(net_.cancels, 1);
  EXPECT_EQ(net_.routeCb, nullptr);
}

// ---- the system's own functions, as far as this machine has them ----

TEST(WinNetConfigSystemTest, ListsLinksAddressesAndRoutes) {
  auto nc = platform::NewNetConfig();
  auto links = nc->Links();
  ASSERT_TRUE(links) << links.error().Text();
  ASSERT_FALSE(links->empty());
  for (const NetLink& l : *links) {
    auto again = nc->Link(l.ifindex);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->name, l.name);
  }
  auto addrs = nc->Addresses(0, NetFamily::kIPv4);
  ASSERT_TRUE(addrs) << addrs.error().Text();
  const bool hasLoopbackAddress = std::any_of(addrs->begin(), addrs->end(), [](const auto& a) {
    return a.prefix.address == addr("127.0.0.1");
  });
  EXPECT_TRUE(hasLoopbackAddress);
  for (NetFamily f : {NetFamily::kIPv4, NetFamily::kIPv6}) {
    auto routes = nc->Routes(f);
    ASSERT_TRUE(routes) << routes.error().Text();
    for (const NetRoute& r : *routes) EXPECT_EQ(r.destination.address.family, f);
  }
  // Some link has IPv4, through whichever of the system's functions it has.
  EXPECT_TRUE(std::any_of(links->begin(), links->end(),
                          [&](const NetLink& l) { return nc->HasFamily(l, NetFamily::kIPv4); }));
}

TEST(WinNetConfigSystemTest, MissingFunctionsFailHonestly) {
  const platform::win::IpHelperApi& api = platform::win::SystemIpHelper();
  if (api.CreateUnicastIpAddressEntry && api.CreateIpForwardEntry2 && api.NotifyRouteChange2)
    GTEST_SKIP() << "this system has the functions that change the network; not tried here";
  auto nc = platform::NewNetConfig();
  if (!api.CreateUnicastIpAddressEntry) {
    auto st = nc->AddAddress(1, prefix("10.200.0.1/24"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Errno(), ENOSYS) << st.error().Text();
  }
  if (!api.CreateIpForwardEntry2) {
    auto st = nc->AddRoute(route("10.200.0.0/24", 1, 0));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Errno(), ENOSYS) << st.error().Text();
  }
  // Nothing was blocked, so there is nothing to recover even without the delete function.
  EXPECT_TRUE(nc->RecoverNetwork());
}

// The registry way of setting DNS, for an interface GUID of its own (removed at the end): the
// values land where the system reads them, and an empty value removes its entry.
TEST(WinNetConfigSystemTest, DnsRegistryValuesAreWhereTheSystemReadsThem) {
  const platform::win::IpHelperApi& api = platform::win::SystemIpHelper();
  ASSERT_NE(api.WriteInterfaceDnsValue, nullptr);
  GUID guid{};
  guid.Data1 = 0x0a5e1d00u + unsigned(GetCurrentProcessId() & 0xff);
  guid.Data2 = 0x7e57;
  guid.Data4[7] = 0x42;
  const std::wstring id = L"{" + [&] {
    wchar_t b[40];
    std::swprintf(b, 40, L"%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return std::wstring(b);
  }() + L"}";
  const std::wstring v4Key =
      L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + id;
  const std::wstring v6Key =
      L"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\" + id;
  auto read = [](const std::wstring& key, const wchar_t* name) -> std::wstring {
    wchar_t buf[256];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) !=
        ERROR_SUCCESS)
      return L"<none>";
    return buf;
  };
  struct Cleanup {
    std::wstring a, b;
    ~Cleanup() {
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, a.c_str());
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, b.c_str());
    }
  } cleanup{v4Key, v6Key};

  DWORD rc = api.WriteInterfaceDnsValue(AF_INET, guid, L"NameServer", L"10.8.0.1,1.1.1.1");
  if (rc == ERROR_ACCESS_DENIED) GTEST_SKIP() << "no administrator rights for the system's keys";
  ASSERT_EQ(rc, DWORD(NO_ERROR));
  ASSERT_EQ(api.WriteInterfaceDnsValue(AF_INET6, guid, L"NameServer", L"fd00::1"), DWORD(NO_ERROR));
  ASSERT_EQ(api.WriteInterfaceDnsValue(AF_INET, guid, L"SearchList", L"corp.example"),
            DWORD(NO_ERROR));
  EXPECT_EQ(read(v4Key, L"NameServer"), L"10.8.0.1,1.1.1.1");
  EXPECT_EQ(read(v6Key, L"NameServer"), L"fd00::1");
  EXPECT_EQ(read(v4Key, L"SearchList"), L"corp.example");

  ASSERT_EQ(api.WriteInterfaceDnsValue(AF_INET, guid, L"NameServer", L""), DWORD(NO_ERROR));
  ASSERT_EQ(api.WriteInterfaceDnsValue(AF_INET, guid, L"NameServer", L""), DWORD(NO_ERROR));
  EXPECT_EQ(read(v4Key, L"NameServer"), L"<none>");
  EXPECT_EQ(read(v6Key, L"NameServer"), L"fd00::1");
}

// The policy rule in the system's registry, where the DNS client reads it: written by SetDNS,
// taken by ClearDNS, and a rule a crashed run left taken by the next run's RecoverNetwork or by
// the next boot.
class WinNamePolicyRegistryTest : public WinNetConfigTest {
 protected:
  void SetUp() override {
    // The rule's key is one per machine, and the test runner starts these cases as processes
    // side by side: each holds the key alone from set-up to tear-down.
    keyLock_ = CreateMutexW(nullptr, FALSE, L"Local\\ostrel-name-policy-test");
    ASSERT_NE(keyLock_, nullptr);
    ASSERT_NE(WaitForSingleObject(keyLock_, INFINITE), WAIT_FAILED);
    WinNetConfigTest::SetUp();
    api_.WriteNamePolicy = platform::win::SystemIpHelper().WriteNamePolicy;
    api_.ReloadDnsClient = platform::win::SystemIpHelper().ReloadDnsClient;
    ASSERT_NE(api_.WriteNamePolicy, nullptr);
    ASSERT_TRUE(nc_->AddRoute(route("0.0.0.0/0", 12, 0)));
    tun_.ifindex = 12;
  }
  void TearDown() override {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, platform::win::kNamePolicyKey, KEY_WOW64_64KEY, 0);
    WinNetConfigTest::TearDown();
    if (keyLock_) {
      ReleaseMutex(keyLock_);
      CloseHandle(keyLock_);
    }
  }
  HANDLE keyLock_ = nullptr;
  static bool ruleExists() {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, platform::win::kNamePolicyKey, 0,
                      KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
      return false;
    RegCloseKey(h);
    return true;
  }
  // A value of the rule: its type and its bytes.
  static std::pair<DWORD, std::vector<BYTE>> value(const wchar_t* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, platform::win::kNamePolicyKey, 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
      return {0, {}};
    DWORD type = 0, size = 0;
    std::vector<BYTE> data;
    if (RegQueryValueExW(h, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      data.resize(size);
      if (RegQueryValueExW(h, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) size = 0;
      data.resize(size);
    }
    RegCloseKey(h);
    return {type, data};
  }
  // What the registry says to a persistent key made under the rule's: it refuses one under a
  // volatile key (and takes it, removed again here, under a persistent one).
  static LSTATUS persistentChild(const wchar_t* key = platform::win::kNamePolicyKey) {
    HKEY rule = nullptr, child = nullptr;
    LSTATUS rc =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_CREATE_SUB_KEY | KEY_WOW64_64KEY, &rule);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegCreateKeyExW(rule, L"persistent-probe", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ,
                         nullptr, &child, nullptr);
    if (rc == ERROR_SUCCESS) {
      RegCloseKey(child);
      RegDeleteKeyW(rule, L"persistent-probe");
    }
    RegCloseKey(rule);
    return rc;
  }
  static std::wstring text(const std::vector<BYTE>& data) {
    return std::wstring(reinterpret_cast<const wchar_t*>(data.data()),
                        data.size() / sizeof(wchar_t));
  }
  static DWORD dword(const std::vector<BYTE>& data) {
    DWORD v = 0;
    if (data.size() == sizeof v) std::memcpy(&v, data.data(), sizeof v);
    return v;
  }
  NetLink tun_;
};

TEST_F(WinNamePolicyRegistryTest, SetDNSWritesTheRuleAndClearDNSTakesIt) {
  auto st = nc_->SetDNS(tun_, NetFamily::kIPv4, {addr("10.8.0.1"), addr("fd00::1")}, {});
  if (!st && st.error().Errno() == EACCES) GTEST_SKIP() << "no administrator rights";
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(nc_->SetDNS(tun_, NetFamily::kIPv6, {addr("fd00::1")}, {}));
  ASSERT_TRUE(ruleExists());
  auto [vt, version] = value(L"Version");
  EXPECT_EQ(vt, DWORD(REG_DWORD));
  EXPECT_EQ(dword(version), 1u);
  auto [ct, options] = value(L"ConfigOptions");
  EXPECT_EQ(ct, DWORD(REG_DWORD));
  EXPECT_EQ(dword(options), 8u) << "the generic DNS server option alone";
  auto [nt, name] = value(L"Name");
  EXPECT_EQ(nt, DWORD(REG_MULTI_SZ));
  EXPECT_EQ(text(name), std::wstring(L".\0\0", 3)) << "a list of one namespace: every name";
  auto [st2, servers] = value(L"GenericDNSServers");
  EXPECT_EQ(st2, DWORD(REG_SZ));
  EXPECT_EQ(text(servers), std::wstring(L"10.8.0.1;fd00::1\0", 17));

  ASSERT_TRUE(nc_->ClearDNS(tun_));
  EXPECT_FALSE(ruleExists());
}

TEST_F(WinNamePolicyRegistryTest, ANewRunTakesTheRuleACrashedOneLeft) {
  // A machine without any rule yet: the table is made by our first rule, and must stay
  // persistent so that other programs' persistent rules can still be added beside ours.
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, platform::win::kNamePolicyTable, KEY_WOW64_64KEY, 0);
  {
    auto crashed = platform::win::NewNetConfigOver(api_);
    auto st = crashed->SetDNS(tun_, NetFamily::kIPv4, {addr("10.8.0.1")}, {});
    if (!st && st.error().Errno() == EACCES) GTEST_SKIP() << "no administrator rights";
    ASSERT_TRUE(st) << st.error().Text();
  }  // gone without ClearDNS
  ASSERT_TRUE(ruleExists());
  // Volatile, so that a crash, power loss or blue screen while connected does not leave every
  // name sent to the tunnel's servers after the next boot.
  EXPECT_EQ(persistentChild(), ERROR_CHILD_MUST_BE_VOLATILE) << "the rule's key is persistent";
  EXPECT_EQ(persistentChild(platform::win::kNamePolicyTable), ERROR_SUCCESS)
      << "the policy table was made volatile with our rule";
  ASSERT_TRUE(nc_->RecoverNetwork());
  EXPECT_FALSE(ruleExists());
  EXPECT_TRUE(nc_->RecoverNetwork()) << "nothing left is fine";
}

TEST(WinNetConfigSystemTest, SubscribeWhereTheSystemHasIt) {
  auto nc = platform::NewNetConfig();
  auto sub = nc->Subscribe([](const NetChange&) {});
  if (!sub && sub.error().Errno() == ENOSYS)
    GTEST_SKIP() << "no route notifications on this system: " << sub.error().Text();
  ASSERT_TRUE(sub) << sub.error().Text();
  sub->reset();  // stops without hanging
}

}  // namespace

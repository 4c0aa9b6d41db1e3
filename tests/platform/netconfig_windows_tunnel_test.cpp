// The tunnel service's interface watcher on the Windows NetConfig over the fake IP Helper: what
// the portable configuration expects of a NetConfig (EEXIST for an address taken elsewhere,
// ESRCH and EADDRNOTAVAIL on flushes, the metric of a route as part of what it adds and
// deletes) holds on the Windows semantics, and the teardown puts the machine back.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake_iphlp.h"
// After the socket headers that fake_iphlp.h brings in.
#include <gtest/gtest.h>

#include "conf/config.h"
#include "tunnelservice/ifconfig.h"

namespace {

using namespace fakeiphlp;
using std::chrono::milliseconds;

conf::Config config(const std::string& interfaceLines, const std::string& allowed) {
  const std::string text =
      "[Interface]\nPrivateKey = KoxLbBnhCqGnjO28qoaJ+nUU+KFKDEAAw8ZnTH/+vqI=\n" + interfaceLines +
      "\n[Peer]\nPublicKey = C/VIHtxsB5MQHCB6Ned6fBr+RiKAaDbeKPx10kGQCFQ=\n"
      "Endpoint = 203.0.113.5:51820\nAllowedIPs = " +
      allowed + "\n";
  auto c = conf::FromWgQuick(text, "tun");
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : conf::Config{};
}

struct BindCall {
  NetFamily family;
  uint32_t ifindex;
  bool blackhole;
};

// Loopback (1), the physical link (7: default via 192.168.1.1 metric 25, IPv6 default metric
// 25), a second one (8: default metric 150), a link that is down (9) and the tunnel (12).
class WinTunnelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &net_;
    FakeIface lo = makeIface(1, L"Loopback Pseudo-Interface 1");
    lo.type = IF_TYPE_SOFTWARE_LOOPBACK;
    FakeIface down = makeIface(9, L"Old tunnel");
    down.operUp = false;
    net_.ifaces = {lo, makeIface(7, L"Ethernet"), makeIface(8, L"Wi-Fi"), down,
                   makeIface(12, L"tun")};
    api_ = fakeApi();
    net = std::shared_ptr<platform::NetConfig>(platform::win::NewNetConfigOver(api_));
    ASSERT_TRUE(net->AddRoute(route("0.0.0.0/0", 7, 25, "192.168.1.1")));
    ASSERT_TRUE(net->AddRoute(route("0.0.0.0/0", 8, 150, "10.0.0.1")));
    ASSERT_TRUE(net->AddRoute(route("::/0", 7, 25, "fe80::1")));
    before4 = routes(NetFamily::kIPv4);
    before6 = routes(NetFamily::kIPv6);
  }
  void TearDown() override { fake = nullptr; }

  std::vector<NetRoute> routes(NetFamily f) {
    auto r = net->Routes(f);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<NetRoute>{};
  }
  bool hasRoute(const NetRoute& want) {
    auto all = routes(want.destination.address.family);
    return std::find(all.begin(), all.end(), want) != all.end();
  }
  tunnelservice::Binder binder() {
    return [this](NetFamily f, uint32_t idx, bool bh) -> common::Status {
      std::lock_guard lk(mu_);
      binds.push_back({f, idx, bh});
      return {};
    };
  }
  std::vector<BindCall> bindCalls() {
    std::lock_guard lk(mu_);
    return binds;
  }

  FakeNet net_;
  platform::win::IpHelperApi api_;
  std::shared_ptr<platform::NetConfig> net;
  std::vector<NetRoute> before4, before6;
  std::mutex mu_;
  std::vector<BindCall> binds;
};

TEST_F(WinTunnelConfigTest, IPv4DefaultRouteWithExclusionMetricsDNSBlockAndTeardown) {
  auto w = tunnelservice::interfaceWatcher::watchInterface(net);
  ASSERT_TRUE(w) << w.error().Text();
  (*w)->Configure(
      binder(),
      config("Address = 10.8.0.2/24\nDNS = 10.8.0.1, corp.example\nMTU = 1380", "0.0.0.0/0, ::/0"),
      {12, "tun"});
  auto err = (*w)->NextError(milliseconds(0));
  ASSERT_FALSE(err) << err->code << ": " << err->err.Text();

  auto a4 = net->Addresses(12, NetFamily::kIPv4);
  ASSERT_TRUE(a4);
  ASSERT_EQ(a4->size(), 1u);
  EXPECT_EQ((*a4)[0].prefix.String(), "10.8.0.2/24");
  EXPECT_TRUE(hasRoute(route("0.0.0.0/0", 12, 0)));
  EXPECT_TRUE(hasRoute(route("203.0.113.5/32", 7, 0, "192.168.1.1")));
  // The physical default pushed behind the tunnel: one route, at 100; 150 left alone.
  EXPECT_TRUE(hasRoute(route("0.0.0.0/0", 7, 100, "192.168.1.1")));
  EXPECT_FALSE(hasRoute(route("0.0.0.0/0", 7, 25, "192.168.1.1")));
  EXPECT_TRUE(hasRoute(route("0.0.0.0/0", 8, 150, "10.0.0.1")));
  EXPECT_EQ(routes(NetFamily::kIPv4).size(), before4.size() + 2);
  // No IPv6 address: no IPv6 route through the tunnel, and IPv6 refused outside it.
  EXPECT_FALSE(hasRoute(route("::/0", 12, 0)));
  EXPECT_TRUE(hasRoute(route("::/1", 1, 0)));
  EXPECT_TRUE(hasRoute(route("8000::/1", 1, 0)));
  EXPECT_EQ(net_.iface(12)->ip4.NlMtu, 1380u);
  // The tunnel's own interface metric at 0, so that its default route wins.
  EXPECT_EQ(net_.iface(12)->ip4.Metric, 0u);
  EXPECT_FALSE(net_.iface(12)->ip4.UseAutomaticMetric);
  EXPECT_EQ(net_.dns[12].servers4, L"10.8.0.1");
  EXPECT_EQ(net_.dns[12].search, L"corp.example");
  // The tunnel carries the IPv4 default: every name goes to its server, not to any adapter's.
  EXPECT_EQ(net_.policy, L"10.8.0.1");
  const auto calls = bindCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].family, NetFamily::kIPv4);
  EXPECT_EQ(calls[0].ifindex, 7u);
  EXPECT_FALSE(calls[0].blackhole);

  (*w)->Destroy();
  EXPECT_EQ(routes(NetFamily::kIPv4), before4);
  EXPECT_EQ(routes(NetFamily::kIPv6), before6);
  a4 = net->Addresses(0, NetFamily::kIPv4);
  ASSERT_TRUE(a4);
  EXPECT_TRUE(a4->empty());
  EXPECT_EQ(net_.dns[12].servers4, L"");
  EXPECT_EQ(net_.dns[12].search, L"");
  EXPECT_EQ(net_.policy, L"");
  EXPECT_EQ(net_.routeCb, nullptr);  // the monitor's notifications cancelled
}

// The physical default is the route with the lowest sum of route and interface metric: the
// Ethernet route (25) through a link of metric 500 loses to the Wi-Fi route (150) through a link
// of metric 25, for the exclusion route and for the engine's socket alike.
TEST_F(WinTunnelConfigTest, PhysicalDefaultCountsTheInterfaceMetric) {
  net_.iface(7)->ip4.Metric = 500;
  auto w = tunnelservice::interfaceWatcher::watchInterface(net);
  ASSERT_TRUE(w) << w.error().Text();
  (*w)->Configure(binder(), config("Address = 10.8.0.2/24", "0.0.0.0/0"), {12, "tun"});
  auto err = (*w)->NextError(milliseconds(0));
  ASSERT_FALSE(err) << err->code << ": " << err->err.Text();
  EXPECT_TRUE(hasRoute(route("203.0.113.5/32", 8, 0, "10.0.0.1")));
  EXPECT_FALSE(hasRoute(route("203.0.113.5/32", 7, 0, "192.168.1.1")));
  const auto calls = bindCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].family, NetFamily::kIPv4);
  EXPECT_EQ(calls[0].ifindex, 8u);
  (*w)->Destroy();
}

TEST_F(WinTunnelConfigTest, AnAddressLeftOnADownLinkIsTakenOverAndRoutesAreNotDuplicated) {
  ASSERT_TRUE(net->AddAddress(9, prefix("10.8.0.2/24")));
  ASSERT_TRUE(net->AddAddress(7, prefix("192.168.1.20/24")));
  auto w = tunnelservice::interfaceWatcher::watchInterface(net);
  ASSERT_TRUE(w);
  (*w)->Configure(
      nullptr,
      config("Address = 10.8.0.2/24, fd00::2/64\nTable = off", "10.0.0.0/8, 10.0.0.0/8, fd00::/64"),
      {12, "tun"});
  auto err = (*w)->NextError(milliseconds(0));
  ASSERT_FALSE(err) << err->code << ": " << err->err.Text();
  auto a4 = net->Addresses(0, NetFamily::kIPv4);
  ASSERT_TRUE(a4);
  ASSERT_EQ(a4->size(), 2u);  // the stale copy gone, the physical link's own kept
  EXPECT_EQ((*a4)[0].ifindex, 7u);
  EXPECT_EQ((*a4)[1].ifindex, 12u);
  // Table = off: no routes at all; the IPv6 side set up without autoconfiguration.
  EXPECT_EQ(routes(NetFamily::kIPv4), before4);
  EXPECT_EQ(routes(NetFamily::kIPv6), before6);
  EXPECT_EQ(net_.iface(12)->ip6.RouterDiscoveryBehavior, RouterDiscoveryDisabled);
  EXPECT_EQ(net_.iface(12)->ip6.DadTransmits, 0u);
  EXPECT_TRUE(net_.iface(12)->ip4.UseAutomaticMetric);  // no default route: left to the system
  (*w)->Destroy();

  // The same with routes: one per destination however often it is listed.
  auto w2 = tunnelservice::interfaceWatcher::watchInterface(net);
  ASSERT_TRUE(w2);
  (*w2)->Configure(nullptr, config("Address = 10.8.0.2/24", "10.0.0.0/8, 10.1.2.3/8"), {12, "tun"});
  err = (*w2)->NextError(milliseconds(0));
  ASSERT_FALSE(err) << err->code << ": " << err->err.Text();
  EXPECT_TRUE(hasRoute(route("10.0.0.0/8", 12, 0)));
  EXPECT_EQ(routes(NetFamily::kIPv4).size(), before4.size() + 1);
  (*w2)->Destroy();
  EXPECT_EQ(routes(NetFamily::kIPv4), before4);
}

TEST_F(WinTunnelConfigTest, AFailedStepIsReportedWithItsCode) {
  auto w = tunnelservice::interfaceWatcher::watchInterface(net);
  ASSERT_TRUE(w);
  net_.failNext["SetIpInterfaceEntry"] = ERROR_ACCESS_DENIED;
  (*w)->Configure(nullptr, config("Address = 10.8.0.2/24", "0.0.0.0/0"), {12, "tun"});
  auto err = (*w)->NextError(milliseconds(0));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, tunnelservice::kErrorSetNetConfig);
  EXPECT_EQ(err->err.Errno(), EACCES);
  EXPECT_NE(err->err.Text().find("(error 5)"), std::string::npos) << err->err.Text();
  (*w)->Destroy();
  EXPECT_EQ(routes(NetFamily::kIPv4), before4);
  EXPECT_EQ(routes(NetFamily::kIPv6), before6);
}

}  // namespace

/*
 * Tests route and identity helpers on configurations parsed from text by conf::FromWgQuick. The
 * helpers decide which allowed IPs become routes per family, when peers cover a whole family and
 * which endpoints are exclusion targets. They also pick the default route on a live non-tunnel
 * link and derive a GUID from a configuration. Case tables carry a label that is printed with each
 * failing expectation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "tunnelservice/ifconfig.h"

namespace {

using platform::NetFamily;
using tunnelservice::computeRoutes;

// Every byte is set to v. parse gives the interface 1 and the peers 2, 3 and so on, so peer keys
// differ.
conf::Key keyOf(uint8_t v) {
  conf::Key k;
  k.Bytes.fill(v);
  return k;
}

conf::Config parse(const std::string& iface, const std::vector<std::string>& peers,
                   const std::string& name = "wg0") {
  // Interface lines follow the private key and each peer's lines follow its public key, so callers
  // pass only Address, AllowedIPs or Endpoint lines.
  std::string text = "[Interface]\nPrivateKey = " + keyOf(1).String() + "\n" + iface + "\n";
  uint8_t k = 2;
  for (const std::string& p : peers)
    text += "[Peer]\nPublicKey = " + keyOf(k++).String() + "\n" + p + "\n";
  auto c = conf::FromWgQuick(text, name);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

std::vector<std::string> texts(const std::vector<platform::NetRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.destination.String());
  return out;
}

TEST(ComputeRoutes, FamiliesFollowTheAddresses) {
  struct Case {
    const char* label;
    std::string iface;
    std::vector<std::string> peers;
    std::vector<std::string> v4, v6;
    bool default4, default6;
  };
  const Case cases[] = {
      {"IPv4 only keeps IPv6 out",
       "Address = 10.0.0.2/32",
       {"AllowedIPs = 0.0.0.0/0, ::/0"},
       {"0.0.0.0/0"},
       {},
       true,
       false},
      {"both families",
       "Address = 10.0.0.2/32, fd00::2/128",
       {"AllowedIPs = 0.0.0.0/0, ::/0"},
       {"0.0.0.0/0"},
       {"::/0"},
       true,
       true},
      {"IPv4-mapped address counts as IPv4",
       "Address = ::ffff:10.0.0.2",
       {"AllowedIPs = ::/0, 10.0.0.0/8"},
       {"10.0.0.0/8"},
       {},
       false,
       false},
      {"duplicates and host bits",
       "Address = 10.0.0.2/32",
       {"AllowedIPs = 10.1.2.3/8, 10.0.0.0/8, 192.168.7.9/24", "AllowedIPs = 10.0.0.0/8"},
       {"10.0.0.0/8", "192.168.7.0/24"},
       {},
       false,
       false},
      {"half routes are no default",
       "Address = 10.0.0.2/32",
       {"AllowedIPs = 0.0.0.0/1, 128.0.0.0/1"},
       {"0.0.0.0/1", "128.0.0.0/1"},
       {},
       false,
       false},
      {"sorted by destination",
       "Address = fd00::2/64",
       {"AllowedIPs = fd00:2::/32, fd00:1::/32, fd00:1::/48"},
       {},
       {"fd00:1::/32", "fd00:1::/48", "fd00:2::/32"},
       false,
       false},
      {"no peers", "Address = 10.0.0.2/32", {}, {}, {}, false, false},
  };
  for (const Case& c : cases) {
    conf::Config cfg = parse(c.iface, c.peers);
    // Both families use ifindex 7, the value each IPv4 route is checked against below.
    auto r4 = computeRoutes(NetFamily::kIPv4, cfg, 7);
    auto r6 = computeRoutes(NetFamily::kIPv6, cfg, 7);
    EXPECT_EQ(texts(r4.routes), c.v4) << c.label;
    EXPECT_EQ(texts(r6.routes), c.v6) << c.label;
    EXPECT_EQ(r4.foundDefault, c.default4) << c.label;
    EXPECT_EQ(r6.foundDefault, c.default6) << c.label;
    for (const auto& r : r4.routes) {
      EXPECT_EQ(r.ifindex, 7u);
      EXPECT_EQ(r.metric, 0u);
      EXPECT_TRUE(r.gateway.IsZero());
    }
  }
}

TEST(HasDefaultRoute, WholeOrBothHalves) {
  struct Case {
    std::string allowed;
    bool v4, v6;
  };
  const Case cases[] = {
      {"0.0.0.0/0", true, false},
      {"::/0", false, true},
      {"0.0.0.0/1, 128.0.0.0/1", true, false},
      {"0.0.0.0/1", false, false},
      {"::/1, 8000::/1", false, true},
      {"::/1, 8000::/2", false, false},
      {"::ffff:0.0.0.0/0", true, false},
      {"10.0.0.0/1", false, false},
  };
  for (const Case& c : cases) {
    // The empty interface part leaves no Address; hasDefaultRoute is given only the peers.
    conf::Config cfg = parse("", {"AllowedIPs = " + c.allowed});
    EXPECT_EQ(tunnelservice::hasDefaultRoute(NetFamily::kIPv4, cfg.Peers), c.v4) << c.allowed;
    EXPECT_EQ(tunnelservice::hasDefaultRoute(NetFamily::kIPv6, cfg.Peers), c.v6) << c.allowed;
  }
  // Halves from two different peers still add up.
  conf::Config two = parse("", {"AllowedIPs = 0.0.0.0/1", "AllowedIPs = 128.0.0.0/1"});
  EXPECT_TRUE(tunnelservice::hasDefaultRoute(NetFamily::kIPv4, two.Peers));
}

TEST(ExclusionTargets, OnlyLiteralsOfTheFamily) {
  // Only the IPv4 literal and the global IPv6 literal become targets. The host name, the zoned
  // link-local address and the AllowedIPs line give none.
  conf::Config cfg = parse(
      "", {"Endpoint = 192.0.2.1:51820", "Endpoint = vpn.example.com:443",
           "Endpoint = [2001:db8::7]:1", "Endpoint = [fe80::1%3]:1", "AllowedIPs = 10.0.0.0/8"});
  auto v4 = tunnelservice::exclusionTargets(NetFamily::kIPv4, cfg);
  auto v6 = tunnelservice::exclusionTargets(NetFamily::kIPv6, cfg);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].String(), "192.0.2.1");
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].String(), "2001:db8::7");
}

TEST(ChoosePhysicalDefault, LowestMetricOnLiveLinks) {
  // Builds an IPv4 route via gateway gw. len is the destination prefix length, so the default 0
  // gives a /0 route.
  auto route = [](const char* gw, uint32_t ifindex, uint32_t metric, uint8_t len = 0) {
    platform::NetRoute r;
    r.destination.length = len;
    r.gateway.family = NetFamily::kIPv4;
    auto a = conf::IPAddr::Parse(gw)->To4();
    std::memcpy(r.gateway.bytes.data(), a->Data(), 4);
    r.ifindex = ifindex;
    r.metric = metric;
    return r;
  };
  // Only down0 has false in its third field. Index 5, tun0, is passed below as the tunnel's own
  // link, and hasFamily rules out nov6. By the case labels, none of these three may be chosen.
  std::vector<platform::NetLink> links = {{2, "eth0", true, 1500},
                                          {3, "eth1", true, 1500},
                                          {4, "down0", false, 1500},
                                          {5, "tun0", true, 1420},
                                          {6, "nov6", true, 1500}};
  auto hasFamily = [](const platform::NetLink& l) { return l.name != "nov6"; };
  struct Case {
    const char* label;
    std::vector<platform::NetRoute> routes;
    const char* want;  // nullptr: none
  };
  const Case cases[] = {
      {"lowest metric wins",
       {route("192.0.2.1", 2, 600), route("198.51.100.1", 3, 100)},
       "198.51.100.1"},
      {"tie keeps the first",
       {route("192.0.2.1", 2, 100), route("198.51.100.1", 3, 100)},
       "192.0.2.1"},
      {"tunnel, down and family-less links skipped",
       {route("10.9.9.9", 5, 0), route("10.8.8.8", 4, 0), route("10.7.7.7", 6, 0),
        route("192.0.2.1", 2, 1000)},
       "192.0.2.1"},
      {"only /0 counts", {route("10.1.1.1", 2, 0, 1), route("192.0.2.1", 3, 50)}, "192.0.2.1"},
      {"none", {route("10.9.9.9", 5, 0)}, nullptr},
  };
  for (const Case& c : cases) {
    // Without a link-metric function the route metric alone decides, and a tie keeps the earlier
    // route.
    auto best = tunnelservice::choosePhysicalDefault(c.routes, links, 5, hasFamily);
    if (!c.want) {
      EXPECT_FALSE(best) << c.label;
      continue;
    }
    ASSERT_TRUE(best) << c.label;
    EXPECT_EQ(best->gateway.String(), c.want) << c.label;
  }

  // The cost is the route's metric plus the link's interface metric.
  struct MetricCase {
    const char* label;
    std::vector<platform::NetRoute> routes;
    std::map<uint32_t, uint32_t> linkMetric;  // ifindex -> interface metric; missing: unreadable
    const char* want;
  };
  const uint32_t kMax = 0xffffffffu;
  // The cases work out as follows. 10+50=60 loses to 25+5=30. 30+5 and 10+25 tie at 35, so the
  // first stays. 100+1 loses to 100+0. (kMax-5)+10 would wrap to 4 in 32 bits, yet must lose to
  // 1000. A link whose metric is nullopt is dropped even with route metric 0.
  const MetricCase metricCases[] = {
      {"a higher route metric on a cheaper link wins",
       {route("192.0.2.1", 2, 10), route("198.51.100.1", 3, 25)},
       {{2, 50}, {3, 5}},
       "198.51.100.1"},
      {"equal sums keep the first",
       {route("192.0.2.1", 2, 30), route("198.51.100.1", 3, 10)},
       {{2, 5}, {3, 25}},
       "192.0.2.1"},
      {"the interface metric alone decides between equal routes",
       {route("192.0.2.1", 2, 100), route("198.51.100.1", 3, 100)},
       {{2, 1}, {3, 0}},
       "198.51.100.1"},
      {"large metrics do not wrap around",
       {route("192.0.2.1", 2, kMax - 5), route("198.51.100.1", 3, 1000)},
       {{2, 10}, {3, 0}},
       "198.51.100.1"},
      {"a link whose metric cannot be read is skipped",
       {route("192.0.2.1", 2, 0), route("198.51.100.1", 3, 500)},
       {{3, 500}},
       "198.51.100.1"},
  };
  for (const MetricCase& c : metricCases) {
    auto best = tunnelservice::choosePhysicalDefault(
        c.routes, links, 5, hasFamily, [&](const platform::NetLink& l) -> std::optional<uint32_t> {
          auto it = c.linkMetric.find(l.ifindex);
          if (it == c.linkMetric.end()) return std::nullopt;
          return it->second;
        });
    ASSERT_TRUE(best) << c.label;
    EXPECT_EQ(best->gateway.String(), c.want) << c.label;
  }
}

TEST(DeterministicGUID, KnownAnswerAndOrderIndependence) {
  const std::string iface = "PrivateKey = dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=";
  // Builds the same two peers in either order under the given name. The second peer lists its
  // allowed IPs out of order, so the sorting shows afterwards.
  auto make = [&](bool swapped, const std::string& name) {
    std::string p1 = "[Peer]\nPublicKey = " + keyOf(1).String() + "\nAllowedIPs = 192.168.1.0/24\n";
    std::string p2 =
        "[Peer]\nPublicKey = " + keyOf(2).String() + "\nAllowedIPs = ::/0, 10.0.0.0/8, 0.0.0.0/0\n";
    std::string text = "[Interface]\n" + iface + "\n" + (swapped ? p2 + p1 : p1 + p2);
    auto c = conf::FromWgQuick(text, name);
    EXPECT_TRUE(c);
    return *c;
  };
  conf::Config a = make(false, "wg0");
  conf::Config b = make(true, "wg0");
  conf::Config other = make(false, "wg1");
  const auto ga = tunnelservice::deterministicGUID(a);
  // Computed independently from the same byte layout (BLAKE2s-256, GUID memory order).
  EXPECT_EQ(ga.String(), "{A74DC798-2535-D1C8-AC0E-261F42384835}");
  // Peer order leaves the GUID unchanged, while a different tunnel name changes it.
  EXPECT_EQ(tunnelservice::deterministicGUID(b), ga);
  EXPECT_FALSE(tunnelservice::deterministicGUID(other) == ga);
  // Sorting happened in place.
  EXPECT_EQ(b.Peers[0].PublicKey, keyOf(1));
  // b's second peer listed ::/0 first. After deterministicGUID its IPv4 entries come first, in
  // address order, and ::/0 last.
  EXPECT_EQ(b.Peers[1].AllowedIPs[0].String(), "0.0.0.0/0");
  EXPECT_EQ(b.Peers[1].AllowedIPs[2].String(), "::/0");
}

}  // namespace

/*
 * Tests of the bypass path, which sends traffic around the tunnel. It chooses a physical interface
 * from an IPv4 route table, binds sockets to it, runs a stub DNS resolver that rotates through its
 * servers, and builds an HTTP client on both. The interface choice is fed fake tables through
 * routeTables, whose three callbacks list routes and look up each interface's state and IPv4
 * metric. Each dial by the resolver or the client asks an interface source, a callback returning a
 * pair of bypass index and tunnel index; a nonzero tunnel with a zero bypass index refuses the
 * dial. A local DNS responder and an httplib server stand in for the network.
 */
#include "core/bypass/bypass.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "bypass/dns_responder.h"
#include "core/logger/logger.h"

namespace {

using namespace std::chrono_literals;
using bypass::internal::routeTables;
using platform::InterfaceRow;
using platform::IPv4RouteRow;

// Choosing the interface -----------------------------------------------------------------------

struct Iface {
  // The defaults describe an existing, up, IPv4-capable interface with metric 0, so {} in a case
  // means a usable interface.
  bool exists = true;
  bool up = true;
  bool ipv4 = true;
  uint32_t metric = 0;
};

// routes returns the rows as given. interface fails for unknown or non-existing indices and
// otherwise reports the up flag, and ipInterfaceMetric fails for unknown or non-IPv4 ones.
routeTables tables(std::vector<IPv4RouteRow> rows, std::map<uint32_t, Iface> ifaces) {
  routeTables t;
  // Each lambda captures its own copy, so the tables outlive the arguments.
  t.routes = [rows]() -> common::Result<std::vector<IPv4RouteRow>> { return rows; };
  t.interface = [ifaces](uint32_t i) -> common::Result<InterfaceRow> {
    auto it = ifaces.find(i);
    if (it == ifaces.end() || !it->second.exists) return common::Fail("no such device");
    return InterfaceRow{it->second.up};
  };
  t.ipInterfaceMetric = [ifaces](uint32_t i) -> common::Result<uint32_t> {
    auto it = ifaces.find(i);
    if (it == ifaces.end() || !it->second.ipv4) return common::Fail("not found");
    return it->second.metric;
  };
  return t;
}

// exclude is the tunnel index to skip, with 0 meaning none, and want is the expected result, with
// 0 meaning no interface.
struct PickCase {
  const char* name;
  std::vector<IPv4RouteRow> rows;
  std::map<uint32_t, Iface> ifaces;
  uint32_t exclude;
  uint32_t want;
};

class ResolveBypassIfindexTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(ResolveBypassIfindexTest, Picks) {
  const auto& c = GetParam();
  EXPECT_EQ(bypass::internal::resolveBypassIfindex(c.exclude, tables(c.rows, c.ifaces)), c.want);
}

// Each row is {prefix length, ifindex, route metric}, and only prefix 0 counts. The score is route
// metric plus interface metric, and the lowest wins. For example, 10+1=11, 5+3=8 and 1+50=51 pick
// index 3. The sum wraps at 32 bits, so 0xFFFFFFFF+2 gives 1, which beats 10. Ties keep table
// order, and with exclude 0 the tunnel competes and wins on metric 0.
INSTANTIATE_TEST_SUITE_P(
    Tables, ResolveBypassIfindexTest,
    ::testing::Values(
        PickCase{"NoRoutes", {}, {}, 0, 0},
        PickCase{"OnlyDefaultRoutesCount",
                 {{1, 2, 0}, {24, 3, 0}, {0, 4, 500}},
                 {{2, {}}, {3, {}}, {4, {}}},
                 0,
                 4},
        PickCase{
            "SmallestRoutePlusInterfaceMetric",
            {{0, 2, 10}, {0, 3, 5}, {0, 4, 1}},
            {{2, {true, true, true, 1}}, {3, {true, true, true, 3}}, {4, {true, true, true, 50}}},
            0,
            3},
        PickCase{
            "EqualMetricsFirstInTableWins", {{0, 7, 10}, {0, 3, 10}}, {{7, {}}, {3, {}}}, 0, 7},
        PickCase{"TunnelExcludedWhenKnown", {{0, 9, 0}, {0, 2, 100}}, {{9, {}}, {2, {}}}, 9, 2},
        PickCase{"TunnelTakesPartWhileUnknown", {{0, 9, 0}, {0, 2, 100}}, {{9, {}}, {2, {}}}, 0, 9},
        PickCase{
            "DownInterfaceSkipped", {{0, 2, 0}, {0, 3, 100}}, {{2, {true, false}}, {3, {}}}, 0, 3},
        PickCase{
            "MissingInterfaceSkipped", {{0, 2, 0}, {0, 3, 100}}, {{2, {false}}, {3, {}}}, 0, 3},
        PickCase{"NoIPv4StackSkipped",
                 {{0, 2, 0}, {0, 3, 100}},
                 {{2, {true, true, false}}, {3, {}}},
                 0,
                 3},
        PickCase{"OnlyTheTunnelLeft", {{0, 9, 0}}, {{9, {}}}, 9, 0},
        PickCase{"MetricSumWrapsAsUnsigned32",
                 {{0, 2, 0xFFFFFFFF}, {0, 3, 10}},
                 {{2, {true, true, true, 2}}, {3, {}}},
                 0,
                 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Collects log output under a mutex, in case the logger writes from another thread.
class CaptureWriter : public logger::Writer {
 public:
  common::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu);
    text.append(data);
    // Returning the full size tells the logger every write completed.
    return data.size();
  }
  std::mutex mu;
  std::string text;
};

TEST(ResolveBypassIfindex, TableFailureIsLoggedAndGivesNone) {
  auto capture = std::make_shared<CaptureWriter>();
  auto previous = logger::Default().GetOutput();
  logger::SetOutput(capture);
  // Turning the timestamp off lets the captured line be compared exactly.
  logger::SetDateTime(false);
  routeTables t = tables({}, {});
  t.routes = []() -> common::Result<std::vector<IPv4RouteRow>> {
    return common::Fail("netlink socket: permission denied");
  };
  // A failing routes callback gives 0, the same as having no route.
  EXPECT_EQ(bypass::internal::resolveBypassIfindex(0, t), 0u);
  // Output is restored before the comparison, so later tests log normally whatever happens.
  logger::SetOutput(previous);
  logger::SetDateTime(true);
  EXPECT_EQ(capture->text,
            "[bypass] GetIPForwardTable2 failed: netlink socket: permission denied\n");
}

TEST(ResolveBypassIfindex, SystemTableAnswers) {
  // Whatever this machine has, the answer is an existing interface or none, and excluding
  // it gives something else.
  uint32_t got = bypass::ResolveBypassIfindex(0);
  // Returning 0 here only means the machine has no default route, so the test skips rather than
  // fails.
  if (got == 0) GTEST_SKIP() << "no IPv4 default route here";
  char name[IF_NAMESIZE];
  EXPECT_NE(if_indextoname(got, name), nullptr);
  // Excluding the chosen index must give another interface or 0.
  EXPECT_NE(bypass::ResolveBypassIfindex(got), got);
}

// Binding sockets ------------------------------------------------------------------------------

std::string boundDevice(int fd) {
  // One byte beyond IF_NAMESIZE, zero-filled, keeps the name terminated even if the kernel fills
  // the whole buffer.
  char name[IF_NAMESIZE + 1] = {0};
  socklen_t len = sizeof name;
  // "?" marks a failed query, distinct from "" for an unbound socket.
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

TEST(BindSocket, FollowsTheInterfaceSource) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A source of {0, 0} means no bypass interface and no tunnel, so the socket is left unbound.
  auto none = bypass::internal::bindSocket(fd, [] { return std::pair<uint32_t, uint32_t>{0, 0}; });
  EXPECT_TRUE(none) << "no tunnel: left to the ordinary routes";
  EXPECT_EQ(boundDevice(fd), "");

  // Tunnel 42 is up but there is no bypass interface, so the bind is refused and the socket stays
  // unbound.
  auto refused = bypass::internal::bindSocket(fd, [] {
    return std::pair<uint32_t, uint32_t>{0, 42};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "bypass: no physical default route while tunnel is up");
  EXPECT_EQ(boundDevice(fd), "");

  // An index with no interface behind it makes the bind fail.
  auto gone = bypass::internal::bindSocket(fd, [] {
    return std::pair<uint32_t, uint32_t>{999999, 42};
  });
  EXPECT_FALSE(gone);

  // SO_BINDTODEVICE needs privilege, so a successful bind is checked only as root.
  if (geteuid() == 0) {
    uint32_t lo = if_nametoindex("lo");
    auto bound = bypass::internal::bindSocket(fd, [lo] {
      return std::pair<uint32_t, uint32_t>{lo, 42};
    });
    EXPECT_TRUE(bound) << bound.error().Text();
    EXPECT_EQ(boundDevice(fd), "lo");
  }
  close(fd);
}

// The resolver ---------------------------------------------------------------------------------

TEST(StubResolver, PublicListInOrder) {
  // The order matters because the resolver rotates through the list in this order.
  EXPECT_EQ(bypass::PublicResolvers(),
            (std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53", "77.88.8.8:53"}));
}

TEST(StubResolver, DialMapsNetworksAndRotates) {
  std::atomic<uint64_t> counter{0};
  // The shared counter picks the next server, and the null source means sockets are never bound.
  bypass::internal::stubResolver r({"127.0.0.1:5301", "127.0.0.2:5302", "127.0.0.3:5303"}, &counter,
                                   nullptr);
  auto ctx = common::Context::Background();
  // IPv6 networks are refused before the counter moves.
  for (const char* v6 : {"udp6", "tcp6"}) {
    auto d = r.dial(ctx, v6);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "bypass resolver: v6 disabled");
  }
  EXPECT_EQ(counter, 0u) << "a refused dial takes no turn";
  std::vector<std::string> seen;
  // Four dials over three servers: the fourth wraps back to the first.
  for (int i = 0; i < 4; ++i) {
    auto d = r.dial(ctx, "udp");
    ASSERT_TRUE(d) << d.error().Text();
    int type = 0;
    socklen_t len = sizeof type;
    getsockopt(d->fd, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_DGRAM);
    seen.push_back(d->server);
    close(d->fd);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1:5301", "127.0.0.2:5302", "127.0.0.3:5303",
                                            "127.0.0.1:5301"}));
}

TEST(StubResolver, DialRefusedWhileTunnelUpWithoutPhysicalRoute) {
  std::atomic<uint64_t> counter{0};
  // Source {0, 7}: tunnel 7 is up with no bypass route.
  bypass::internal::stubResolver r({"127.0.0.1:53"}, &counter, [] {
    return std::pair<uint32_t, uint32_t>{0, 7};
  });
  auto d = r.dial(common::Context::Background(), "tcp");
  ASSERT_FALSE(d);
  // The error names the network as tcp4 and the server, then gives the refusal.
  EXPECT_EQ(d.error().Text(),
            "dial tcp4 127.0.0.1:53: bypass: no physical default route while tunnel is up");
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns.records["svc.test"] = {"192.0.2.10", "192.0.2.11"};
    // The cname: prefix makes this entry an alias of svc.test.
    dns.records["alias.test"] = {"cname:svc.test"};
    dns.records["big.test"] = {"192.0.2.20"};
    // An empty list means the name has no A records.
    dns.records["v6only.test"] = {};
    // Answers for big.test come back truncated over UDP, which forces a TCP retry.
    dns.truncateOverUDP = {"big.test"};
  }
  // Port 0 lets the responder pick a free port, which dns.port() reports.
  testsupport::DnsResponder dns{"127.0.0.1", 0};
  std::atomic<uint64_t> counter{0};
};

TEST_F(LookupTest, AnswersFollowCNAMEsAndTruncation) {
  bypass::internal::stubResolver r({"127.0.0.1:" + std::to_string(dns.port())}, &counter, nullptr);
  auto ctx = common::Context::Background();
  // A mixed-case name with a trailing dot resolves like svc.test. A name with no A records and a
  // malformed name both give "no such host".
  struct Case {
    std::string host;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"svc.test", {"192.0.2.10", "192.0.2.11"}, ""},
      {"SVC.Test.", {"192.0.2.10", "192.0.2.11"}, ""},
      {"alias.test", {"192.0.2.10", "192.0.2.11"}, ""},
      {"big.test", {"192.0.2.20"}, ""},
      {"missing.test", {}, "no such host"},
      {"v6only.test", {}, "no such host"},
      {"bad..name", {}, "no such host"},
  };
  for (const auto& c : cases) {
    auto got = r.LookupA(ctx, c.host);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.host << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.host;
    } else {
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error().Text(), c.err) << c.host;
    }
  }
  // Only big.test was retried, so exactly one TCP query arrives.
  EXPECT_EQ(dns.tcpQueries, 1) << "only the truncated answer is asked again over TCP";
}

TEST_F(LookupTest, SilentServerTimesOutAndTheNextIsAsked) {
  // The first server never answers; the second attempt rotates to the responder.
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  // getsockname reads back the port the kernel chose for the port 0 bind.
  getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  bypass::internal::stubResolver r({"127.0.0.1:" + std::to_string(ntohs(sa.sin_port)),
                                    "127.0.0.1:" + std::to_string(dns.port())},
                                   &counter, nullptr);
  // The 300ms deadline runs out while waiting on the silent server.
  auto short_ = common::Context::WithTimeout(common::Context::Background(), 300ms);
  auto timedOut = r.LookupA(short_, "svc.test");
  ASSERT_FALSE(timedOut);
  EXPECT_NE(timedOut.error().Text().find("context deadline exceeded"), std::string::npos)
      << timedOut.error().Text();

  // Resetting the counter puts the rotation at the same starting point as the timed-out lookup.
  // The second lookup therefore starts on the same server and still succeeds through the
  // responder.
  counter = 0;
  auto got = r.LookupA(common::Context::Background(), "svc.test");
  ASSERT_TRUE(got) << got.error().Text();
  // front() is the first A record in the responder's order.
  EXPECT_EQ(got->front(), "192.0.2.10");
  close(silent);
}

// The client -----------------------------------------------------------------------------------

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hi", "text/plain");
    });
    // The redirect points at the name localhost, not an IP, so following it needs a lookup.
    srv.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://localhost:" + std::to_string(port) + "/hello");
    });
    // bind_to_any_port returns the free port it chose; listening runs on its own thread, and SetUp
    // waits until it is running.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // stop makes listen_after_bind return, so the join can finish.
    srv.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/hello"; }
  httplib::Server srv;
  int port = 0;
  std::thread thread;
};

TEST_F(ClientTest, UnboundWithoutTunnelRefusedWithTunnelButNoRoute) {
  auto ctx = common::Context::Background();
  auto plain = bypass::newBypassHTTPClient([] { return std::pair<uint32_t, uint32_t>{0, 0}; }, 5s);
  // The timeout given to the factory appears in the client's options.
  EXPECT_EQ(plain->options().timeout, 5s);
  auto ok = plain->Get(ctx, url());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "hi");

  auto refusing = bypass::newBypassHTTPClient(
      [] {
        return std::pair<uint32_t, uint32_t>{0, 3};
      },
      5s);
  auto refused = refusing->Get(ctx, url());
  ASSERT_FALSE(refused);
  // The error wraps the method and the quoted URL, then "dial tcp", then the refusal.
  EXPECT_EQ(refused.error().Text(), "Get \"" + url() +
                                        "\": dial tcp: bypass: no physical default route while "
                                        "tunnel is up");
  // A name needs the resolver first, whose own socket is refused the same way.
  auto byName = refusing->Get(ctx, "http://service.invalid/x");
  ASSERT_FALSE(byName);
  EXPECT_NE(byName.error().Text().find("bypass: no physical default route while tunnel is up"),
            std::string::npos)
      << byName.error().Text();
}

TEST_F(ClientTest, BoundToLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "binding a socket to an interface needs CAP_NET_RAW";
  uint32_t lo = if_nametoindex("lo");
  std::atomic<int> asked{0};
  auto client = bypass::newBypassHTTPClient(
      [lo, &asked] {
        ++asked;
        return std::pair<uint32_t, uint32_t>{lo, 99};
      },
      5s);
  auto ok = client->Get(common::Context::Background(), url());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "hi");
  EXPECT_GE(asked, 1);
}

TEST_F(ClientTest, RedirectToAnUnresolvedNameIsNotLookedUpBySystem) {
  // "localhost" would resolve through the system's resolver; the client must not ask it.
  auto client = bypass::newBypassHTTPClient([] { return std::pair<uint32_t, uint32_t>{0, 0}; }, 5s);
  auto got = client->Get(common::Context::Background(),
                         "http://127.0.0.1:" + std::to_string(port) + "/elsewhere");
  ASSERT_FALSE(got);
  // The redirect fails at a lookup instead of reaching the server through localhost.
  EXPECT_NE(got.error().Text().find("lookup"), std::string::npos) << got.error().Text();
}

TEST(Source, FromTunnelIndex) {
  // With no tunnel index, the source yields {0, 0}.
  auto none = bypass::SourceFromTunnelIndex([] { return std::optional<uint32_t>{}; });
  EXPECT_EQ(none(), (std::pair<uint32_t, uint32_t>{0, 0}));
  // With index 0 present, the bypass interface is computed with nothing excluded, and the tunnel
  // is reported as 0.
  auto idle = bypass::SourceFromTunnelIndex([] { return std::optional<uint32_t>{0}; });
  EXPECT_EQ(idle().first, bypass::ResolveBypassIfindex(0));
  EXPECT_EQ(idle().second, 0u);
}

}  // namespace

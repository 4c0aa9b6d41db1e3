// The AmneziaWG manager on a real TUN device with real routes and DNS, against a server end
// run by our own engine. run.sh builds the rig and starts this program inside the client
// namespace (with a private /etc overlay); started any other way it skips itself.

#include <gtest/gtest.h>
#include <net/if.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "awg/manager.h"
#include "integration/rig_util.h"
#include "ringlogger/ringlogger.h"
#include "tunnelservice/tunnelmanager.h"

namespace {

using namespace std::chrono_literals;
using rigutil::env;
using rigutil::eventually;
using rigutil::ok;
using rigutil::sh;
using tunnel::Status;

// Yields an empty string when the file cannot be opened, because the stream iterator then reads
// nothing.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Each test builds a new manager, records the main routing tables first, and TearDown disconnects
// and then checks that the link is gone and that the routes and /etc/resolv.conf are back to their
// recorded state.
class AwgRig : public ::testing::Test {
 protected:
  // This runs once for the whole suite, so every test compares against the resolv.conf read here.
  // The ring logger's directory is set so that ringLines() reads the lines written by the tunnel
  // runs; without the rig variables the method returns at once and SetUp skips.
  static void SetUpTestSuite() {
    if (env("AWG_IT_PRODUCT").empty()) return;
    ringlogger::internal::setRootDirectoryForTest(env("AWG_IT_RING_DIR"));
    originalResolv_ = readFile("/etc/resolv.conf");
  }

  void SetUp() override {
    // A skipped test leaves m_ null, which is what makes TearDown return early.
    if (env("AWG_IT_PRODUCT").empty())
      GTEST_SKIP() << "run through run.sh (needs the namespace rig)";
    veth1_ = env("AWG_IT_VETH1");
    veth2_ = env("AWG_IT_VETH2");
    m_ = std::make_unique<awg::linuxManager>(env("AWG_IT_PRODUCT"));
    name_ = m_->TunnelName();
    // The snapshot is taken after the manager is created and before any connect, so it holds only
    // the rig's own routes.
    routesBefore_ = routes();
  }
  void TearDown() override {
    if (!m_) return;
    // Disconnect is called even when the test has already disconnected or the run has died, so it
    // must succeed when no tunnel is up.
    EXPECT_TRUE(m_->Disconnect(bg_));
    m_.reset();
    // Every test leaves the namespace as it found it.
    EXPECT_FALSE(linkExists());
    EXPECT_EQ(routes(), routesBefore_);
    EXPECT_EQ(readFile("/etc/resolv.conf"), originalResolv_);
  }

  std::string config(const std::string& address = "10.100.0.2/32",
                     const std::string& allowed = "0.0.0.0/0",
                     const std::string& endpoint = "10.99.7.1:51820",
                     const std::string& extra = "") {
    // `extra` is placed at the end of the [Interface] section, before [Peer], so that lines such
    // as "Table = off" apply to the interface.
    return "[Interface]\nPrivateKey = " + env("AWG_IT_CLI_PRIV") + "\nAddress = " + address +
           "\nDNS = 10.100.0.53, example.test\nMTU = 1380\n" + extra +
           "\n[Peer]\nPublicKey = " + env("AWG_IT_SRV_PUB") + "\nAllowedIPs = " + allowed +
           "\nEndpoint = " + endpoint + "\nPersistentKeepalive = 5\n";
  }

  // if_nametoindex returns 0 when no interface has that name.
  bool linkExists() { return if_nametoindex(name_.c_str()) != 0; }
  static std::string routes() {
    // Link-local IPv6 routes are filtered out, so the before-and-after comparison covers only the
    // other routes.
    return sh("ip -4 route show table main; ip -6 route show table main | grep -v '^fe80'");
  }
  bool ping(std::chrono::milliseconds limit = 10s) {
    // The single-packet ping is retried until it succeeds or `limit` passes.
    return eventually([] { return ok("ping -c1 -W1 10.100.0.1"); }, limit);
  }
  std::string fetch() {
    // curl is retried until it prints something, for at most 8 s; if it never does, the result is
    // empty, which the callers' comparisons then reject.
    std::string out;
    eventually([&] { return !(out = sh("curl -s --max-time 3 http://10.100.0.1:8080/")).empty(); },
               8s);
    return out;
  }
  std::vector<std::string> ringLines() {
    std::vector<std::string> out;
    // Without a global ring logger the list is simply empty.
    if (auto* g = ringlogger::Global())
      for (auto& l : g->Lines()) out.push_back(l.text);
    return out;
  }
  size_t countLogged(const std::string& needle) {
    size_t n = 0;
    // Each line counts at most once, because the bool converts to 0 or 1 however often the needle
    // appears in it.
    for (auto& l : ringLines()) n += has(l, needle);
    return n;
  }

  // Inline static, so the once-per-suite setup can fill it and every test reads the same value.
  inline static std::string originalResolv_;
  common::Context bg_ = common::Context::Background();
  std::unique_ptr<awg::linuxManager> m_;
  std::string name_, veth1_, veth2_, routesBefore_;
};

TEST_F(AwgRig, FullTunnelUpAndDown) {
  ASSERT_TRUE(m_->Connect(bg_, config()));
  EXPECT_EQ(*m_->GetStatus(bg_), Status::Connected);
  ASSERT_TRUE(eventually([&] { return has(sh("ip -4 addr show dev " + name_), "10.100.0.2/32"); }));
  EXPECT_TRUE(has(sh("ip link show dev " + name_), "mtu 1380"));
  ASSERT_TRUE(ping());
  EXPECT_EQ(fetch(), "10.100.0.2");  // the server saw the tunnel address

  const std::string r = routes();
  EXPECT_TRUE(has(r, "default dev " + name_)) << r;
  // The endpoint gets a host route through the physical veth, so the encrypted traffic does not
  // enter the tunnel's own default route; the physical default is then expected at metric 100.
  EXPECT_TRUE(has(r, "10.99.7.1 via 10.99.7.1 dev " + veth1_)) << r;  // endpoint exclusion
  EXPECT_TRUE(has(r, "default via 10.99.7.1 dev " + veth1_ + " metric 100")) << r;
  EXPECT_TRUE(has(sh("ip route get 10.100.0.1"), "dev " + name_));
  const std::string resolv = readFile("/etc/resolv.conf");
  EXPECT_TRUE(has(resolv, "nameserver 10.100.0.53")) << resolv;
  EXPECT_TRUE(has(resolv, "search example.test")) << resolv;
  // The index is polled because the manager may learn it only after Connect has returned.
  EXPECT_TRUE(
      eventually([&] { return m_->TunnelInterfaceIndex() == if_nametoindex(name_.c_str()); }));
  const std::string path = m_->ConfigPath();
  EXPECT_TRUE(std::ifstream(path).good());

  ASSERT_TRUE(m_->Disconnect(bg_));
  EXPECT_EQ(*m_->GetStatus(bg_), Status::Disconnected);
  EXPECT_FALSE(linkExists());
  EXPECT_EQ(routes(), routesBefore_);
  EXPECT_EQ(readFile("/etc/resolv.conf"), originalResolv_);
  EXPECT_FALSE(std::ifstream(path).good());
  EXPECT_EQ(m_->TunnelInterfaceIndex(), 0u);
  EXPECT_FALSE(ok("ping -c1 -W1 -I " + name_ + " 10.100.0.1"));
}

TEST_F(AwgRig, RunnerDyingIsReportedAndCleanedUp) {
  // Delaying the exit watcher keeps the Error status visible long enough to be observed before
  // cleanup moves the status to Disconnected.
  m_->setExitWatcherDelayForTest(800ms);
  ASSERT_TRUE(m_->Connect(bg_, config()));
  ASSERT_TRUE(ping());
  const std::string path = m_->ConfigPath();
  // Deleting the link from outside ends the run without going through Disconnect.
  ASSERT_TRUE(ok("ip link del " + name_));
  EXPECT_TRUE(eventually([&] { return *m_->GetStatus(bg_) == Status::Error; }));
  EXPECT_TRUE(eventually([&] { return *m_->GetStatus(bg_) == Status::Disconnected; }));
  EXPECT_FALSE(std::ifstream(path).good());
  EXPECT_TRUE(eventually([&] { return routes() == routesBefore_; }));
  EXPECT_EQ(readFile("/etc/resolv.conf"), originalResolv_);
}

TEST_F(AwgRig, SecondConnectReplacesTheFirstTunnel) {
  ASSERT_TRUE(m_->Connect(bg_, config()));
  ASSERT_TRUE(ping());
  ASSERT_TRUE(m_->Connect(bg_, config("10.100.0.3/32")));
  ASSERT_TRUE(ping());
  EXPECT_EQ(fetch(), "10.100.0.3");
  const std::string addrs = sh("ip -4 addr show dev " + name_);
  EXPECT_TRUE(has(addrs, "10.100.0.3/32"));
  EXPECT_FALSE(has(addrs, "10.100.0.2"));
  const std::string r = routes();
  size_t exclusions = 0;
  // Each match advances `p` by one, so every occurrence of the exclusion route is counted exactly
  // once.
  for (size_t p = 0; (p = r.find("10.99.7.1 via", p)) != std::string::npos; ++p) exclusions++;
  EXPECT_EQ(exclusions, 1u) << r;
  // Every run so far has shut down but the one still up.
  EXPECT_EQ(countLogged("] Shutting down") + 1, countLogged("] Startup complete"));
}

TEST_F(AwgRig, TableOffAppliesAddressMtuAndDnsButNoRoutes) {
  ASSERT_TRUE(
      m_->Connect(bg_, config("10.100.0.2/32", "0.0.0.0/0", "10.99.7.1:51820", "Table = off\n")));
  ASSERT_TRUE(eventually([&] { return has(sh("ip -4 addr show dev " + name_), "10.100.0.2/32"); }));
  ASSERT_TRUE(eventually([&] { return has(readFile("/etc/resolv.conf"), "10.100.0.53"); }));
  EXPECT_TRUE(has(sh("ip link show dev " + name_), "mtu 1380"));
  EXPECT_EQ(routes(), routesBefore_);  // no tunnel route, no exclusion, metrics untouched
}

TEST_F(AwgRig, IPv4OnlyConfigurationIgnoresIPv6DefaultRoute) {
  ASSERT_TRUE(m_->Connect(bg_, config("10.100.0.2/32", "0.0.0.0/0, ::/0")));
  ASSERT_TRUE(ping());
  // The address is IPv4 only, so the interface gets no global IPv6 address and the allowed ::/0
  // must not produce an IPv6 route on it.
  EXPECT_EQ(sh("ip -6 addr show dev " + name_ + " scope global"), "");
  EXPECT_FALSE(has(sh("ip -6 route show table main | grep -v '^fe80::/64'"), name_));
}

TEST_F(AwgRig, HalfDefaultRoutesKeepEndpointOnThePhysicalLink) {
  ASSERT_TRUE(m_->Connect(bg_, config("10.100.0.2/32", "0.0.0.0/1, 128.0.0.0/1")));
  ASSERT_TRUE(ping());
  const std::string r = routes();
  EXPECT_TRUE(has(r, "0.0.0.0/1 dev " + name_)) << r;
  EXPECT_TRUE(has(r, "128.0.0.0/1 dev " + name_)) << r;
  EXPECT_FALSE(has(r, "10.99.7.1 via")) << r;  // no exclusion route
  // The two half routes are more specific than any default, so no exclusion route is added, and
  // the physical default is expected at metric 10 here, not at the 100 seen in the full-tunnel
  // test.
  EXPECT_TRUE(has(r, "default via 10.99.7.1 dev " + veth1_ + " metric 10")) << r;
  EXPECT_EQ(fetch(), "10.100.0.2");
}

TEST_F(AwgRig, HostNameEndpointGetsNoExclusionRoute) {
  {
    // The name is added to the overlay's hosts file, so the endpoint must be resolved by name and
    // has no literal address to exclude.
    std::ofstream hosts("/etc/hosts", std::ios::app);  // the overlay's copy
    hosts << "10.99.7.1 awg-srv.test\n";
  }
  ASSERT_TRUE(m_->Connect(bg_, config("10.100.0.2/32", "0.0.0.0/0", "awg-srv.test:51820")));
  ASSERT_TRUE(ping());
  const std::string r = routes();
  EXPECT_TRUE(has(r, "default dev " + name_)) << r;
  EXPECT_FALSE(has(r, "10.99.7.1 via")) << r;
}

TEST_F(AwgRig, DefaultRouteChangeRebindsTheOuterSocket) {
  ASSERT_TRUE(m_->Connect(bg_, config()));
  ASSERT_TRUE(ping());
  // The log line names the interface by index, so both veth indices are turned into the exact text
  // to look for.
  const unsigned idx1 = if_nametoindex(veth1_.c_str());
  const unsigned idx2 = if_nametoindex(veth2_.c_str());
  const std::string bind2 = "Binding v4 socket to interface " + std::to_string(idx2);
  const std::string bind1 = "Binding v4 socket to interface " + std::to_string(idx1);
  ASSERT_TRUE(eventually([&] { return countLogged(bind1) >= 1; }));
  // This count lets the later check require a new bind to veth1, not the one logged at connect.
  const size_t before1 = countLogged(bind1);

  // A better physical default route appears: the socket follows it within the debounce window.
  ASSERT_TRUE(ok("ip route add default via 10.98.7.1 dev " + veth2_ + " metric 50"));
  // 2500 ms leaves room for the debounce before the socket is rebound.
  EXPECT_TRUE(eventually([&] { return countLogged(bind2) >= 1; }, 2500ms));
  EXPECT_TRUE(ping(5s));
  EXPECT_EQ(fetch(), "10.100.0.2");

  // It goes away again: back to the first link, and traffic continues.
  ASSERT_TRUE(ok("ip route del default via 10.98.7.1 dev " + veth2_ + " metric 50"));
  EXPECT_TRUE(eventually([&] { return countLogged(bind1) > before1; }, 2500ms));
  EXPECT_TRUE(ping(5s));
}

TEST_F(AwgRig, FailedConnectsLeaveNothingBehind) {
  // Unparsable text, a few binary bytes including NULs, an out-of-range endpoint port and a very
  // long run of brackets must each fail without creating a link or changing the routes.
  const std::string bad[] = {
      "garbage",
      std::string("\xff\xfe\x00[\x00I\x00", 7),
      config("10.100.0.2/32", "0.0.0.0/0", "10.99.7.1:99999"),
      std::string(300000, '['),
  };
  for (const auto& t : bad) {
    auto st = m_->Connect(bg_, t);
    EXPECT_FALSE(st);
    EXPECT_FALSE(linkExists());
    EXPECT_EQ(routes(), routesBefore_);
  }
  // Valid text whose IPv6 address the system refuses: the run fails after the IPv4 side was
  // set up, the connect reports that failure (not a connection), and the run's teardown takes
  // everything back.
  ASSERT_TRUE(ok("sysctl -qw net.ipv6.conf.all.disable_ipv6=1"));
  ASSERT_TRUE(ok("sysctl -qw net.ipv6.conf.default.disable_ipv6=1"));
  auto st = m_->Connect(bg_, config("10.100.0.2/32, fd00:7::2/128", "0.0.0.0/0, ::/0"));
  ASSERT_FALSE(st);
  // rfind with position 0 matches only at the start, so this checks that the error begins with the
  // prefix.
  EXPECT_EQ(st.error().Text().rfind("failed to start tunnel: ", 0), 0u) << st.error().Text();
  EXPECT_EQ(*m_->GetStatus(bg_), Status::Error);
  EXPECT_TRUE(eventually([&] { return !linkExists(); }));
  EXPECT_EQ(routes(), routesBefore_);
  EXPECT_EQ(readFile("/etc/resolv.conf"), originalResolv_);
  EXPECT_GE(
      countLogged("Unable to set interface addresses, routes, dns, and/or interface settings: "),
      1u);
  // IPv6 is turned back on for the following tests; the results are not checked.
  ok("sysctl -qw net.ipv6.conf.all.disable_ipv6=0");
  ok("sysctl -qw net.ipv6.conf.default.disable_ipv6=0");
}

}  // namespace

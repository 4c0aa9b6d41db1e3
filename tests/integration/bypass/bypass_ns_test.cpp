// The interface-bound HTTP client for real: a client namespace with a "physical" veth link that
// holds a default route and a TUN device standing for the tunnel with the two half-space routes
// (0.0.0.0/1, 128.0.0.0/1), and a server namespace behind the veth with an HTTP server and DNS
// responders on the public resolvers' addresses. Nothing here touches the host's own links or
// routes: the test thread enters the namespaces itself and removes them on every path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "bypass/dns_responder.h"
#include "core/bypass/bypass.h"
#include "core/httpclient/httpclient.h"
#include "integration/rig_ns.h"

namespace {

using namespace std::chrono_literals;

// The TUN device's name, the server's address on its loopback, the client's veth address, and the
// name the DNS responders answer with the server's address.
const char kTun[] = "tun-bp0";
const char kServerIP[] = "10.201.1.80";
const char kClientIP[] = "10.201.0.2";
const char kHost[] = "service.test";

// Output is discarded and the raw status from std::system is returned, so 0 means the command
// succeeded.
int sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

class BypassNS : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test skips itself instead of failing when it lacks root, the TUN device or iproute2.
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: creates network namespaces, a TUN device and routes";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    if (sh("ip -V") != 0) GTEST_SKIP() << "iproute2 (ip) is not installed";
    // The counter gives each test in this process namespace names of its own.
    static std::atomic<int> counter{0};
    std::string base = rigns::Name("bp", std::to_string(counter++));
    cli_ = base + "-c";
    srv_ = base + "-s";
    // The thread's original namespace is kept open so TearDown can bring the thread back to it.
    origNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(origNs_, 0);
    ASSERT_EQ(sh("ip netns add " + cli_), 0);
    // Each flag is set right after its namespace is created, so TearDown deletes only what exists
    // even when a later assertion ends SetUp early.
    cliCreated_ = true;
    ASSERT_EQ(sh("ip netns add " + srv_), 0);
    srvCreated_ = true;

    const std::string c = "ip -n " + cli_ + " ", s = "ip -n " + srv_ + " ";
    for (const std::string& cmd : {
             c + "link set lo up",
             c + "link add phys0 type veth peer name phys0p",
             c + "link set phys0p netns " + srv_,
             c + "addr add " + kClientIP + "/24 dev phys0",
             c + "link set phys0 up",
             c + "route add default via 10.201.0.1 dev phys0 metric 100",
             s + "link set lo up",
             s + "addr add 10.201.0.1/24 dev phys0p",
             s + "link set phys0p up",
             s + "addr add " + kServerIP + "/32 dev lo",
             s + "addr add 1.1.1.1/32 dev lo",
             s + "addr add 8.8.8.8/32 dev lo",
             s + "addr add 77.88.8.8/32 dev lo",
         })
      ASSERT_EQ(sh(cmd), 0) << cmd;

    // The far side: everything created while this thread is in the server namespace lives
    // there (sockets, and the server's threads).
    ASSERT_TRUE(enter(srv_));
    http_ = std::make_unique<httplib::Server>();
    // The handler runs on the server's threads, so each caller's address is recorded under the
    // mutex.
    http_->Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        peers_.push_back(req.remote_addr);
      }
      res.set_content("hello from the far side", "text/plain");
    });
    // Binding while the thread is in the server namespace puts the listening socket there.
    ASSERT_TRUE(http_->bind_to_port(kServerIP, 8080));
    httpThread_ = std::thread([this] { http_->listen_after_bind(); });
    while (!http_->is_running()) std::this_thread::sleep_for(1ms);
    // One responder for each public resolver address, each answering the test name with the
    // server's address.
    for (const char* ip : {"1.1.1.1", "8.8.8.8", "77.88.8.8"}) {
      dns_.push_back(std::make_unique<testsupport::DnsResponder>(ip, 53));
      dns_.back()->records[kHost] = {kServerIP};
    }

    // The near side, with the "tunnel".
    ASSERT_TRUE(enter(cli_));
    // Non-blocking, so drainTunnel's read returns once the queue is empty instead of waiting.
    tunFd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(tunFd_, 0);
    ifreq ifr{};
    // IFF_NO_PI delivers bare IP packets, so byte 0 of each read holds the IP version.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The request is zero-initialised, so copying at most IFNAMSIZ - 1 characters keeps the name
    // terminated.
    std::strncpy(ifr.ifr_name, kTun, IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tunFd_, TUNSETIFF, &ifr), 0) << strerror(errno);
    // The two /1 routes are longer prefixes than the default route, so every IPv4 destination goes
    // to the TUN device unless a socket is bound elsewhere.
    for (const std::string& cmd : {
             c + "addr add 10.202.0.2/32 dev " + kTun,
             c + "link set " + kTun + " up",
             c + "route add 0.0.0.0/1 dev " + std::string(kTun),
             c + "route add 128.0.0.0/1 dev " + std::string(kTun),
         })
      ASSERT_EQ(sh(cmd), 0) << cmd;
    tunIndex_ = if_nametoindex(kTun);
    physIndex_ = if_nametoindex("phys0");
    ASSERT_NE(tunIndex_, 0u);
    ASSERT_NE(physIndex_, 0u);
  }

  void TearDown() override {
    // Closing the last descriptor removes the TUN device; the server is then stopped and joined
    // and the responders are destroyed before the thread leaves the namespaces and they are
    // deleted. Each step is guarded, so a partial SetUp is torn down too.
    if (tunFd_ >= 0) close(tunFd_);
    if (http_) http_->stop();
    if (httpThread_.joinable()) httpThread_.join();
    dns_.clear();
    if (origNs_ >= 0) {
      setns(origNs_, CLONE_NEWNET);
      close(origNs_);
    }
    if (cliCreated_) sh("ip netns del " + cli_);
    if (srvCreated_) sh("ip netns del " + srv_);
  }

  // `ip netns add` creates the file under /run/netns, and setns moves only the calling thread into
  // the namespace.
  bool enter(const std::string& ns) {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
  }

  // The interface source as start-up builds it, with the tunnel's index known.
  bypass::InterfaceSource tunnelUp() {
    // The index is copied into the lambda, so the source does not refer to the fixture.
    uint32_t t = tunIndex_;
    return bypass::SourceFromTunnelIndex([t] { return std::optional<uint32_t>(t); });
  }

  // IPv4 destinations of the packets that went into the "tunnel" so far.
  std::set<std::string> drainTunnel() {
    std::set<std::string> dsts;
    char buf[2048];
    for (;;) {
      ssize_t n = read(tunFd_, buf, sizeof buf);
      // With the queue empty the non-blocking read fails, which ends the loop.
      if (n <= 0) break;
      if (n >= 20 && (buf[0] >> 4) == 4) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, buf + 16, text, sizeof text);
        dsts.insert(text);
      }
    }
    return dsts;
  }

  int dnsQueries() {
    int n = 0;
    // Adds up the UDP queries all responders received.
    for (auto& d : dns_) n += d->udpQueries;
    return n;
  }

  std::vector<std::string> peers() {
    std::lock_guard lk(mu_);
    // Returns a copy taken under the lock, since the server threads may still append.
    return peers_;
  }

  std::string url(const std::string& host) const { return "http://" + host + ":8080/hello"; }

  std::string cli_, srv_;
  bool cliCreated_ = false, srvCreated_ = false;
  int origNs_ = -1, tunFd_ = -1;
  uint32_t tunIndex_ = 0, physIndex_ = 0;
  std::unique_ptr<httplib::Server> http_;
  std::thread httpThread_;
  std::vector<std::unique_ptr<testsupport::DnsResponder>> dns_;
  std::mutex mu_;
  std::vector<std::string> peers_;
};

TEST_F(BypassNS, LeavesThroughThePhysicalLinkWhileTheTunnelIsUp) {
  auto ctx = common::Context::WithTimeout(common::Context::Background(), 20s);
  // Packets already queued are discarded, so later drains show only this test's traffic.
  drainTunnel();

  // Control: an ordinary request follows the tunnel's routes and never arrives.
  httpclient::Client plain(httpclient::Options{.timeout = 1500ms});
  // The plain client follows the /1 routes into the TUN device, where nothing answers, so it must
  // time out.
  auto lost = plain.Get(ctx, url(kServerIP));
  EXPECT_FALSE(lost);
  EXPECT_TRUE(drainTunnel().count(kServerIP)) << "the tunnel routes did not catch the request";

  // With the tunnel's index known, the resolver picks the physical link that holds the default
  // route.
  EXPECT_EQ(bypass::ResolveBypassIfindex(tunIndex_), physIndex_);
  auto client = bypass::newBypassHTTPClient(tunnelUp(), 30s);
  // Once by address and once by name, so the name case also needs the responders.
  for (const std::string& host : {std::string(kServerIP), std::string(kHost)}) {
    auto got = client->Get(ctx, url(host));
    ASSERT_TRUE(got) << host << ": " << got.error().Text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello from the far side");
  }
  // Both requests must come from the client's veth address, not from the tunnel's 10.202.0.2.
  for (const auto& p : peers()) EXPECT_EQ(p, kClientIP) << "a request came from the tunnel";
  EXPECT_EQ(peers().size(), 2u);
  EXPECT_GE(dnsQueries(), 1) << "the name was not resolved by the responders";

  auto leaked = drainTunnel();
  for (const char* ip : {kServerIP, "1.1.1.1", "8.8.8.8", "77.88.8.8"})
    EXPECT_FALSE(leaked.count(ip)) << ip << " went into the tunnel";
}

TEST_F(BypassNS, DNSConnectionsRotateOverThePublicResolvers) {
  auto ctx = common::Context::WithTimeout(common::Context::Background(), 20s);
  auto client = bypass::newBypassHTTPClient(tunnelUp(), 30s);
  for (int i = 0; i < 6; ++i) {
    auto got = client->Get(ctx, url(kHost));
    ASSERT_TRUE(got) << got.error().Text();
  }
  // Six requests give two queries for each of the three responders: one UDP query per request,
  // spread evenly.
  for (auto& d : dns_) EXPECT_EQ(d->udpQueries, 2);
  auto leaked = drainTunnel();
  for (const char* ip : {"1.1.1.1", "8.8.8.8", "77.88.8.8"})
    EXPECT_FALSE(leaked.count(ip)) << ip << " was asked through the tunnel";
}

TEST_F(BypassNS, ADefaultRouteThroughTheTunnelIsNotChosenOnceItsIndexIsKnown) {
  // A default route through the tunnel at metric 10 is preferred over the physical one at 100.
  ASSERT_EQ(sh("ip -n " + cli_ + " route add default dev " + kTun + " metric 10"), 0);
  // With index 0 the tunnel is unknown, so the lowest metric wins and the tunnel is returned.
  EXPECT_EQ(bypass::ResolveBypassIfindex(0), tunIndex_) << "unknown tunnel: lowest metric wins";
  EXPECT_EQ(bypass::ResolveBypassIfindex(tunIndex_), physIndex_);
  auto client = bypass::newBypassHTTPClient(tunnelUp(), 30s);
  auto got =
      client->Get(common::Context::WithTimeout(common::Context::Background(), 20s), url(kHost));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(peers(), (std::vector<std::string>{kClientIP}));
}

TEST_F(BypassNS, RefusedWithoutAPhysicalDefaultRouteWhileTheTunnelIsUp) {
  // The physical default route is removed, so only the tunnel's routes would remain for other
  // destinations.
  ASSERT_EQ(sh("ip -n " + cli_ + " route del default via 10.201.0.1 dev phys0"), 0);
  // The link is still there and could carry the request with an explicit route: only the
  // missing default route makes the client refuse.
  ASSERT_EQ(sh("ip -n " + cli_ + " route add 10.201.1.0/24 via 10.201.0.1 dev phys0"), 0);
  // 0 means no interface could be chosen.
  EXPECT_EQ(bypass::ResolveBypassIfindex(tunIndex_), 0u);
  drainTunnel();
  auto client = bypass::newBypassHTTPClient(tunnelUp(), 30s);
  auto ctx = common::Context::WithTimeout(common::Context::Background(), 20s);
  auto literal = client->Get(ctx, url(kServerIP));
  ASSERT_FALSE(literal);
  // The refusal comes from the dial step and is wrapped with the method and URL.
  EXPECT_EQ(literal.error().Text(), "Get \"" + url(kServerIP) +
                                        "\": dial tcp: bypass: no physical default route while "
                                        "tunnel is up");
  auto named = client->Get(ctx, url(kHost));
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().Text().find("bypass: no physical default route while tunnel is up"),
            std::string::npos)
      << named.error().Text();
  // The name request is refused before any lookup, so no responder is asked.
  EXPECT_EQ(dnsQueries(), 0);
  EXPECT_TRUE(peers().empty());
  EXPECT_TRUE(drainTunnel().empty()) << "nothing may leave through the tunnel instead";
}

TEST_F(BypassNS, WithoutATunnelRequestsGoOutUnbound) {
  // No tunnel (index 0), no default route at all: the socket follows the ordinary routes.
  ASSERT_EQ(sh("ip -n " + cli_ + " route del default via 10.201.0.1 dev phys0"), 0);
  close(tunFd_);  // the TUN device and its routes go with its last descriptor
  tunFd_ = -1;
  ASSERT_EQ(sh("ip -n " + cli_ + " route add 10.201.1.0/24 via 10.201.0.1 dev phys0"), 0);
  // With no tunnel and no default route, no interface is chosen.
  ASSERT_EQ(bypass::ResolveBypassIfindex(0), 0u);
  // The source reports index 0, so the client does not bind its sockets and the explicit route
  // carries the request.
  auto client = bypass::newBypassHTTPClient(
      bypass::SourceFromTunnelIndex([] { return std::optional<uint32_t>(0); }), 30s);
  auto got =
      client->Get(common::Context::WithTimeout(common::Context::Background(), 20s), url(kServerIP));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(peers(), (std::vector<std::string>{kClientIP}));
}

}  // namespace

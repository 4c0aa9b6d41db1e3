// The tunnel interface's configuration on a real TUN device, in a network namespace of the test's
// own with two "physical" links (veth pairs whose
// other ends stay in the namespace too) and default routes through test-range gateways. The
// system's state is read back with iproute2, independently of the code under test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "conf/config.h"
#include "integration/rig_ns.h"
#include "platform/linux/netlink.h"
#include "tunnelservice/ifconfig.h"

namespace {

using namespace std::chrono_literals;
using platform::NetFamily;

const char kTun[] = "tun-nc0";

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

int sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

conf::Key keyOf(uint8_t v) {
  conf::Key k;
  k.Bytes.fill(v);
  return k;
}

struct BindCall {
  NetFamily family;
  uint32_t ifindex;
  bool blackhole;
};

class Binds {
 public:
  tunnelservice::Binder binder() {
    return [this](NetFamily f, uint32_t idx, bool bh) -> common::Status {
      {
        std::lock_guard lk(mu_);
        calls_.push_back({f, idx, bh});
      }
      cv_.notify_all();
      return {};
    };
  }
  // Waits for a call with these values.
  bool waitFor(NetFamily f, uint32_t idx, bool bh, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const BindCall& c : calls_)
        if (c.family == f && c.ifindex == idx && c.blackhole == bh) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BindCall> calls_;
};

class NetConfigNS : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: creates a network namespace, a TUN device and routes";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    static std::atomic<int> counter{0};
    ns_ = rigns::Name("nc", std::to_string(counter++));
    ASSERT_EQ(sh("ip netns add " + ns_), 0) << "ip netns add failed";
    created_ = true;
    origNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(origNs_, 0);
    int fd = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << strerror(errno);
    close(fd);
    entered_ = true;

    const std::string ip = "ip -n " + ns_ + " ";
    for (const std::string& c : {
             std::string("link set lo up"),
             std::string("link add phys0 type veth peer name phys0p"),
             std::string("link set phys0p up"),
             std::string("link set phys0 up"),
             std::string("addr add 192.0.2.2/24 dev phys0"),
             std::string("addr add 2001:db8:1::2/64 dev phys0 nodad"),
             std::string("route add default via 192.0.2.1 dev phys0 metric 25"),
             std::string("-6 route add default via 2001:db8:1::1 dev phys0 metric 25"),
             std::string("link add phys1 type veth peer name phys1p"),
             std::string("link set phys1p up"),
             std::string("link set phys1 up"),
             std::string("addr add 198.51.100.2/24 dev phys1"),
             std::string("route add default via 198.51.100.1 dev phys1 metric 150"),
         })
      ASSERT_EQ(sh(ip + c), 0) << c;

    // The TUN device, created inside the namespace because this thread is in it now.
    tunFd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tunFd_, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kTun, IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tunFd_, TUNSETIFF, &ifr), 0) << strerror(errno);
    tun_.name = kTun;
    tun_.ifindex = if_nametoindex(kTun);
    phys0_ = if_nametoindex("phys0");
    phys1_ = if_nametoindex("phys1");
    ASSERT_NE(tun_.ifindex, 0u);

    resolver_ = "/tmp/" + ns_ + "-resolv.conf";
    originalResolver_ = "# the namespace's own resolver\nnameserver 192.0.2.53\n";
    std::ofstream(resolver_) << originalResolver_;
    net_ = std::shared_ptr<platform::NetConfig>(platform::NewNetConfig(fileOptions()));
  }

  platform::NetConfigOptions fileOptions() const {
    platform::NetConfigOptions opts;
    opts.resolverFile = resolver_;
    opts.backupFile = resolver_ + ".tunnel-backup";
    opts.allowResolved = false;
    return opts;
  }

  void TearDown() override {
    watcher_.reset();
    if (tunFd_ >= 0) close(tunFd_);
    if (entered_) setns(origNs_, CLONE_NEWNET);
    if (origNs_ >= 0) close(origNs_);
    if (created_) sh("ip netns del " + ns_);
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    if (!resolver_.empty()) {
      unlink(resolver_.c_str());
      unlink((resolver_ + ".tunnel-backup").c_str());
      unlink((resolver_ + ".source").c_str());
    }
  }

  conf::Config parse(const std::string& iface, const std::string& peers) {
    std::string text =
        "[Interface]\nPrivateKey = " + keyOf(1).String() + "\n" + iface + "\n" + peers;
    auto c = conf::FromWgQuick(text, "wg0");
    EXPECT_TRUE(c) << c.error().Text();
    c->DeduplicateNetworkEntries();
    return *c;
  }

  std::string peer(uint8_t k, const std::string& allowed, const std::string& endpoint = "") {
    std::string s = "[Peer]\nPublicKey = " + keyOf(k).String() + "\nAllowedIPs = " + allowed + "\n";
    if (!endpoint.empty()) s += "Endpoint = " + endpoint + "\n";
    return s;
  }

  void configure(conf::Config c) {
    configureWith(binds_.binder(), std::move(c));
    auto err = watcher_->NextError(100ms);
    ASSERT_FALSE(err) << "code " << err->code << ": " << err->err.Text();
  }

  void configureWith(tunnelservice::Binder binder, conf::Config c) {
    auto w = tunnelservice::interfaceWatcher::watchInterface(net_);
    ASSERT_TRUE(w) << w.error().Text();
    watcher_ = std::move(*w);
    watcher_->Configure(std::move(binder), std::move(c), tun_);
  }

  std::string routes4() { return capture("ip -n " + ns_ + " -4 route show table main"); }
  std::string routes6() { return capture("ip -n " + ns_ + " -6 route show table main"); }
  std::string tunAddrs() { return capture("ip -n " + ns_ + " -o addr show dev " + kTun); }
  std::string tunLink() { return capture("ip -n " + ns_ + " link show dev " + kTun); }

  // What Destroy must leave: nothing of the tunnel, everything else as it was.
  void expectRestored() {
    std::string a = tunAddrs();
    EXPECT_FALSE(contains(a, "inet ")) << a;
    EXPECT_FALSE(contains(a, "inet6 fd")) << a;
    std::string r4 = routes4(), r6 = routes6();
    EXPECT_FALSE(contains(r4, kTun)) << r4;
    EXPECT_FALSE(contains(r6, std::string("default dev ") + kTun)) << r6;
    EXPECT_FALSE(contains(r4, "192.0.2.77")) << r4;
    EXPECT_FALSE(contains(r6, "2001:db8:ff::7")) << r6;
    EXPECT_TRUE(contains(r4, "default via 192.0.2.1 dev phys0 metric 25")) << r4;
    EXPECT_TRUE(contains(r4, "default via 198.51.100.1 dev phys1 metric 150")) << r4;
    EXPECT_TRUE(contains(r6, "default via 2001:db8:1::1 dev phys0 metric 25")) << r6;
    EXPECT_FALSE(contains(r6, "unreachable")) << r6;
    EXPECT_EQ(readFile(resolver_), originalResolver_);
    EXPECT_NE(access((resolver_ + ".tunnel-backup").c_str(), F_OK), 0);
  }

  std::string ns_;
  bool created_ = false, entered_ = false;
  int origNs_ = -1, tunFd_ = -1;
  uint32_t phys0_ = 0, phys1_ = 0;
  tunnelservice::Adapter tun_;
  std::string resolver_, originalResolver_;
  std::string mounted_;  // a bind mount made over the resolver file
  std::shared_ptr<platform::NetConfig> net_;
  std::unique_ptr<tunnelservice::interfaceWatcher> watcher_;
  Binds binds_;
};

TEST_F(NetConfigNS, IPv4DefaultRouteWithExclusionMetricsDNSAndTeardown) {
  configure(parse("Address = 10.66.0.2/32\nDNS = 10.66.0.1, corp.example\nMTU = 1380",
                  peer(2, "0.0.0.0/0, ::/0", "192.0.2.77:51820") +
                      peer(3, "10.77.0.0/16, 10.77.0.0/16", "vpn.example.invalid:51820")));

  std::string a = tunAddrs();
  EXPECT_TRUE(contains(a, "inet 10.66.0.2/32")) << a;
  EXPECT_FALSE(contains(a, "inet6 fd")) << a;  // no IPv6 address: the config has none
  EXPECT_TRUE(contains(tunLink(), "mtu 1380")) << tunLink();
  EXPECT_TRUE(contains(tunLink(), ",UP")) << tunLink();

  std::string r4 = routes4();
  EXPECT_TRUE(contains(r4, std::string("default dev ") + kTun)) << r4;
  EXPECT_EQ(countOf(r4, std::string("10.77.0.0/16 dev ") + kTun), 1u) << r4;
  // The endpoint literal stays on the physical network; the host name gets nothing.
  EXPECT_TRUE(contains(r4, "192.0.2.77 via 192.0.2.1 dev phys0")) << r4;
  // The physical default goes behind the tunnel (25 -> 100); one at 150 stays.
  EXPECT_TRUE(contains(r4, "default via 192.0.2.1 dev phys0 metric 100")) << r4;
  EXPECT_FALSE(contains(r4, "metric 25")) << r4;
  EXPECT_TRUE(contains(r4, "default via 198.51.100.1 dev phys1 metric 150")) << r4;
  // No IPv6 in the configuration: no route through the tunnel, the physical default as it was,
  // but an unreachable default ahead of it, so that IPv6 does not go around the tunnel.
  std::string r6 = routes6();
  EXPECT_FALSE(contains(r6, std::string("default dev ") + kTun)) << r6;
  EXPECT_TRUE(contains(r6, "default via 2001:db8:1::1 dev phys0 metric 25")) << r6;
  EXPECT_TRUE(contains(r6, "unreachable default dev lo proto 111 metric 1")) << r6;
  EXPECT_TRUE(
      contains(capture("ip -n " + ns_ + " -6 route get 2001:db8:ff::9"), "No route to host"));

  std::string dns = readFile(resolver_);
  EXPECT_TRUE(contains(dns, "nameserver 10.66.0.1\n")) << dns;
  EXPECT_TRUE(contains(dns, "search corp.example\n")) << dns;
  EXPECT_FALSE(contains(dns, "192.0.2.53")) << dns;

  EXPECT_TRUE(binds_.waitFor(NetFamily::kIPv4, phys0_, false, 2s));

  watcher_->Destroy();
  expectRestored();
}

TEST_F(NetConfigNS, DualStackTakesBothDefaults) {
  configure(parse("Address = 10.66.0.2/32, fd00:66::2/64\nDNS = 10.66.0.1, fd00:66::1",
                  peer(2, "0.0.0.0/0, ::/0", "[2001:db8:ff::7]:51820")));
  std::string a = tunAddrs();
  EXPECT_TRUE(contains(a, "inet6 fd00:66::2/64")) << a;
  std::string r6 = routes6();
  EXPECT_TRUE(contains(r6, std::string("default dev ") + kTun + " proto static metric 1")) << r6;
  EXPECT_TRUE(contains(r6, "2001:db8:ff::7 via 2001:db8:1::1 dev phys0")) << r6;
  EXPECT_TRUE(contains(r6, "default via 2001:db8:1::1 dev phys0 metric 100")) << r6;
  // The endpoint is IPv6: no IPv4 exclusion route, but IPv4's default still moves.
  std::string r4 = routes4();
  EXPECT_FALSE(contains(r4, "192.0.2.77")) << r4;
  EXPECT_TRUE(contains(r4, "default via 192.0.2.1 dev phys0 metric 100")) << r4;
  std::string dns = readFile(resolver_);
  EXPECT_TRUE(contains(dns, "nameserver 10.66.0.1\nnameserver fd00:66::1\n")) << dns;
  EXPECT_EQ(readFile(std::string("/proc/sys/net/ipv6/conf/") + kTun + "/accept_ra"), "0\n");
  EXPECT_TRUE(binds_.waitFor(NetFamily::kIPv6, phys0_, false, 2s));

  watcher_->Destroy();
  expectRestored();
}

TEST_F(NetConfigNS, TableOffAppliesAddressesMTUAndDNSButNoRoutes) {
  configure(parse("Address = 10.66.0.2/24\nTable = off\nMTU = 1300\nDNS = 10.66.0.1",
                  peer(2, "0.0.0.0/0", "192.0.2.77:51820")));
  EXPECT_TRUE(contains(tunAddrs(), "inet 10.66.0.2/24"));
  EXPECT_TRUE(contains(tunLink(), "mtu 1300"));
  std::string r4 = routes4();
  EXPECT_FALSE(contains(r4, std::string("default dev ") + kTun)) << r4;
  EXPECT_FALSE(contains(r4, "192.0.2.77")) << r4;
  EXPECT_TRUE(contains(r4, "default via 192.0.2.1 dev phys0 metric 25")) << r4;
  EXPECT_TRUE(contains(readFile(resolver_), "nameserver 10.66.0.1\n"));
  watcher_->Destroy();
  expectRestored();
}

TEST_F(NetConfigNS, HalfRoutesNeitherExcludeNorMoveMetrics) {
  configure(parse("Address = 10.66.0.2/32\nDNS = corp.example",
                  peer(2, "0.0.0.0/1, 128.0.0.0/1", "192.0.2.77:51820")));
  std::string r4 = routes4();
  EXPECT_TRUE(contains(r4, std::string("0.0.0.0/1 dev ") + kTun)) << r4;
  EXPECT_TRUE(contains(r4, std::string("128.0.0.0/1 dev ") + kTun)) << r4;
  EXPECT_FALSE(contains(r4, "192.0.2.77")) << r4;
  EXPECT_TRUE(contains(r4, "default via 192.0.2.1 dev phys0 metric 25")) << r4;
  // Only search domains: no DNS is set at all.
  EXPECT_EQ(readFile(resolver_), originalResolver_);
  EXPECT_TRUE(binds_.waitFor(NetFamily::kIPv4, phys0_, false, 2s));
  // Without any physical default, the socket is bound nowhere and blackholed (the half routes
  // would otherwise loop the tunnel's own packets into it).
  ASSERT_EQ(sh("ip -n " + ns_ + " route del default via 192.0.2.1 dev phys0"), 0);
  ASSERT_EQ(sh("ip -n " + ns_ + " route del default via 198.51.100.1 dev phys1"), 0);
  EXPECT_TRUE(binds_.waitFor(NetFamily::kIPv4, 0, true, 5s));
  watcher_->Destroy();
  EXPECT_FALSE(contains(routes4(), kTun));
}

TEST_F(NetConfigNS, MonitorRebindsWhenTheBestDefaultMoves) {
  configure(parse("Address = 10.66.0.2/32", peer(2, "0.0.0.0/0", "192.0.2.77:51820")));
  ASSERT_TRUE(binds_.waitFor(NetFamily::kIPv4, phys0_, false, 2s));
  // A better default route appears on the other link.
  ASSERT_EQ(sh("ip -n " + ns_ + " route add default via 198.51.100.1 dev phys1 metric 5"), 0);
  EXPECT_TRUE(binds_.waitFor(NetFamily::kIPv4, phys1_, false, 5s));
  // The other link goes down: back to the first.
  ASSERT_EQ(sh("ip -n " + ns_ + " link set phys1 down"), 0);
  EXPECT_TRUE(binds_.waitFor(NetFamily::kIPv4, phys0_, false, 5s));
  watcher_->Destroy();
  std::string r4 = routes4();
  EXPECT_FALSE(contains(r4, kTun)) << r4;
  EXPECT_FALSE(contains(r4, "192.0.2.77")) << r4;
  EXPECT_TRUE(contains(r4, "default via 192.0.2.1 dev phys0 metric 25")) << r4;
}

TEST_F(NetConfigNS, ResolverBackupLeftByACrashWins) {
  // A leftover backup from a run that died holds the original file: it must win.
  std::ofstream(resolver_ + ".tunnel-backup") << "nameserver 203.0.113.9\n";
  configure(parse("Address = 10.66.0.2/32\nDNS = 10.66.0.1", peer(2, "10.0.0.0/8")));
  EXPECT_TRUE(contains(readFile(resolver_), "nameserver 10.66.0.1"));
  watcher_->Destroy();
  EXPECT_EQ(readFile(resolver_), "nameserver 203.0.113.9\n");
  originalResolver_ = "nameserver 203.0.113.9\n";
}

// The resolver file is a bind mount of a file from elsewhere, as `ip netns exec` and container
// runtimes make it: it can be neither linked to nor renamed over. The tunnel's DNS goes into it
// in place, and the original comes back in place on teardown and after a crash.
TEST_F(NetConfigNS, BindMountedResolverFileIsWrittenAndRestoredInPlace) {
  // A mount namespace of this thread's own, so that the mount is nobody else's business.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  const std::string source = resolver_ + ".source";
  std::ofstream(source) << originalResolver_;
  ASSERT_EQ(mount(source.c_str(), resolver_.c_str(), nullptr, MS_BIND, nullptr), 0)
      << strerror(errno);
  mounted_ = resolver_;
  // The backup goes to a folder of its own, as it does by default (the program's data folder).
  const std::string privateDir = "/tmp/" + ns_ + "-private";
  mkdir(privateDir.c_str(), 0700);
  platform::NetConfigOptions opts = fileOptions();
  opts.backupFile = privateDir + "/resolver-backup";
  net_ = std::shared_ptr<platform::NetConfig>(platform::NewNetConfig(opts));

  const std::string dnsConfig = "Address = 10.66.0.2/32\nDNS = 10.66.0.1, corp.example";
  configure(parse(dnsConfig, peer(2, "0.0.0.0/0", "192.0.2.77:51820")));
  // Written through the mount: the file mounted there has the tunnel's servers.
  EXPECT_TRUE(contains(readFile(source), "nameserver 10.66.0.1\n")) << readFile(source);
  EXPECT_EQ(readFile(opts.backupFile), originalResolver_);
  watcher_->Destroy();
  EXPECT_EQ(readFile(source), originalResolver_);
  EXPECT_EQ(readFile(resolver_), originalResolver_);
  EXPECT_NE(access(opts.backupFile.c_str(), F_OK), 0);

  // A run that dies leaves the tunnel's servers in the file: the next one puts the original
  // back before anything else.
  configure(parse(dnsConfig, peer(2, "0.0.0.0/0", "192.0.2.77:51820")));
  ASSERT_TRUE(contains(readFile(resolver_), "nameserver 10.66.0.1\n"));
  auto next = platform::NewNetConfig(opts);
  ASSERT_TRUE(next->RecoverNetwork());
  EXPECT_EQ(readFile(source), originalResolver_);
  EXPECT_NE(access(opts.backupFile.c_str(), F_OK), 0);
  watcher_->Destroy();
  EXPECT_EQ(readFile(source), originalResolver_);
  rmdir(privateDir.c_str());
}

TEST_F(NetConfigNS, FailuresAreReportedWithTheirCodesAndStillTornDown) {
  // IPv6 switched off on the tunnel: its IPv6 part fails (code 9), IPv4 still comes up.
  std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + kTun + "/disable_ipv6") << "1\n";
  configureWith(binds_.binder(), parse("Address = 10.66.0.2/32, fd00:66::2/64",
                                       peer(2, "0.0.0.0/0, ::/0", "192.0.2.77:51820")));
  auto err = watcher_->NextError(1s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, tunnelservice::kErrorSetNetConfig);
  EXPECT_TRUE(contains(err->err.Text(), "fd00:66::2/64")) << err->err.Text();
  EXPECT_TRUE(contains(tunAddrs(), "inet 10.66.0.2/32"));
  EXPECT_TRUE(contains(routes4(), "192.0.2.77 via 192.0.2.1 dev phys0"));
  watcher_->Destroy();
  expectRestored();

  // A binder that fails: code 8, and that family is not configured at all.
  configureWith(
      [](NetFamily, uint32_t, bool) -> common::Status { return common::Fail("cannot bind"); },
      parse("Address = 10.66.0.2/32", peer(2, "0.0.0.0/0")));
  err = watcher_->NextError(1s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, tunnelservice::kErrorBindSocketsToDefaultRoutes);
  EXPECT_EQ(err->err.Text(), "cannot bind");
  EXPECT_FALSE(contains(tunAddrs(), "inet 10.66.0.2/32"));
  watcher_->Destroy();
  expectRestored();
}

TEST_F(NetConfigNS, ResolvedGetsTheLinkServersAndDomainsAndIsRevertedOnTeardown) {
  // systemd-resolved does not run here: a stand-in records what would be asked of it.
  const std::string log = "/tmp/" + ns_ + "-resolvectl.log";
  const std::string tool = "/tmp/" + ns_ + "-resolvectl";
  std::ofstream(tool) << "#!/bin/sh\necho \"$*\" >> " << log << "\n";
  chmod(tool.c_str(), 0755);
  platform::NetConfigOptions opts;
  opts.resolverFile = resolver_;
  opts.resolvedControl = tool;
  net_ = std::shared_ptr<platform::NetConfig>(platform::NewNetConfig(opts));
  configure(
      parse("Address = 10.66.0.2/32, fd00:66::2/64\n"
            "DNS = 10.66.0.1, fd00:66::1, corp.example, lab.example",
            peer(2, "10.0.0.0/8")));
  watcher_->Destroy();
  std::string calls = readFile(log);
  unlink(log.c_str());
  unlink(tool.c_str());
  EXPECT_EQ(calls, std::string("-- dns ") + kTun + " 10.66.0.1\n" +           //
                       "-- domain " + kTun + " corp.example lab.example\n" +  //
                       "-- dns " + kTun + " 10.66.0.1 fd00:66::1\n" +         //
                       "-- domain " + kTun + " corp.example lab.example\n" +  //
                       "-- revert " + kTun + "\n");
  EXPECT_EQ(readFile(resolver_), originalResolver_);
}

// While the tunnel carries the default route (whole, in halves, or as the split list that
// leaves a few ranges outside), resolved must send it every name ("~.", default route) so that
// no query goes to the physical link's resolver as well.
TEST_F(NetConfigNS, ResolvedSendsEveryNameToTheTunnelThatCarriesTheDefaultRoute) {
  const std::string log = "/tmp/" + ns_ + "-resolvectl.log";
  const std::string tool = "/tmp/" + ns_ + "-resolvectl";
  std::ofstream(tool) << "#!/bin/sh\necho \"$*\" >> " << log << "\n";
  chmod(tool.c_str(), 0755);
  platform::NetConfigOptions opts;
  opts.resolverFile = resolver_;
  opts.resolvedControl = tool;
  struct {
    const char* name;
    std::string allowed;
    bool takesAll;
  } cases[] = {
      {"default route", "0.0.0.0/0", true},
      {"two halves", "0.0.0.0/1, 128.0.0.0/1", true},
      {"split: all but 10/8 and 192/8",
       "0.0.0.0/5, 8.0.0.0/7, 11.0.0.0/8, 12.0.0.0/6, 16.0.0.0/4, 32.0.0.0/3, 64.0.0.0/2, "
       "128.0.0.0/2, 193.0.0.0/8, 194.0.0.0/7, 196.0.0.0/6, 200.0.0.0/5, 208.0.0.0/4, "
       "224.0.0.0/3",
       true},
      {"some networks", "10.0.0.0/8, 172.16.0.0/12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(log.c_str());
    net_ = std::shared_ptr<platform::NetConfig>(platform::NewNetConfig(opts));
    configure(parse("Address = 10.66.0.2/32\nDNS = 10.66.0.1, corp.example",
                    peer(2, c.allowed, "192.0.2.77:51820")));
    watcher_->Destroy();
    const std::string tun = kTun;
    std::string want = "-- dns " + tun + " 10.66.0.1\n";
    if (c.takesAll)
      want += "-- domain " + tun + " corp.example ~.\n-- default-route " + tun + " true\n";
    else
      want += "-- domain " + tun + " corp.example\n";
    EXPECT_EQ(readFile(log), want + "-- revert " + tun + "\n");
  }
  unlink(log.c_str());
  unlink(tool.c_str());
}

TEST(CoversHalfTheSpace, CountsTheUnionOfThePrefixes) {
  auto prefixes = [](std::initializer_list<const char*> texts) {
    std::vector<platform::NetPrefix> out;
    for (const char* t : texts) {
      std::string text = t;
      platform::NetPrefix p;
      const std::string addr = text.substr(0, text.find('/'));
      p.length = static_cast<uint8_t>(std::stoi(text.substr(text.find('/') + 1)));
      p.address.family = addr.find(':') == std::string::npos ? NetFamily::kIPv4 : NetFamily::kIPv6;
      EXPECT_EQ(inet_pton(p.address.family == NetFamily::kIPv4 ? AF_INET : AF_INET6, addr.c_str(),
                          p.address.bytes.data()),
                1)
          << t;
      out.push_back(p);
    }
    return out;
  };
  struct {
    const char* name;
    std::vector<platform::NetPrefix> routes;
    bool half;
  } cases[] = {
      {"none", {}, false},
      {"IPv4 default", prefixes({"0.0.0.0/0"}), true},
      {"one half", prefixes({"128.0.0.0/1"}), true},
      {"a quarter counted twice", prefixes({"64.0.0.0/2", "64.0.0.0/2", "64.1.0.0/16"}), false},
      {"two quarters", prefixes({"64.0.0.0/2", "0.0.0.0/2"}), true},
      {"just under half", prefixes({"0.0.0.0/2", "64.0.0.0/3", "96.0.0.0/4", "112.0.0.0/5"}),
       false},
      {"IPv6 default", prefixes({"::/0"}), true},
      {"IPv6 halves", prefixes({"::/1", "8000::/1"}), true},
      {"IPv6 networks", prefixes({"fd00::/8", "2001:db8::/32", "2001:db8:1::/128"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::CoversHalfTheSpace(c.routes), c.half) << c.name;
}

// Which configurations refuse IPv6 outside the tunnel: those without IPv6 whose tunnel takes the
// IPv4 default route.
TEST_F(NetConfigNS, IPv6IsBlockedOnlyWhenTheTunnelTakesIPv4ButHasNoIPv6) {
  struct {
    const char* name;
    std::string iface, allowed;
    bool blocked;
  } cases[] = {
      {"IPv4 default", "Address = 10.66.0.2/32", "0.0.0.0/0", true},
      {"halves", "Address = 10.66.0.2/32", "0.0.0.0/1, 128.0.0.0/1", true},
      {"some networks", "Address = 10.66.0.2/32", "10.0.0.0/8", false},
      {"table off", "Address = 10.66.0.2/32\nTable = off", "0.0.0.0/0", false},
      {"dual stack", "Address = 10.66.0.2/32, fd00:66::2/64", "0.0.0.0/0, ::/0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(parse(c.iface, peer(2, c.allowed, "192.0.2.77:51820")));
    EXPECT_EQ(contains(routes6(), "unreachable default"), c.blocked) << routes6();
    watcher_->Destroy();
    EXPECT_FALSE(contains(routes6(), "unreachable")) << routes6();
  }
  // A block left by a run that died goes at the next run's start, and only ours: someone
  // else's unreachable route stays.
  ASSERT_EQ(sh("ip -n " + ns_ + " -6 route add unreachable 2001:db8:77::/48"), 0);
  ASSERT_TRUE(platform::NewNetConfig(fileOptions())->BlockFamily(NetFamily::kIPv6));
  ASSERT_TRUE(contains(routes6(), "unreachable default"));
  ASSERT_TRUE(platform::NewNetConfig(fileOptions())->RecoverNetwork());
  EXPECT_FALSE(contains(routes6(), "unreachable default")) << routes6();
  EXPECT_TRUE(contains(routes6(), "unreachable 2001:db8:77::/48")) << routes6();
}

TEST_F(NetConfigNS, StaleAddressesGoOnlyFromLinksThatAreDown) {
  const std::string ip = "ip -n " + ns_ + " ";
  ASSERT_EQ(sh(ip + "addr add 10.66.0.2/32 dev phys1"), 0);
  ASSERT_EQ(sh(ip + "addr add 10.66.0.3/32 dev phys1"), 0);
  ASSERT_EQ(sh(ip + "addr add 10.66.0.2/32 dev phys0"), 0);
  ASSERT_EQ(sh(ip + "link set phys1 down"), 0);
  conf::Config c = parse("Address = 10.66.0.2/32", "");
  tunnelservice::cleanupAddressesOnDisconnectedInterfaces(
      *net_, NetFamily::kIPv4, tunnelservice::familyAddresses(NetFamily::kIPv4, c));
  std::string phys1 = capture(ip + "-o addr show dev phys1");
  EXPECT_FALSE(contains(phys1, "10.66.0.2/32")) << phys1;
  EXPECT_TRUE(contains(phys1, "10.66.0.3/32")) << phys1;                          // not one of ours
  EXPECT_TRUE(contains(capture(ip + "-o addr show dev phys0"), "10.66.0.2/32"));  // link is up
}

}  // namespace

// The proxy core with its TUN inbound on Windows, over the stand-in Wintun driver library
// (tests/device/wintun_standin.cpp, "wintun.dll" beside this program) and a recording stand-in
// of the system's network configuration: an apply opens the adapter and its session and sets
// the adapter's address and routes; a failure at any step says "TUN" and leaves nothing behind;
// a TCP connection and datagrams taken from the adapter reach DIRECT targets on loopback. The
// system's TCP stack, which would answer on the adapter's address, is played by a loopback
// socket from the portal address.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <tlhelp32.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../device/wintun_standin_calls.h"
#include "platform/netsocket.h"
#include "platform/tunnelhost.h"
#include "proxycore/core.h"
#include "proxycore/tun_inbound.h"
#include "proxycore/tun_packet.h"

namespace proxycore {
namespace {

using namespace std::chrono_literals;
using platform::NetFamily;

using wintun_standin::count;
using wintun_standin::recordedCalls;
using wintun_standin::standIn;

// The GUID the latest adapter was asked for ("none" when the driver was to choose).
std::string adapterGuid(const std::string& calls) {
  size_t at = calls.rfind("CreateAdapter ");
  if (at == std::string::npos) return {};
  at = calls.find(" guid=", at);
  if (at == std::string::npos) return {};
  at += 6;
  return calls.substr(at, calls.find('\n', at) - at);
}

std::vector<std::vector<uint8_t>> sentPackets() {
  auto countFn = standIn<DWORD (*)()>("StandInSentCount");
  auto get = standIn<DWORD (*)(DWORD, BYTE*, DWORD)>("StandInSent");
  std::vector<std::vector<uint8_t>> out;
  for (DWORD i = 0; i < countFn(); i++) {
    std::vector<uint8_t> p(65536);
    p.resize(get(i, p.data(), DWORD(p.size())));
    out.push_back(p);
  }
  return out;
}

int processThreads() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  int n = 0;
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
    if (te.th32OwnerProcessID == GetCurrentProcessId()) n++;
  CloseHandle(snap);
  return n;
}

// What the core set on the system, kept by every NetConfig the core makes.
struct netState {
  std::mutex mu;
  uint32_t tunIndex = 0;
  std::vector<platform::NetInterfaceAddress> addresses;
  std::vector<platform::NetRoute> routes;
  std::vector<std::vector<platform::NetAddress>> dns;  // per SetDNS still in force
  int blocked = 0;                                     // IPv6 blocks in force
  uint32_t mtu = 0;
  // Faults: the n-th AddRoute (from 1) fails; SetDNS or BlockFamily fail (after taking effect,
  // as a half-applied setting would).
  int failRoute = 0, routesAdded = 0;
  bool failDNS = false, failBlock = false;

  void Reset() {
    std::lock_guard lk(mu);
    tunIndex = mtu = 0;
    addresses.clear();
    routes.clear();
    dns.clear();
    blocked = failRoute = routesAdded = 0;
    failDNS = failBlock = false;
  }
};

class fakeNet : public platform::NetConfig {
 public:
  explicit fakeNet(std::shared_ptr<netState> s) : s_(std::move(s)) {}

  common::Result<std::vector<platform::NetLink>> Links() override {
    std::lock_guard lk(s_->mu);
    if (!s_->tunIndex) return std::vector<platform::NetLink>{};
    return std::vector<platform::NetLink>{{s_->tunIndex, "pc-test", true, s_->mtu}};
  }
  common::Result<platform::NetLink> Link(uint32_t ifindex) override {
    std::lock_guard lk(s_->mu);
    if (ifindex == 0 || ifindex != s_->tunIndex) return common::Fail("no such link");
    return platform::NetLink{ifindex, "pc-test", true, s_->mtu};
  }
  common::Status SetLinkUp(uint32_t ifindex) override {
    std::lock_guard lk(s_->mu);
    s_->tunIndex = ifindex;
    return common::Ok();
  }
  common::Status SetMTU(uint32_t ifindex, uint32_t mtu) override {
    std::lock_guard lk(s_->mu);
    s_->tunIndex = ifindex;
    s_->mtu = mtu;
    return common::Ok();
  }
  bool HasFamily(const platform::NetLink&, NetFamily) override { return true; }
  common::Status DisableIPv6Autoconf(const platform::NetLink&) override { return common::Ok(); }
  common::Result<std::vector<platform::NetInterfaceAddress>> Addresses(uint32_t,
                                                                       NetFamily) override {
    std::lock_guard lk(s_->mu);
    return s_->addresses;
  }
  common::Status AddAddress(uint32_t ifindex, const platform::NetPrefix& prefix) override {
    std::lock_guard lk(s_->mu);
    s_->addresses.push_back({ifindex, prefix});
    return common::Ok();
  }
  common::Status DeleteAddress(uint32_t, const platform::NetPrefix&) override {
    return common::Ok();
  }
  common::Result<std::vector<platform::NetRoute>> Routes(NetFamily family) override {
    std::lock_guard lk(s_->mu);
    std::vector<platform::NetRoute> out;
    for (const auto& r : s_->routes)
      if (r.destination.address.family == family) out.push_back(r);
    return out;
  }
  common::Status AddRoute(const platform::NetRoute& r) override {
    std::lock_guard lk(s_->mu);
    if (++s_->routesAdded == s_->failRoute) return common::Fail("route refused");
    s_->routes.push_back(r);
    return common::Ok();
  }
  common::Status DeleteRoute(const platform::NetRoute& r) override {
    std::lock_guard lk(s_->mu);
    auto it = std::find(s_->routes.begin(), s_->routes.end(), r);
    if (it == s_->routes.end()) return common::Fail("no such route");
    s_->routes.erase(it);
    return common::Ok();
  }
  common::Status SetDNS(const platform::NetLink&, NetFamily,
                        const std::vector<platform::NetAddress>& servers,
                        const std::vector<std::string>&) override {
    std::lock_guard lk(s_->mu);
    s_->dns.push_back(servers);
    if (s_->failDNS) return common::Fail("DNS refused");
    return common::Ok();
  }
  common::Status ClearDNS(const platform::NetLink&) override {
    std::lock_guard lk(s_->mu);
    s_->dns.clear();
    return common::Ok();
  }
  common::Status RecoverNetwork() override { return common::Ok(); }
  common::Status BlockFamily(NetFamily) override {
    std::lock_guard lk(s_->mu);
    s_->blocked++;
    if (s_->failBlock) return common::Fail("block refused");
    return common::Ok();
  }
  common::Status UnblockFamily(NetFamily) override {
    std::lock_guard lk(s_->mu);
    s_->blocked = 0;
    return common::Ok();
  }
  common::Result<std::unique_ptr<platform::NetSubscription>> Subscribe(
      std::function<void(const platform::NetChange&)>) override {
    return std::unique_ptr<platform::NetSubscription>(new platform::NetSubscription());
  }

 private:
  std::shared_ptr<netState> s_;
};

// The LUID of the host's loopback interface (found by its type), which the stand-in adapter is
// made to report: the core takes the adapter's index from its LUID, as with a real adapter.
std::optional<uint64_t> loopbackLUID() {
  NET_LUID luid{};
  uint32_t index = platform::LoopbackLinkIndex();
  if (index == 0 || ConvertInterfaceIndexToLuid(index, &luid) != NO_ERROR) return std::nullopt;
  return luid.Value;
}

std::string configWith(const std::string& extraTun, const std::string& extraTop = "") {
  return R"({"log-level":"debug","rules":["MATCH,DIRECT"],)" + extraTop +
         R"("tun":{"enable":true,"device":"pc-test","mtu":1500,"auto-route":true,)"
         R"("inet4-address":["127.0.1.1/30"])" +
         extraTun + "}}";
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// A TCP SYN as an application's connect puts it on the adapter.
std::vector<uint8_t> tcpSyn(const IP& src, uint16_t sp, const IP& dst, uint16_t dp) {
  std::vector<uint8_t> b(40);
  b[0] = 0x45;
  put16(&b[2], uint16_t(b.size()));
  b[8] = 64;
  b[9] = tunpkt::kProtoTcp;
  std::copy_n(src.bytes.begin(), 4, &b[12]);
  std::copy_n(dst.bytes.begin(), 4, &b[16]);
  uint8_t* t = &b[20];
  put16(t, sp);
  put16(t + 2, dp);
  put16(t + 4, 0x1234);
  t[12] = 5 << 4;
  t[13] = tunpkt::kTcpSyn;
  put16(t + 14, 65535);
  auto p = tunpkt::Parse(b, false);
  put16(&b[10], tunpkt::FullIPv4HeaderChecksum(b));
  put16(t + 16, tunpkt::FullL4Checksum(b, *p));
  return b;
}

platform::NetEndpoint endpoint(const char* ip, uint16_t port) {
  platform::NetEndpoint e;
  auto a = *IP::Parse(ip);
  std::copy_n(a.bytes.begin(), 4, e.bytes.begin());
  e.port = port;
  return e;
}

// The next event of the subscription whose text contains `part`, skipping others.
std::optional<LogEvent> nextContaining(LogSubscription& sub, const std::string& part) {
  for (int i = 0; i < 200; i++) {
    auto ev = sub.Next();
    if (!ev) return std::nullopt;
    if (ev->text.find(part) != std::string::npos) return ev;
  }
  return std::nullopt;
}

class CoreTunWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(standIn<void*>("StandInCalls"), nullptr)
        << "the wintun.dll beside this test is not the stand-in";
    standIn<void (*)()>("StandInReset")();
    auto luid = loopbackLUID();
    ASSERT_TRUE(luid) << "no loopback interface to lend its index to the adapter";
    standIn<void (*)(ULONG64)>("StandInSetLUID")(*luid);
    net_ = std::make_shared<netState>();
    setEngineNetConfig([s = net_] { return std::make_unique<fakeNet>(s); });
    // The home country's list from the carried snapshot at once, never from the network.
    SetHomePrefixSources({"http://127.0.0.1:1/none"});
  }
  void TearDown() override {
    DefaultCore().Shutdown();
    setEngineNetConfig(nullptr);
    EXPECT_EQ(count(recordedCalls(), "MISUSE"), 0) << recordedCalls();
    EXPECT_EQ(standIn<DWORD (*)()>("StandInOutstanding")(), 0u);
  }
  // Nothing of the TUN is left: no route, no DNS, no IPv6 block, every adapter closed.
  void expectNothingLeft(const std::string& what) {
    std::lock_guard lk(net_->mu);
    EXPECT_TRUE(net_->routes.empty()) << what << ": " << net_->routes.size() << " routes left";
    EXPECT_TRUE(net_->dns.empty()) << what << ": DNS left set";
    EXPECT_EQ(net_->blocked, 0) << what << ": IPv6 left blocked";
    std::string calls = recordedCalls();
    // An adapter that was refused never existed.
    EXPECT_EQ(count(calls, "CreateAdapter") - (adapterRefused_ ? 1 : 0),
              count(calls, "CloseAdapter"))
        << what << "\n"
        << calls;
    // A session that was refused never started.
    EXPECT_EQ(count(calls, "StartSession") - (sessionRefused_ ? 1 : 0), count(calls, "EndSession"))
        << what << "\n"
        << calls;
  }

  std::shared_ptr<netState> net_;
  bool adapterRefused_ = false, sessionRefused_ = false;
};

TEST_F(CoreTunWindows, ApplyOpensTheAdapterAndSetsItsAddressAndRoutes) {
  ProxyCore& core = DefaultCore();
  const int threadsBefore = processThreads();
  auto st = core.ApplyConfig(configWith(""));
  ASSERT_TRUE(st) << st.error().Text();
  // The count that the failure test relies on sees the inbound's reader, acceptor and DNS
  // workers.
  EXPECT_GE(processThreads(), threadsBefore + 2 + tunInbound::kDnsWorkers);
  std::string calls = recordedCalls();
  EXPECT_EQ(calls.rfind("CreateAdapter name=pc-test type=WireGuard guid={", 0), 0u) << calls;
  EXPECT_NE(calls.find("}\nGetAdapterLUID\nStartSession capacity="), std::string::npos) << calls;
  const std::string guid = adapterGuid(calls);
  {
    std::lock_guard lk(net_->mu);
    EXPECT_EQ(net_->mtu, 1500u);
    ASSERT_EQ(net_->addresses.size(), 1u);
    EXPECT_EQ(net_->addresses[0].prefix.String(), "127.0.1.1/30");
    EXPECT_EQ(net_->addresses[0].ifindex, net_->tunIndex);
    std::vector<std::string> routes;
    for (const auto& r : net_->routes) {
      EXPECT_EQ(r.ifindex, net_->tunIndex) << r.destination.String();
      routes.push_back(r.destination.String());
    }
    EXPECT_EQ(routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
    EXPECT_EQ(net_->blocked, 1) << "without ipv6, IPv6 beside the TUN is refused";
  }
  core.Shutdown();
  expectNothingLeft("after shutdown");
  // The next start of the same device asks for the same adapter, so that Windows keeps one
  // network profile for it.
  ASSERT_TRUE(core.ApplyConfig(configWith("")));
  EXPECT_EQ(count(recordedCalls(), "CreateAdapter"), 2);
  EXPECT_EQ(adapterGuid(recordedCalls()), guid);
  core.Shutdown();
}

// An adapter's name may be longer than a Linux interface's (a product identifier with its
// suffix); a name the system cannot take is refused when the configuration is read.
TEST_F(CoreTunWindows, TakesAnAdapterNameLongerThanLinuxWould) {
  ProxyCore& core = DefaultCore();
  const std::string longName = "a-rather-long-product-vless";
  auto withName = [](const std::string& name) {
    return R"({"rules":["MATCH,DIRECT"],"tun":{"enable":true,"device":")" + name +
           R"(","inet4-address":["127.0.1.1/30"]}})";
  };
  auto st = core.ApplyConfig(withName(longName));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(recordedCalls().find("CreateAdapter name=" + longName + " "), std::string::npos)
      << recordedCalls();
  core.Shutdown();

  st = core.ApplyConfig(withName(std::string(128, 'x')));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("is not a valid interface name"), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(count(recordedCalls(), "CreateAdapter"), 1);
}

TEST_F(CoreTunWindows, AFailureAtAnyStepSaysTUNAndLeavesNothingBehind) {
  ProxyCore& core = DefaultCore();
  // What the process keeps once (Winsock, the driver library) is loaded before threads are
  // counted.
  ASSERT_TRUE(core.ApplyConfig(configWith("")));
  core.Shutdown();

  const std::string dns = R"(,"dns-hijack":["any:53"])";
  const std::string dnsOn = R"("dns":{"enable":true,"nameserver":["127.0.0.1"]},)";
  struct Case {
    const char* what;
    DWORD createError, sessionError;
    int failRoute;
    bool failBlock, failDNS;
    std::string tunExtra, topExtra;
    const char* why;  // in the apply's error
  } cases[] = {
      {"the adapter cannot be made", ERROR_ACCESS_DENIED, 0, 0, false, false, "", "",
       "create Wintun adapter"},
      {"its session cannot start", 0, ERROR_NOT_ENOUGH_MEMORY, 0, false, false, "", "",
       "start Wintun session"},
      {"the second route is refused", 0, 0, 2, false, false, "", "", "route refused"},
      {"IPv6 cannot be blocked", 0, 0, 0, true, false, "", "", "block refused"},
      {"the system's DNS is refused", 0, 0, 0, false, true, dns, dnsOn, "DNS refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standIn<void (*)()>("StandInReset")();
    standIn<void (*)(ULONG64)>("StandInSetLUID")(*loopbackLUID());
    standIn<void (*)(DWORD)>("StandInSetCreateError")(c.createError);
    standIn<void (*)(DWORD)>("StandInSetSessionError")(c.sessionError);
    adapterRefused_ = c.createError != 0;
    sessionRefused_ = c.sessionError != 0;
    net_->Reset();
    {
      std::lock_guard lk(net_->mu);
      net_->failRoute = c.failRoute;
      net_->failBlock = c.failBlock;
      net_->failDNS = c.failDNS;
    }
    auto sub = core.SubscribeLogs();
    const int threadsBefore = processThreads();
    ASSERT_GT(threadsBefore, 0);
    auto st = core.ApplyConfig(configWith(c.tunExtra, c.topExtra));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().rfind("start TUN \"pc-test\": ", 0), 0u) << st.error().Text();
    EXPECT_NE(st.error().Text().find(c.why), std::string::npos) << st.error().Text();
    auto ev = nextContaining(*sub, "TUN \"pc-test\" not created");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->level, LogLevel::Error);
    core.UnsubscribeLogs(sub);
    expectNothingLeft(c.what);
    // Every thread the apply started has ended (a bounded wait for the count, not a timing).
    int now = processThreads();
    for (int i = 0; i < 100 && now > threadsBefore; i++) {
      std::this_thread::sleep_for(20ms);
      now = processThreads();
    }
    EXPECT_LE(now, threadsBefore);
  }

  // The core starts again after the failures.
  standIn<void (*)()>("StandInReset")();
  standIn<void (*)(ULONG64)>("StandInSetLUID")(*loopbackLUID());
  adapterRefused_ = sessionRefused_ = false;
  net_->Reset();
  auto st = core.ApplyConfig(configWith(""));
  EXPECT_TRUE(st) << st.error().Text();
}

TEST_F(CoreTunWindows, ATcpConnectionFromTheAdapterReachesADirectTargetOnLoopback) {
  using platform::kNoNetSocket;
  // The DIRECT target: an echo server on loopback.
  uint16_t echoPort = 0;
  platform::NetSocket echoListen = platform::NetListen(endpoint("127.0.0.1", 0), 4, &echoPort);
  ASSERT_NE(echoListen, kNoNetSocket);
  std::thread echo([&] {
    platform::NetPollItem p{echoListen, false, false};
    if (platform::NetPoll(std::span(&p, 1), 20000) <= 0) return;
    platform::NetEndpoint peer;
    platform::NetSocket c = platform::NetAccept(echoListen, &peer);
    if (c == kNoNetSocket) return;
    char buf[512];
    for (long n; (n = platform::NetRecv(c, buf, sizeof buf)) > 0;)
      platform::NetSend(c, buf, size_t(n));
    platform::NetClose(c);
  });
  struct joiner {
    std::thread& t;
    platform::NetSocket s;
    ~joiner() {
      t.join();
      platform::NetClose(s);
    }
  } join{echo, echoListen};

  ProxyCore& core = DefaultCore();
  auto st = core.ApplyConfig(configWith(""));
  ASSERT_TRUE(st) << st.error().Text();

  // An application's SYN to the echo server enters the adapter; the core writes it back
  // rewritten from the portal (127.0.1.2) to its listener on the adapter's own address.
  auto syn = tcpSyn(*IP::Parse("10.9.0.2"), 40000, *IP::Parse("127.0.0.1"), echoPort);
  standIn<void (*)(const BYTE*, DWORD)>("StandInQueue")(syn.data(), DWORD(syn.size()));
  std::optional<tunpkt::Packet> rewritten;
  for (int i = 0; i < 500 && !rewritten; i++) {
    for (auto& pkt : sentPackets()) {
      auto p = tunpkt::Parse(pkt, false);
      if (p && p->proto == tunpkt::kProtoTcp && p->tcpFlags == tunpkt::kTcpSyn) rewritten = p;
    }
    if (!rewritten) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(rewritten) << "the SYN did not come back from the core";
  EXPECT_EQ(rewritten->src.String(), "127.0.1.2");
  EXPECT_EQ(rewritten->dst.String(), "127.0.1.1");

  // The system's TCP stack would now take that SYN: a loopback socket from the same portal
  // address and port plays it, and its connection must arrive at the echo server.
  platform::NetSocket fd = platform::NetOpen(false, true, false);
  ASSERT_NE(fd, kNoNetSocket);
  uint16_t bound = 0;
  ASSERT_EQ(platform::NetBind(fd, endpoint("127.0.1.2", rewritten->srcPort), &bound), 0)
      << platform::NetErrorText(platform::NetLastError());
  ASSERT_EQ(platform::NetConnect(fd, endpoint("127.0.1.1", rewritten->dstPort)), 0)
      << platform::NetErrorText(platform::NetLastError());
  const std::string hello = "hello through the TUN";
  ASSERT_EQ(platform::NetSend(fd, hello.data(), hello.size()), long(hello.size()));
  std::string got;
  char buf[256];
  while (got.size() < hello.size()) {
    long n = platform::NetRecv(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, hello);
  platform::NetClose(fd);
  core.Shutdown();
  expectNothingLeft("after shutdown");
}

// UDP needs no system stack: datagrams read from the adapter go out on sockets of the core, and
// the answers come back as IP/UDP packets written to the adapter; DNS caught by dns-hijack is
// answered by the core itself (a fake address).
TEST_F(CoreTunWindows, DatagramsFromTheAdapterAreAnsweredThroughIt) {
  using platform::kNoNetSocket;
  // A UDP echo server on loopback: the DIRECT target.
  platform::NetSocket echoSock = platform::NetOpen(false, false, false);
  ASSERT_NE(echoSock, kNoNetSocket);
  uint16_t echoPort = 0;
  ASSERT_EQ(platform::NetBind(echoSock, endpoint("127.0.0.1", 0), &echoPort), 0);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    char buf[2048];
    while (!stop) {
      platform::NetPollItem p{echoSock, false, false};
      if (platform::NetPoll(std::span(&p, 1), 100) <= 0) continue;
      platform::NetEndpoint from;
      long n = platform::NetRecvFrom(echoSock, buf, sizeof buf, &from);
      if (n > 0) platform::NetSendTo(echoSock, buf, size_t(n), from);
    }
  });
  struct joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    platform::NetSocket s;
    ~joiner() {
      stop = true;
      t.join();
      platform::NetClose(s);
    }
  } join{stop, echo, echoSock};

  ProxyCore& core = DefaultCore();
  auto st = core.ApplyConfig(configWith(R"(,"dns-hijack":["any:53"])",
                                        R"("dns":{"enable":true,"enhanced-mode":"fake-ip"},)"));
  ASSERT_TRUE(st) << st.error().Text();

  const IP app = *IP::Parse("10.9.0.2"), loop = *IP::Parse("127.0.0.1"),
           resolver = *IP::Parse("10.9.0.53");
  const std::string hello = "a datagram through the TUN";
  // A query for "example.com" A, id 0x4242.
  const std::vector<uint8_t> query = {0x42, 0x42, 1,   0,   0,   1,   0,   0,   0,   0,
                                      0,    0,    7,   'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                      3,    'c',  'o', 'm', 0,   0,   1,   0,   1};
  for (const auto& pkt :
       {tunpkt::BuildUdp(app, 40001, loop, echoPort,
                         std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())),
        tunpkt::BuildUdp(app, 40002, resolver, 53, query)})
    standIn<void (*)(const BYTE*, DWORD)>("StandInQueue")(pkt.data(), DWORD(pkt.size()));

  std::optional<std::string> echoed;
  std::optional<std::vector<uint8_t>> answer;
  for (int i = 0; i < 500 && !(echoed && answer); i++) {
    for (auto& pkt : sentPackets()) {
      auto p = tunpkt::Parse(pkt, false);
      if (!p || p->proto != tunpkt::kProtoUdp || p->dst != app) continue;
      const uint8_t* body = pkt.data() + p->payloadOffset;
      if (p->src == loop && p->srcPort == echoPort && p->dstPort == 40001)
        echoed = std::string(reinterpret_cast<const char*>(body), p->payloadLength);
      if (p->src == resolver && p->srcPort == 53 && p->dstPort == 40002)
        answer = std::vector<uint8_t>(body, body + p->payloadLength);
    }
    if (!(echoed && answer)) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(echoed) << "no answer from the DIRECT target came back through the adapter";
  EXPECT_EQ(*echoed, hello);
  ASSERT_TRUE(answer) << "the hijacked DNS query was not answered";
  ASSERT_GE(answer->size(), query.size() + 16);
  EXPECT_EQ((*answer)[0], 0x42);
  EXPECT_EQ((*answer)[1], 0x42);
  // One A record, its address last: from the fake range 198.18.0.0/16.
  const uint8_t* a = answer->data() + answer->size() - 4;
  EXPECT_EQ(a[0], 198);
  EXPECT_EQ(a[1], 18);
  {
    // The system's names go to the TUN's second address, which the routes send into it.
    std::lock_guard lk(net_->mu);
    ASSERT_EQ(net_->dns.size(), 1u);
    ASSERT_EQ(net_->dns[0].size(), 1u);
    EXPECT_EQ(net_->dns[0][0].String(), "127.0.1.2");
  }
  core.Shutdown();
  expectNothingLeft("after shutdown");
}

}  // namespace
}  // namespace proxycore

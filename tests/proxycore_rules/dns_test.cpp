#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "proxycore/dns.h"
#include "proxycore/dns_internal.h"
#include "proxycore_transport/test_certs.h"
#include "proxycore_transport/test_servers.h"

namespace proxycore {
namespace {

using dns_internal::kTypeA;
using dns_internal::kTypeAAAA;
using Bytes = std::vector<uint8_t>;
using Zone = std::map<std::string, std::string>;

// ---- hand-written messages ----

Bytes Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an) {
  return {uint8_t(id >> 8),
          uint8_t(id),
          uint8_t(flags >> 8),
          uint8_t(flags),
          uint8_t(qd >> 8),
          uint8_t(qd),
          uint8_t(an >> 8),
          uint8_t(an),
          0,
          0,
          0,
          0};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kExampleCom = {7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};

TEST(DnsMsg, ParsesCompressedAnswer) {
  // Question example.com A; answer named by a pointer to offset 12.
  Bytes msg = Cat({Header(0x1234, 0x8180, 1, 1),
                   kExampleCom,
                   {0, 1, 0, 1},
                   {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 93, 184, 216, 34}});
  auto m = dnsmsg::Parse(msg);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->id, 0x1234);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, "example.com");
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, "example.com");
  EXPECT_EQ(m->answers[0].ttl, 3600u);
  EXPECT_EQ(m->answers[0].data, (Bytes{93, 184, 216, 34}));

  auto again = dnsmsg::Parse(dnsmsg::Build(*m));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answers[0].name, "example.com");
  EXPECT_EQ(again->answers[0].data, m->answers[0].data);
}

TEST(DnsMsg, RefusesMalformed) {
  Bytes q = {0, 1, 0, 1};
  Bytes longName;
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.push_back(0);
  struct Case {
    const char* name;
    Bytes msg;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"Short", {0, 1, 2}, "dns: message shorter than its header"},
           {"CountsTooLarge", Cat({Header(1, 0, 0xFFFF, 0xFFFF), kExampleCom, q}),
            "dns: section counts exceed the message"},
           {"NameRunsOut", Cat({Header(1, 0, 1, 0), {20, 'e', 'x', 'a', 0, 0}}),
            "dns: name runs past the message"},
           {"QuestionRunsOut", Cat({Header(1, 0, 1, 0), kExampleCom, {0, 1}}),
            "dns: question runs past the message"},
           {"PointerToItself", Cat({Header(1, 0, 1, 0), {0xC0, 12}, q}),
            "dns: compression pointer does not point back"},
           {"ForwardPointer", Cat({Header(1, 0, 1, 0), {0xC0, 20}, q, kExampleCom}),
            "dns: compression pointer does not point back"},
           // A pointer back into its own name's labels would loop.
           {"LoopWithinName", Cat({Header(1, 0, 1, 0), {1, 'a', 0xC0, 12}, q}),
            "dns: compression pointer does not point back"},
           {"LabelType", Cat({Header(1, 0, 1, 0), {0x40, 'a', 0}, q}),
            "dns: unsupported label type"},
           {"NameTooLong", Cat({Header(1, 0, 1, 0), longName, q}),
            "dns: name longer than 255 octets"},
           {"DotInLabel", Cat({Header(1, 0, 1, 0), {3, 'a', '.', 'b', 0}, q}),
            "dns: label holds a dot"},
           {"RecordDataRunsOut",
            Cat({Header(1, 0x8000, 1, 1),
                 kExampleCom,
                 q,
                 {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1}}),
            "dns: record data runs past the message"},
       }) {
    auto m = dnsmsg::Parse(c.msg);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Text(), c.want) << c.name;
  }
}

// A chain of pointers, each to the name before, is fine as long as it goes back.
TEST(DnsMsg, FollowsBackwardChains) {
  Bytes msg = Cat({Header(1, 0x8000, 1, 2),
                   kExampleCom,
                   {0, 1, 0, 1},
                   {3, 'w', 'w', 'w', 0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 0xC0, 29},
                   {2, 'x', 'y', 0xC0, 29, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}});
  auto m = dnsmsg::Parse(msg);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->answers[0].name, "www.example.com");
  EXPECT_EQ(m->answers[1].name, "xy.www.example.com");
}

Bytes Query(const std::string& name, uint16_t type, uint16_t id = 0x4242) {
  dnsmsg::Message m;
  m.id = id;
  m.flags = 0x0100;
  m.questions.push_back({name, type, 1});
  return dnsmsg::Build(m);
}

struct Reply {
  uint16_t rcode = 0;
  std::vector<std::string> addrs;
  std::vector<uint32_t> ttls;
};

Reply Decode(const Bytes& b, uint16_t wantId = 0x4242) {
  auto m = dnsmsg::Parse(b);
  EXPECT_TRUE(m) << m.error().Text();
  Reply r;
  if (!m) return r;
  EXPECT_EQ(m->id, wantId);
  EXPECT_TRUE(m->flags & 0x8000);
  r.rcode = m->flags & 0xF;
  for (auto& a : m->answers) {
    IP ip;
    ip.v6 = a.data.size() == 16;
    std::copy(a.data.begin(), a.data.end(), ip.bytes.begin());
    r.addrs.push_back(ip.String());
    r.ttls.push_back(a.ttl);
  }
  return r;
}

// ---- a real upstream on 127.0.0.1, UDP and TCP ----

// Answers A and AAAA from `zone`; NXDOMAIN for other names; TXT queries get one TXT record.
Bytes ZoneAnswer(const Zone& zone, const Bytes& query) {
  auto m = dnsmsg::Parse(query);
  if (!m || m->questions.empty()) return {};
  dnsmsg::Message r;
  r.id = m->id;
  r.flags = 0x8180;
  r.questions = m->questions;
  const auto& q = m->questions[0];
  auto it = zone.find(q.name);
  if (q.qtype == 16) {
    r.answers.push_back({q.name, 16, 1, 60, {3, 'h', 'i', '!'}});
  } else if (it == zone.end()) {
    r.flags |= 3;
  } else if (auto ip = IP::Parse(it->second); ip && ip->v6 == (q.qtype == kTypeAAAA)) {
    dnsmsg::Record rec{q.name, q.qtype, 1, 300, {}};
    rec.data.assign(ip->bytes.begin(), ip->bytes.begin() + (ip->v6 ? 16 : 4));
    r.answers.push_back(rec);
  }
  return dnsmsg::Build(r);
}

class Upstream {
 public:
  explicit Upstream(std::map<std::string, std::string> zone, bool truncateUdp = false)
      : zone_(std::move(zone)), truncateUdp_(truncateUdp) {
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    tcp_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(tcp_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Upstream() {
    stop_ = true;
    thread_.join();
    close(udp_);
    close(tcp_);
  }
  uint16_t port() const { return port_; }
  int udpQueries() const { return udpQueries_; }
  int tcpQueries() const { return tcpQueries_; }

 private:
  Bytes Answer(const Bytes& query, bool overUdp) {
    if (overUdp && truncateUdp_) {
      auto m = dnsmsg::Parse(query);
      if (!m) return {};
      dnsmsg::Message r;
      r.id = m->id;
      r.flags = 0x8380;
      r.questions = m->questions;
      return dnsmsg::Build(r);
    }
    return ZoneAnswer(zone_, query);
  }

  void Serve() {
    while (!stop_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          ++udpQueries_;
          Bytes a = Answer(Bytes(buf, buf + n), true);
          sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
      if (fds[1].revents & POLLIN) {
        int c = accept(tcp_, nullptr, nullptr);
        if (c < 0) continue;
        uint8_t len[2];
        if (recv(c, len, 2, MSG_WAITALL) == 2) {
          Bytes q(size_t(len[0]) << 8 | len[1]);
          if (recv(c, q.data(), q.size(), MSG_WAITALL) == ssize_t(q.size())) {
            ++tcpQueries_;
            Bytes a = Answer(q, false);
            uint8_t out[2] = {uint8_t(a.size() >> 8), uint8_t(a.size())};
            send(c, out, 2, MSG_NOSIGNAL);
            send(c, a.data(), a.size(), MSG_NOSIGNAL);
          }
        }
        close(c);
      }
    }
  }

  std::map<std::string, std::string> zone_;
  bool truncateUdp_;
  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> udpQueries_{0}, tcpQueries_{0};
  std::thread thread_;
};

// Plain sockets as the core's dialer would give them (without binding to an interface).
class SockStream : public Stream {
 public:
  explicit SockStream(int fd) : fd_(fd) {}
  ~SockStream() override { close(fd_); }
  common::Result<size_t> Read(std::span<uint8_t> b) override {
    ssize_t n = recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return common::Fail("read failed");
    return size_t(n);
  }
  common::Status Write(std::span<const uint8_t> d) override {
    if (send(fd_, d.data(), d.size(), MSG_NOSIGNAL) != ssize_t(d.size()))
      return common::Fail("write failed");
    return common::Ok();
  }
  void CloseWrite() override { shutdown(fd_, SHUT_WR); }
  void Close() override { shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

class SockPacket : public PacketConn {
 public:
  explicit SockPacket(int fd) : fd_(fd) {}
  ~SockPacket() override { close(fd_); }
  common::Status WritePacket(std::span<const uint8_t> d) override {
    if (send(fd_, d.data(), d.size(), 0) != ssize_t(d.size())) return common::Fail("send failed");
    return common::Ok();
  }
  common::Result<size_t> ReadPacket(std::span<uint8_t> b) override {
    ssize_t n = recv(fd_, b.data(), b.size(), 0);
    if (n < 0 || closed_) return common::Fail("closed");
    return size_t(n);
  }
  void Close() override {
    closed_ = true;
    shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

int Connected(int type, const Endpoint& ep) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ep.port);
  std::memcpy(&a.sin_addr, ep.ip->bytes.data(), 4);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Dials {
  uint16_t port53 = 0;  // where queries to port 53 really go (tests cannot own port 53)
  std::mutex mu;
  std::vector<std::string> log;  // "udp 127.0.0.1:53 physical"
  DnsDialer Dialer() {
    DnsDialer d;
    d.dialTCP = [this](const common::Context&, const Endpoint& ep,
                       bool physical) -> common::Result<std::unique_ptr<Stream>> {
      Note("tcp", ep, physical);
      int fd = Connected(SOCK_STREAM, Redirected(ep));
      if (fd < 0) return common::Fail("connection refused");
      return std::unique_ptr<Stream>(new SockStream(fd));
    };
    d.dialUDP = [this](const common::Context&, const Endpoint& ep,
                       bool physical) -> common::Result<std::unique_ptr<PacketConn>> {
      Note("udp", ep, physical);
      int fd = Connected(SOCK_DGRAM, Redirected(ep));
      if (fd < 0) return common::Fail("connect failed");
      return std::unique_ptr<PacketConn>(new SockPacket(fd));
    };
    return d;
  }
  Endpoint Redirected(Endpoint ep) const {
    if (ep.port == 53 && port53) ep.port = port53;
    return ep;
  }
  void Note(const char* kind, const Endpoint& ep, bool physical) {
    std::lock_guard lk(mu);
    log.push_back(std::string(kind) + " " + ep.String() + (physical ? " physical" : ""));
  }
};

DnsUpstream Up(DnsUpstream::Kind kind, uint16_t port) {
  DnsUpstream u;
  u.kind = kind;
  u.host = "127.0.0.1";
  u.port = port;
  u.text = "127.0.0.1:" + std::to_string(port);
  return u;
}

Config FakeConfig(const std::string& range = "198.18.0.1/16") {
  Config c;
  c.dns.enable = true;
  c.dns.enhancedMode = DnsConfig::EnhancedMode::FakeIP;
  c.dns.fakeIPRange = *CIDR::Parse(range);
  return c;
}

TEST(DnsServer, FakeIPMappingIsStableAndReversible) {
  auto srv = NewDnsServer(FakeConfig(), {}, nullptr);
  ASSERT_TRUE(srv);
  auto ctx = common::Context::Background();
  auto a = (*srv)->Handle(ctx, Query("Example.COM", kTypeA));
  ASSERT_TRUE(a);
  Reply r = Decode(*a);
  ASSERT_EQ(r.addrs.size(), 1u);
  EXPECT_EQ(r.addrs[0], "198.18.0.2");  // not the network address, not the first
  EXPECT_EQ(r.ttls[0], 1u);
  auto b = Decode(*(*srv)->Handle(ctx, Query("other.test", kTypeA)));
  EXPECT_EQ(b.addrs[0], "198.18.0.3");
  EXPECT_EQ(Decode(*(*srv)->Handle(ctx, Query("example.com", kTypeA))).addrs[0], "198.18.0.2");

  EXPECT_EQ((*srv)->DomainForFakeIP(*IP::Parse("198.18.0.2")), "example.com");
  EXPECT_EQ((*srv)->DomainForFakeIP(*IP::Parse("198.18.0.9")), std::nullopt);
  EXPECT_TRUE((*srv)->IsFakeIP(*IP::Parse("198.18.200.1")));
  EXPECT_FALSE((*srv)->IsFakeIP(*IP::Parse("198.18.0.1")));
  EXPECT_FALSE((*srv)->IsFakeIP(*IP::Parse("198.19.0.2")));

  // Fake mode has no IPv6 range: AAAA gets an empty answer, also with ipv6 on.
  auto aaaa = Decode(*(*srv)->Handle(ctx, Query("example.com", kTypeAAAA)));
  EXPECT_EQ(aaaa.rcode, 0);
  EXPECT_TRUE(aaaa.addrs.empty());
}

TEST(DnsServer, FloodOfNewNamesReachesAPlateau) {
  // Every per-name table is bounded: once the fake pool (or the answer cache) is full, more
  // one-off names cost no more memory, however many come.
  Upstream up(Zone{});  // every name: no such domain, which is cached too
  struct Case {
    const char* name;
    Config cfg;
    size_t bound;  // names that fill the table
  };
  Config real;
  real.dns.enable = true;
  real.dns.nameserver = {Up(DnsUpstream::Kind::Udp, up.port())};
  Case cases[] = {
      {"fake-ip", FakeConfig("198.18.0.1/20"), 4093},
      {"real answers", real, dns_internal::kMaxCachedAnswers},
  };
  auto heap = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  // Dials that keep no record of their own (the fixture's log would grow per name).
  DnsDialer dialer;
  dialer.dialUDP = [](const common::Context&, const Endpoint& ep,
                      bool) -> common::Result<std::unique_ptr<PacketConn>> {
    int fd = Connected(SOCK_DGRAM, ep);
    if (fd < 0) return common::Fail("connect failed");
    return std::unique_ptr<PacketConn>(new SockPacket(fd));
  };
  auto ctx = common::Context::Background();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = NewDnsServer(c.cfg, dialer, nullptr);
    ASSERT_TRUE(srv);
    // Fill the table and a little more, then half as many new names again.
    const size_t warm = c.bound + c.bound / 8, more = c.bound / 2;
    size_t plateau = 0;
    for (size_t i = 0; i < warm + more; i++) {
      if (i == warm) plateau = heap();
      auto a = (*srv)->Handle(
          ctx, Query("n" + std::to_string(i) + ".flood.example", kTypeA, uint16_t(i)));
      ASSERT_TRUE(a);
      ASSERT_EQ(Decode(*a, uint16_t(i)).rcode, c.name[0] == 'f' ? 0 : 3);
    }
    // Far less than the 100 bytes a name that a kept copy of each would cost.
    EXPECT_LT(heap() - std::min(heap(), plateau), more * 10) << "bytes grown";
  }
}

TEST(DnsServer, FakeIPPoolReusesLeastRecentlyUsed) {
  dns_internal::FakeIPPool pool(*CIDR::Parse("10.9.0.0/29"));  // .2 to .6
  ASSERT_EQ(pool.Capacity(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(pool.ForName("n" + std::to_string(i)).String(), "10.9.0." + std::to_string(i + 2));
  pool.ForName("n0");                                     // n0 is used again: n1 is now oldest
  EXPECT_EQ(pool.NameFor(*IP::Parse("10.9.0.4")), "n2");  // a lookup by address counts as use
  EXPECT_EQ(pool.ForName("n5").String(), "10.9.0.3");     // takes n1's address
  EXPECT_EQ(pool.NameFor(*IP::Parse("10.9.0.3")), "n5");
  EXPECT_EQ(pool.ForName("n6").String(), "10.9.0.5");  // then n3's
  EXPECT_EQ(pool.ForName("n0").String(), "10.9.0.2");  // n0 kept its address
  EXPECT_FALSE(pool.InPool(*IP::Parse("10.9.0.7")));   // broadcast
  EXPECT_FALSE(pool.InPool(*IP::Parse("10.9.0.1")));
}

TEST(DnsServer, FakeIPPoolLeavesOutTheAdapterSubnet) {
  struct Case {
    const char* range;
    const char* exclude;
    const char* first;
    size_t capacity;
  };
  for (const Case& c : {Case{"198.18.0.1/16", "198.18.0.0/30", "198.18.0.4", 65532u - 1},
                        Case{"10.9.0.0/28", "10.9.0.12/30", "10.9.0.2", 10u},
                        Case{"10.9.0.0/28", "10.9.0.4/30", "10.9.0.8", 7u}}) {
    dns_internal::FakeIPPool pool(*CIDR::Parse(c.range), CIDR::Parse(c.exclude));
    EXPECT_EQ(pool.Capacity(), c.capacity) << c.range << " without " << c.exclude;
    EXPECT_EQ(pool.ForName("a.example").String(), c.first) << c.range << " without " << c.exclude;
    auto ex = *CIDR::Parse(c.exclude);
    for (uint32_t i = 0; i < 4; ++i)
      EXPECT_FALSE(pool.InPool(IP::V4(ex.ip.V4HostOrder() + i))) << c.exclude;
  }
}

TEST(DnsServer, FilterHostsAndIPv6Off) {
  Upstream up(Zone{{"router.lan", "192.168.1.1"}, {"x.apple.com", "17.1.1.1"}});
  Config c = FakeConfig();
  c.dns.fakeIPFilter = {"+.apple.com", "*.lan"};
  c.dns.nameserver = {Up(DnsUpstream::Kind::Udp, up.port())};
  c.hosts["pinned.test"] = *IP::Parse("10.1.1.1");
  c.hosts["+.wild.test"] = *IP::Parse("10.2.2.2");
  c.hosts["v6only.test"] = *IP::Parse("2001:db8::7");
  Dials dials;
  auto srv = NewDnsServer(c, dials.Dialer(), nullptr);
  ASSERT_TRUE(srv);
  auto ctx = common::Context::Background();
  auto ask = [&](const std::string& n, uint16_t t) {
    return Decode(*(*srv)->Handle(ctx, Query(n, t)));
  };
  EXPECT_EQ(ask("x.apple.com", kTypeA).addrs, std::vector<std::string>{"17.1.1.1"});
  EXPECT_EQ(ask("router.lan", kTypeA).addrs, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(ask("a.router.lan", kTypeA).addrs[0].substr(0, 7), "198.18.");  // * is one label
  EXPECT_EQ(ask("pinned.test", kTypeA).addrs, std::vector<std::string>{"10.1.1.1"});
  EXPECT_EQ(ask("wild.test", kTypeA).addrs, std::vector<std::string>{"10.2.2.2"});
  EXPECT_EQ(ask("a.b.wild.test", kTypeA).addrs, std::vector<std::string>{"10.2.2.2"});
  EXPECT_TRUE(ask("pinned.test", kTypeAAAA).addrs.empty());
  // ipv6 is off: the AAAA of a filtered name is answered empty without asking anyone.
  int before = up.udpQueries();
  auto r = ask("x.apple.com", kTypeAAAA);
  EXPECT_EQ(r.rcode, 0);
  EXPECT_TRUE(r.addrs.empty());
  EXPECT_EQ(up.udpQueries(), before);
  EXPECT_EQ(dials.log.front(), "udp 127.0.0.1:" + std::to_string(up.port()));  // not physical
}

TEST(DnsServer, RealModeUpstreamsInOrderWithCache) {
  Upstream up(Zone{{"a.test", "203.0.113.5"}, {"a6.test", "2001:db8::5"}});
  // A closed port first: its failure moves on to the next upstream.
  int dead = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(dead, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(dead, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t deadPort = ntohs(a.sin_port);  // bound, not listening: refused

  Config c;
  c.dns.enable = true;
  c.dns.ipv6 = true;
  c.dns.nameserver = {Up(DnsUpstream::Kind::Tcp, deadPort), Up(DnsUpstream::Kind::Tcp, up.port())};
  Dials dials;
  auto srv = NewDnsServer(c, dials.Dialer(), nullptr);
  ASSERT_TRUE(srv);
  auto ctx = common::Context::Background();
  Reply r = Decode(*(*srv)->Handle(ctx, Query("a.test", kTypeA, 7)), 7);
  EXPECT_EQ(r.addrs, std::vector<std::string>{"203.0.113.5"});
  EXPECT_EQ(r.ttls[0], 300u);
  EXPECT_EQ(up.tcpQueries(), 1);
  // Cached: same answer, no second query upstream.
  r = Decode(*(*srv)->Handle(ctx, Query("a.test", kTypeA, 8)), 8);
  EXPECT_EQ(r.addrs, std::vector<std::string>{"203.0.113.5"});
  EXPECT_LE(r.ttls[0], 300u);
  EXPECT_EQ(up.tcpQueries(), 1);
  EXPECT_EQ(Decode(*(*srv)->Handle(ctx, Query("a6.test", kTypeAAAA))).addrs,
            std::vector<std::string>{"2001:db8::5"});
  EXPECT_EQ(Decode(*(*srv)->Handle(ctx, Query("nope.test", kTypeA))).rcode, 3);
  // Other types go upstream as they are.
  auto txt = dnsmsg::Parse(*(*srv)->Handle(ctx, Query("a.test", 16, 99)));
  ASSERT_TRUE(txt);
  EXPECT_EQ(txt->id, 99);
  ASSERT_EQ(txt->answers.size(), 1u);
  EXPECT_EQ(txt->answers[0].data, (Bytes{3, 'h', 'i', '!'}));

  auto ips = (*srv)->Resolve(ctx, "A6.test.");
  ASSERT_TRUE(ips) << ips.error().Text();
  EXPECT_EQ(ips->size(), 1u);
  auto none = (*srv)->Resolve(ctx, "nope.test");
  EXPECT_FALSE(none);
  close(dead);
}

TEST(DnsServer, TruncatedUdpAnswerRetriesOverTcp) {
  Upstream up(Zone{{"big.test", "203.0.113.9"}}, /*truncateUdp=*/true);
  Config c;
  c.dns.enable = true;
  c.dns.nameserver = {Up(DnsUpstream::Kind::Udp, up.port())};
  Dials dials;
  auto srv = NewDnsServer(c, dials.Dialer(), nullptr);
  ASSERT_TRUE(srv);
  auto r = Decode(*(*srv)->Handle(common::Context::Background(), Query("big.test", kTypeA)));
  EXPECT_EQ(r.addrs, std::vector<std::string>{"203.0.113.9"});
  EXPECT_EQ(up.udpQueries(), 1);
  EXPECT_EQ(up.tcpQueries(), 1);
}

// An upstream that never answers costs the query its deadline, not a hang; the client gets
// SERVFAIL.
TEST(DnsServer, SilentUpstreamEndsAtTheDeadline) {
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  Config c;
  c.dns.enable = true;
  c.dns.nameserver = {Up(DnsUpstream::Kind::Udp, ntohs(a.sin_port))};
  Dials dials;
  auto srv = NewDnsServer(c, dials.Dialer(), nullptr);
  ASSERT_TRUE(srv);
  auto ctx =
      common::Context::WithTimeout(common::Context::Background(), std::chrono::milliseconds(300));
  auto r = (*srv)->Handle(ctx, Query("slow.test", kTypeA));
  ASSERT_TRUE(r);
  EXPECT_EQ(Decode(*r).rcode, 2);
  close(silent);
}

TEST(DnsServer, ProxyServerNamesGoThePhysicalWay) {
  Upstream up(Zone{{"vpn.test", "203.0.113.7"}});
  Config c;
  c.dns.enable = true;
  c.dns.nameserver = {Up(DnsUpstream::Kind::Udp, 1)};  // must not be used
  c.dns.proxyServerNameserver = {Up(DnsUpstream::Kind::Udp, up.port())};
  Dials dials;
  auto srv = NewDnsServer(c, dials.Dialer(), nullptr);
  ASSERT_TRUE(srv);
  auto ctx = common::Context::Background();
  auto ips = (*srv)->ResolveProxyServer(ctx, "vpn.test");
  ASSERT_TRUE(ips) << ips.error().Text();
  EXPECT_EQ((*ips)[0].String(), "203.0.113.7");
  ASSERT_FALSE(dials.log.empty());
  for (auto& l : dials.log) EXPECT_TRUE(l.ends_with(" physical")) << l;
  EXPECT_EQ((*(*srv)->ResolveProxyServer(ctx, "192.0.2.1"))[0].String(), "192.0.2.1");

  // Without any nameserver for it: the system resolver.
  auto sys = NewDnsServer(Config{}, {}, nullptr);
  auto local = (*sys)->ResolveProxyServer(ctx, "localhost");
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_FALSE(local->empty());
}

// A nameserver given by name is found through the default nameservers, on the physical path;
// so are the proxies' servers when there is no proxy-server-nameserver.
TEST(DnsServer, DefaultNameserversResolveServerNames) {
  Upstream up(
      Zone{{"ns.test", "127.0.0.1"}, {"www.test", "203.0.113.3"}, {"vpn.test", "192.0.2.8"}});
  Config c;
  c.dns.enable = true;
  c.dns.defaultNameserver = {*IP::Parse("127.0.0.1")};
  DnsUpstream ns = Up(DnsUpstream::Kind::Udp, up.port());
  ns.host = "ns.test";
  c.dns.nameserver = {ns};
  Dials dials;
  dials.port53 = up.port();
  auto srv = NewDnsServer(c, dials.Dialer(), nullptr);
  ASSERT_TRUE(srv);
  auto ctx = common::Context::Background();
  EXPECT_EQ(Decode(*(*srv)->Handle(ctx, Query("www.test", kTypeA))).addrs,
            std::vector<std::string>{"203.0.113.3"});
  std::string port = std::to_string(up.port());
  EXPECT_EQ(dials.log, (std::vector<std::string>{"udp 127.0.0.1:53 physical",  // ns.test A
                                                 "udp 127.0.0.1:53 physical",  // ns.test AAAA
                                                 "udp 127.0.0.1:" + port}));
  auto ips = (*srv)->ResolveProxyServer(ctx, "vpn.test");
  ASSERT_TRUE(ips) << ips.error().Text();
  EXPECT_EQ((*ips)[0].String(), "192.0.2.8");
  EXPECT_EQ(dials.log.back(), "udp 127.0.0.1:53 physical");
}

TEST(DnsServer, DropsWhatIsNotAQuery) {
  auto srv = NewDnsServer(FakeConfig(), {}, nullptr);
  auto ctx = common::Context::Background();
  EXPECT_FALSE((*srv)->Handle(ctx, Bytes{1, 2, 3}));
  Bytes answer = Query("a.test", kTypeA);
  answer[2] |= 0x80;
  EXPECT_FALSE((*srv)->Handle(ctx, answer));
  // Two questions: a format error, not a guess.
  dnsmsg::Message two;
  two.id = 5;
  two.questions = {{"a.test", kTypeA, 1}, {"b.test", kTypeA, 1}};
  auto r = (*srv)->Handle(ctx, dnsmsg::Build(two));
  ASSERT_TRUE(r);
  EXPECT_EQ(Decode(*r, 5).rcode, 1);
}

TEST(DnsHttp, BodyOfTheAnswer) {
  struct Case {
    std::string resp;
    std::string want;  // body, or "!" + error
  };
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: "
            "3\r\n\r\nabc",
            "abc"},
           {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nab", "!incomplete HTTP answer"},
           {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1;x\r\nc\r\n0\r\n\r\n",
            "abc"},
           {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "!HTTP status 400"},
           {"HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n", "!bad Content-Length"},
           {"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n", "!answer too large"},
           {"SSH-2.0\r\n\r\n", "!not an HTTP answer"},
       }) {
    auto b = dns_internal::HttpBody(c.resp);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(b) << c.resp;
      EXPECT_EQ(b.error().Text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(b) << b.error().Text();
      EXPECT_EQ(std::string(b->begin(), b->end()), c.want);
    }
  }
}

// ---- DNS over TLS and over HTTPS, against a local TLS server with a certificate of a test CA ----

// One CA per process: the TLS stream loads the CA store once.
struct TestCa {
  testcerts::Cert cert = testcerts::Make("test CA", "", nullptr, true);
  std::string file = ::testing::TempDir() + "pc-rules-ca-" + std::to_string(getpid()) + ".pem";
  TestCa() {
    std::ofstream(file) << cert.certPem;
    // The TLS stream verifies with the system's CA store, which OpenSSL lets a file replace.
    setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TestCa() { unlink(file.c_str()); }
};

const testcerts::Cert& Ca() {
  static TestCa ca;
  return ca.cert;
}

class TlsDnsServer {
 public:
  TlsDnsServer(Zone zone, bool http) : zone_(std::move(zone)), http_(http) {
    signal(SIGPIPE, SIG_IGN);
    leaf_ = testcerts::Make("127.0.0.1", "IP:127.0.0.1", &Ca());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf_.x509);
    SSL_CTX_use_PrivateKey(ctx_, leaf_.key);
    server_ = std::make_unique<testservers::TcpServer>([this](int fd) { Serve(fd); });
  }
  ~TlsDnsServer() {
    server_.reset();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return server_->port(); }
  std::string request() {
    std::lock_guard lk(mu_);
    return request_;
  }

 private:
  static bool ReadN(SSL* ssl, uint8_t* p, size_t n) {
    while (n > 0) {
      int r = SSL_read(ssl, p, int(n));
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }

  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      Bytes query;
      if (!http_) {
        uint8_t len[2];
        if (ReadN(ssl, len, 2)) {
          query.resize(size_t(len[0]) << 8 | len[1]);
          if (!ReadN(ssl, query.data(), query.size())) query.clear();
        }
      } else {
        std::string req;
        char c;
        while (req.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) req += c;
        size_t lenAt = req.find("Content-Length: ");
        if (lenAt != std::string::npos) {
          query.resize(std::stoul(req.substr(lenAt + 16)));
          if (!ReadN(ssl, query.data(), query.size())) query.clear();
        }
        std::lock_guard lk(mu_);
        request_ = req;
      }
      Bytes answer = ZoneAnswer(zone_, query);
      std::string out;
      if (http_) {
        // Chunked, as a server behind a proxy may answer.
        char size[16];
        snprintf(size, sizeof size, "%zx", answer.size());
        out =
            "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" +
            std::string(size) + "\r\n" + std::string(answer.begin(), answer.end()) +
            "\r\n0\r\n\r\n";
      } else {
        out = {char(answer.size() >> 8), char(answer.size())};
        out.append(answer.begin(), answer.end());
      }
      SSL_write(ssl, out.data(), int(out.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  Zone zone_;
  bool http_;
  testcerts::Cert leaf_;
  SSL_CTX* ctx_ = nullptr;
  std::mutex mu_;
  std::string request_;
  std::unique_ptr<testservers::TcpServer> server_;
};

TEST(DnsServer, TlsAndHttpsUpstreams) {
  for (bool http : {false, true}) {
    TlsDnsServer up(Zone{{"secure.test", "203.0.113.44"}}, http);
    Config c;
    c.dns.enable = true;
    DnsUpstream u = Up(http ? DnsUpstream::Kind::Https : DnsUpstream::Kind::Tls, up.port());
    if (http) u.path = "/dns-query";
    c.dns.nameserver = {u};
    Dials dials;
    auto srv = NewDnsServer(c, dials.Dialer(), nullptr);
    ASSERT_TRUE(srv);
    auto r = (*srv)->Handle(common::Context::Background(), Query("secure.test", kTypeA));
    ASSERT_TRUE(r);
    EXPECT_EQ(Decode(*r).addrs, std::vector<std::string>{"203.0.113.44"}) << (http ? "DoH" : "DoT");
    if (http) {
      std::string req = up.request();
      EXPECT_TRUE(req.starts_with("POST /dns-query HTTP/1.1\r\n")) << req;
      EXPECT_NE(req.find("Content-Type: application/dns-message\r\n"), std::string::npos) << req;
      EXPECT_NE(req.find("Host: 127.0.0.1:" + std::to_string(up.port()) + "\r\n"),
                std::string::npos)
          << req;
    }
  }
}

}  // namespace
}  // namespace proxycore

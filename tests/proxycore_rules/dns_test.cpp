/*
 * Tests the DNS message parser on hand-built wire bytes, then the DNS server end to end: fake-IP
 * allocation and its pool, hosts and filters, real-mode forwarding with a cache, fallback from
 * truncated UDP, deadlines, physical dials for proxy server names, default nameservers and the
 * refusal of non-queries. It also covers HTTP body extraction and DNS over TLS and HTTPS. Server
 * tests build a Config and run an Upstream or TlsDnsServer on loopback. They pass Dials::Dialer to
 * NewDnsServer, send Query bytes to Handle and check Decode's result, the dial log or the upstream
 * counters. The TLS tests share one test CA per process, installed through SSL_CERT_FILE.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/environment.h"
#include "platform/process.h"
#include "proxycore_rules/dns_fixture.h"
#include "proxycore_transport/test_certs.h"

namespace proxycore {
namespace {

using namespace dnstest;

// ---- hand-written messages ----

Bytes Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an) {
  // Twelve-byte header with big-endian fields; the authority and additional counts are always
  // zero.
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

// Wire form of the name: length-prefixed labels, then a zero. The capital E checks that parsed
// names come back lowercase.
const Bytes kExampleCom = {7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};

TEST(DnsMsg, ParsesCompressedAnswer) {
  // Question example.com A; answer named by a pointer to offset 12.
  Bytes msg = Cat({Header(0x1234, 0x8180, 1, 1),
                   kExampleCom,
                   {0, 1, 0, 1},
                   {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 93, 184, 216, 34}});
  // The answer is pointer 0xC0 12, type 1, class 1, TTL 0x00000E10 = 3600, length 4 and four data
  // bytes. Offset 12 is where the question name starts, just after the header.
  auto m = dnsmsg::Parse(msg);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->id, 0x1234);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name, "example.com");
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].name, "example.com");
  EXPECT_EQ(m->answers[0].ttl, 3600u);
  EXPECT_EQ(m->answers[0].data, (Bytes{93, 184, 216, 34}));

  // Round trip: Build's output must parse back to the same name and data.
  auto again = dnsmsg::Parse(dnsmsg::Build(*m));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->answers[0].name, "example.com");
  EXPECT_EQ(again->answers[0].data, m->answers[0].data);
}

TEST(DnsMsg, RefusesMalformed) {
  // Type A, class IN: the fixed tail of each question.
  Bytes q = {0, 1, 0, 1};
  Bytes longName;
  // Five 63-octet labels make 5 × 64 + 1 = 321 octets on the wire, past the 255 limit.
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
    // Each case must fail with exactly its text. PointerToItself points at offset 12, the
    // pointer's own position. ForwardPointer points at 20, beyond itself. Both fail the rule that
    // a pointer goes to an earlier offset.
    auto m = dnsmsg::Parse(c.msg);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Text(), c.want) << c.name;
  }
}

// A chain of pointers, each to the name before, is fine as long as it goes back.
TEST(DnsMsg, FollowsBackwardChains) {
  // The question name covers offsets 12–24 and its type and class 25–28. The first answer's name
  // at 29 is "www" plus a pointer to 12. The second is "xy" plus a pointer to 29, so the chain
  // runs 29 then 12, each step earlier.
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

TEST(DnsServer, FakeIPMappingIsStableAndReversible) {
  auto srv = NewDnsServer(FakeConfig(), {}, nullptr);
  ASSERT_TRUE(srv);
  auto ctx = common::Context::Background();
  auto a = (*srv)->Handle(ctx, Query("Example.COM", kTypeA));
  ASSERT_TRUE(a);
  Reply r = Decode(*a);
  ASSERT_EQ(r.addrs.size(), 1u);
  // Names are matched without case, so Example.COM and example.com share .2, as the check below
  // shows.
  EXPECT_EQ(r.addrs[0], "198.18.0.2");  // not the network address, not the first
  EXPECT_EQ(r.ttls[0], 1u);
  auto b = Decode(*(*srv)->Handle(ctx, Query("other.test", kTypeA)));
  EXPECT_EQ(b.addrs[0], "198.18.0.3");
  EXPECT_EQ(Decode(*(*srv)->Handle(ctx, Query("example.com", kTypeA))).addrs[0], "198.18.0.2");

  EXPECT_EQ((*srv)->DomainForFakeIP(*IP::Parse("198.18.0.2")), "example.com");
  // Inside the range but never handed out, so there is no name.
  EXPECT_EQ((*srv)->DomainForFakeIP(*IP::Parse("198.18.0.9")), std::nullopt);
  EXPECT_TRUE((*srv)->IsFakeIP(*IP::Parse("198.18.200.1")));
  // .1 is not a pool address, in line with the /29 pool test below.
  EXPECT_FALSE((*srv)->IsFakeIP(*IP::Parse("198.18.0.1")));
  EXPECT_FALSE((*srv)->IsFakeIP(*IP::Parse("198.19.0.2")));

  // Fake mode has no IPv6 range: AAAA gets an empty answer, also with ipv6 on.
  auto aaaa = Decode(*(*srv)->Handle(ctx, Query("example.com", kTypeAAAA)));
  EXPECT_EQ(aaaa.rcode, 0);
  EXPECT_TRUE(aaaa.addrs.empty());
}

TEST(DnsServer, FakeIPPoolReusesLeastRecentlyUsed) {
  // In a /29, .0, .1 and broadcast .7 are left out, leaving five.
  dns_internal::FakeIPPool pool(*CIDR::Parse("10.9.0.0/29"));  // .2 to .6
  ASSERT_EQ(pool.Capacity(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(pool.ForName("n" + std::to_string(i)).String(), "10.9.0." + std::to_string(i + 2));
  pool.ForName("n0");                                     // n0 is used again: n1 is now oldest
  EXPECT_EQ(pool.NameFor(*IP::Parse("10.9.0.4")), "n2");  // a lookup by address counts as use
  EXPECT_EQ(pool.ForName("n5").String(), "10.9.0.3");     // takes n1's address
  EXPECT_EQ(pool.NameFor(*IP::Parse("10.9.0.3")), "n5");
  // After n5 the use order is n3, n4, n0, n2, n5, so n6 takes n3's .5.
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
  // Case 1: the /16 keeps 65533 usable addresses, and the /30 also removes .0.2 and .0.3, giving
  // 65531 from .0.4. In the /28 the usable run is .2–.14. Excluding .12/30 leaves .2–.11: 10
  // addresses. Excluding .4/30 splits the run into .2–.3 and .8–.14, and the expected 7 from .8 is
  // the longer part.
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
  // Filtered names skip fake IPs and go upstream. "+.apple.com" covers the domain and every
  // subdomain; "*.lan" covers one label.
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
  // A "+." hosts entry matches the bare name and names at any depth under it.
  EXPECT_EQ(ask("wild.test", kTypeA).addrs, std::vector<std::string>{"10.2.2.2"});
  EXPECT_EQ(ask("a.b.wild.test", kTypeA).addrs, std::vector<std::string>{"10.2.2.2"});
  // A hosts name with only an IPv4 address gets an empty AAAA answer.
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
  platform::NetSocket dead = platform::NetOpen(false, true, false);
  uint16_t deadPort = 0;  // bound, not listening: refused
  ASSERT_EQ(platform::NetBind(dead, testservers::LoopbackAt(0), &deadPort), 0);

  Config c;
  c.dns.enable = true;
  c.dns.ipv6 = true;
  // Order matters: the refused TCP upstream comes first, and the single TCP query the Upstream
  // counts shows the answer came from the second.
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
  // A cached TTL may have counted down, so only an upper bound holds.
  EXPECT_LE(r.ttls[0], 300u);
  EXPECT_EQ(up.tcpQueries(), 1);
  // ipv6 is on, so AAAA is forwarded and answered from the zone.
  EXPECT_EQ(Decode(*(*srv)->Handle(ctx, Query("a6.test", kTypeAAAA))).addrs,
            std::vector<std::string>{"2001:db8::5"});
  EXPECT_EQ(Decode(*(*srv)->Handle(ctx, Query("nope.test", kTypeA))).rcode, 3);
  // Other types go upstream as they are.
  auto txt = dnsmsg::Parse(*(*srv)->Handle(ctx, Query("a.test", 16, 99)));
  ASSERT_TRUE(txt);
  EXPECT_EQ(txt->id, 99);
  ASSERT_EQ(txt->answers.size(), 1u);
  EXPECT_EQ(txt->answers[0].data, (Bytes{3, 'h', 'i', '!'}));

  // Resolve takes mixed case and a trailing dot. a6.test has only an IPv6 entry, hence one
  // address.
  auto ips = (*srv)->Resolve(ctx, "A6.test.");
  ASSERT_TRUE(ips) << ips.error().Text();
  EXPECT_EQ(ips->size(), 1u);
  // A name with NXDOMAIN is an error from Resolve, not an empty list.
  auto none = (*srv)->Resolve(ctx, "nope.test");
  EXPECT_FALSE(none);
  platform::NetClose(dead);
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
  // One of each: the truncated UDP reply is not retried over UDP, and the TCP query gets the full
  // answer.
  EXPECT_EQ(up.udpQueries(), 1);
  EXPECT_EQ(up.tcpQueries(), 1);
}

// An upstream that never answers costs the query its deadline, not a hang; the client gets
// SERVFAIL.
TEST(DnsServer, SilentUpstreamEndsAtTheDeadline) {
  // A bound UDP socket that never reads, so the query is neither answered nor refused.
  platform::NetSocket silent = platform::NetOpen(false, false, false);
  uint16_t silentPort = 0;
  ASSERT_EQ(platform::NetBind(silent, testservers::LoopbackAt(0), &silentPort), 0);
  Config c;
  c.dns.enable = true;
  c.dns.nameserver = {Up(DnsUpstream::Kind::Udp, silentPort)};
  Dials dials;
  auto srv = NewDnsServer(c, dials.Dialer(), nullptr);
  ASSERT_TRUE(srv);
  auto ctx =
      common::Context::WithTimeout(common::Context::Background(), std::chrono::milliseconds(300));
  auto r = (*srv)->Handle(ctx, Query("slow.test", kTypeA));
  ASSERT_TRUE(r);
  // Rcode 2 (SERVFAIL) is returned once the 300 ms deadline ends the wait.
  EXPECT_EQ(Decode(*r).rcode, 2);
  platform::NetClose(silent);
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
  // Every dial for a proxy server name must take the physical path.
  for (auto& l : dials.log) EXPECT_TRUE(l.ends_with(" physical")) << l;
  // An IP literal resolves to itself.
  EXPECT_EQ((*(*srv)->ResolveProxyServer(ctx, "192.0.2.1"))[0].String(), "192.0.2.1");

  // Without any nameserver for it: the system resolver.
  auto sys = NewDnsServer(Config{}, {}, nullptr);
  // localhost must give at least one address from the system resolver.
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
  // The default nameserver is given as a bare address, so its dials go to :53; this sends them to
  // the Upstream.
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
  // With no proxy-server nameserver, vpn.test is asked of the default nameserver, physically.
  EXPECT_EQ(dials.log.back(), "udp 127.0.0.1:53 physical");
}

TEST(DnsServer, DropsWhatIsNotAQuery) {
  auto srv = NewDnsServer(FakeConfig(), {}, nullptr);
  auto ctx = common::Context::Background();
  // Too short to be a message, so there is no reply at all.
  EXPECT_FALSE((*srv)->Handle(ctx, Bytes{1, 2, 3}));
  Bytes answer = Query("a.test", kTypeA);
  // 0x80 in byte 2 is the QR bit, which turns the query into a response; that is dropped too.
  answer[2] |= 0x80;
  EXPECT_FALSE((*srv)->Handle(ctx, answer));
  // Two questions: a format error, not a guess.
  dnsmsg::Message two;
  two.id = 5;
  two.questions = {{"a.test", kTypeA, 1}, {"b.test", kTypeA, 1}};
  auto r = (*srv)->Handle(ctx, dnsmsg::Build(two));
  ASSERT_TRUE(r);
  // Rcode 1 is FORMERR.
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
    // Header names match without case, chunk extensions after ';' are skipped, and a missing body
    // byte makes the answer incomplete. The 70000 case has no body yet fails as too large, so the
    // length is checked before the body.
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
  // The file name includes the process id, so parallel test processes do not overwrite each
  // other's CA.
  std::string file =
      ::testing::TempDir() + "pc-rules-ca-" + std::to_string(platform::CurrentProcessId()) + ".pem";
  TestCa() {
    std::ofstream(file) << cert.certPem;
    // The TLS stream verifies with the system's CA store, which OpenSSL lets a file replace.
    platform::SetEnv("SSL_CERT_FILE", file);
  }
  ~TestCa() { std::filesystem::remove(file); }
};

const testcerts::Cert& Ca() {
  // A function-local static: built on the first call, once per process, and destroyed at exit,
  // which removes the file.
  static TestCa ca;
  return ca.cert;
}

class TlsDnsServer {
 public:
  TlsDnsServer(Zone zone, bool http) : zone_(std::move(zone)), http_(http) {
    // Writing to a connection the client already closed must not end the test process with
    // SIGPIPE.
    platform::NetIgnoreBrokenPipe();
    leaf_ = testcerts::Make("127.0.0.1", "IP:127.0.0.1", &Ca());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf_.x509);
    SSL_CTX_use_PrivateKey(ctx_, leaf_.key);
    server_ =
        std::make_unique<testservers::TcpServer>([this](platform::NetSocket fd) { Serve(fd); });
  }
  ~TlsDnsServer() {
    // The TCP server goes first because Serve uses ctx_, which is freed next.
    server_.reset();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return server_->port(); }
  std::string request() {
    // Serve writes request_ on a connection thread, so it is read under the same mutex.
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

  void Serve(platform::NetSocket fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, int(fd));
    if (SSL_accept(ssl) == 1) {
      Bytes query;
      if (!http_) {
        uint8_t len[2];
        if (ReadN(ssl, len, 2)) {
          query.resize(size_t(len[0]) << 8 | len[1]);
          if (!ReadN(ssl, query.data(), query.size())) query.clear();
        }
      } else {
        // The header is read byte by byte until the blank line, so no body byte is taken with it;
        // the body is then read to Content-Length.
        std::string req;
        char c;
        while (req.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) req += c;
        // Only the exact spelling "Content-Length: " is found. Without it the query stays empty
        // and ZoneAnswer gives no bytes. The +16 skips that text.
        size_t lenAt = req.find("Content-Length: ");
        if (lenAt != std::string::npos) {
          query.resize(std::stoul(req.substr(lenAt + 16)));
          if (!ReadN(ssl, query.data(), query.size())) query.clear();
        }
        std::lock_guard lk(mu_);
        request_ = req;
      }
      // A query that failed to read stays empty, and the empty answer is still framed and sent.
      Bytes answer = ZoneAnswer(zone_, query);
      std::string out;
      if (http_) {
        // Chunked, as a server behind a proxy may answer.
        char size[16];
        // Chunk size in hex; e.g. a 45-byte answer is sent as chunk "2d".
        snprintf(size, sizeof size, "%zx", answer.size());
        out =
            "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" +
            std::string(size) + "\r\n" + std::string(answer.begin(), answer.end()) +
            "\r\n0\r\n\r\n";
      } else {
        // Big-endian length prefix, as for DNS over TCP.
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
      // The DoH request must be a POST to the configured path, carry the DNS message content type,
      // and name the address and port in Host.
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

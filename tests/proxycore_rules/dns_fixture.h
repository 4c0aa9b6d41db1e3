/*
 * Builds and decodes DNS queries for tests, runs a loopback upstream that answers from a
 * name-to-address map, wraps connected sockets as the core's Stream and PacketConn, and records
 * each dial. A server test usually starts an Upstream, points a configuration's nameserver at its
 * port with Up, and gives Dials::Dialer to the DNS server. It then sends Query bytes to the server
 * and checks the result with Decode, the dial log or the upstream's counters. Upstream's serving
 * thread and the test thread share only the atomic counters and stop flag.
 */
#pragma once
// The DNS tests' fixture: queries and their decoding, a real upstream on 127.0.0.1 (UDP and TCP)
// answering from a zone, plain sockets as the core's dialer would give them, and configurations.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/netsocket.h"
#include "proxycore/dns.h"
#include "proxycore/dns_internal.h"
#include "proxycore_transport/test_servers.h"

namespace proxycore::dnstest {

using dns_internal::kTypeA;
using dns_internal::kTypeAAAA;
using Bytes = std::vector<uint8_t>;
using Zone = std::map<std::string, std::string>;

// Sets the recursion-desired bit (0x0100) and class IN. The default id 0x4242 matches Decode's
// default, so a test that ignores ids passes neither.
inline Bytes Query(const std::string& name, uint16_t type, uint16_t id = 0x4242) {
  dnsmsg::Message m;
  m.id = id;
  m.flags = 0x0100;
  m.questions.push_back({name, type, 1});
  return dnsmsg::Build(m);
}

// addrs[i] and ttls[i] describe the same answer record, kept in answer order.
struct Reply {
  uint16_t rcode = 0;
  std::vector<std::string> addrs;
  std::vector<uint32_t> ttls;
};

// Problems are test failures, not returned errors: a parse failure, a wrong id or a clear response
// bit fails the test. After a parse failure the Reply is empty with rcode 0. The rcode is the low
// four bits of the flags. An answer's data is read as an address, IPv6 when it is 16 bytes and
// IPv4 otherwise, so tests read TXT answers with dnsmsg::Parse instead.
inline Reply Decode(const Bytes& b, uint16_t wantId = 0x4242) {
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
inline Bytes ZoneAnswer(const Zone& zone, const Bytes& query) {
  // An unparsable or question-less query gets no bytes, which the loops still send: an empty
  // datagram, or a zero length prefix over TCP.
  auto m = dnsmsg::Parse(query);
  if (!m || m->questions.empty()) return {};
  dnsmsg::Message r;
  r.id = m->id;
  // Response with recursion desired and available; the id and questions are echoed so the client
  // can match the reply.
  r.flags = 0x8180;
  r.questions = m->questions;
  // Only the first question decides the answer.
  const auto& q = m->questions[0];
  auto it = zone.find(q.name);
  // Type 16 (TXT) is checked before the zone lookup, so even names outside the zone get the fixed
  // record with TTL 60.
  if (q.qtype == 16) {
    r.answers.push_back({q.name, 16, 1, 60, {3, 'h', 'i', '!'}});
  } else if (it == zone.end()) {
    // Rcode 3 (NXDOMAIN) for a name outside the zone in any other type.
    r.flags |= 3;
  } else if (auto ip = IP::Parse(it->second); ip && ip->v6 == (q.qtype == kTypeAAAA)) {
    // Reached only when the entry parses and its family matches the question: A needs an IPv4
    // entry, AAAA an IPv6 one. A mismatch leaves NOERROR with no answers; e.g. {a6.test:
    // 2001:db8::5} asked for A gets an empty reply.
    dnsmsg::Record rec{q.name, q.qtype, 1, 300, {}};
    // Takes 16 bytes for IPv6 but only the leading 4 for IPv4, so the data length fits the record
    // type.
    rec.data.assign(ip->bytes.begin(), ip->bytes.begin() + (ip->v6 ? 16 : 4));
    r.answers.push_back(rec);
  }
  return dnsmsg::Build(r);
}

// Counts queries per transport so tests can tell whether the server under test asked upstream, and
// by which path.
class Upstream {
 public:
  explicit Upstream(std::map<std::string, std::string> zone, bool truncateUdp = false)
      : zone_(std::move(zone)), truncateUdp_(truncateUdp) {
    // UDP binds an ephemeral port first, then TCP listens on that same number, so the one port()
    // serves both transports.
    udp_ = platform::NetOpen(false, false, false);
    EXPECT_EQ(platform::NetBind(udp_, testservers::LoopbackAt(0), &port_), 0);
    tcp_ = platform::NetListen(testservers::LoopbackAt(port_), 8, nullptr);
    EXPECT_NE(tcp_, platform::kNoNetSocket);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve notices stop_ within one 50 ms poll. The join comes before the closes, so the thread
  // never uses a closed socket.
  ~Upstream() {
    stop_ = true;
    thread_.join();
    platform::NetClose(udp_);
    platform::NetClose(tcp_);
  }
  uint16_t port() const { return port_; }
  int udpQueries() const { return udpQueries_; }
  int tcpQueries() const { return tcpQueries_; }

 private:
  // With truncateUdp, each UDP query gets only a header with the truncation bit set (0x8380) and
  // no answers, so an address can only come over TCP.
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
      // Rebuilt each round so the ready flags start cleared.
      platform::NetPollItem fds[2] = {{udp_, false, false}, {tcp_, false, false}};
      // A timeout or error just loops back to check stop_, which bounds how long the destructor
      // waits.
      if (platform::NetPoll(fds, 50) <= 0) continue;
      if (fds[0].ready) {
        uint8_t buf[2048];
        platform::NetEndpoint from;
        long n = platform::NetRecvFrom(udp_, buf, sizeof buf, &from);
        if (n > 0) {
          // Counted before answering, so a query that fails to parse still counts.
          ++udpQueries_;
          Bytes a = Answer(Bytes(buf, buf + n), true);
          platform::NetSendTo(udp_, a.data(), a.size(), from);
        }
      }
      if (fds[1].ready) {
        // One length-prefixed query per connection, closed after its answer. This runs on the
        // serving thread, so a slow TCP client also holds up UDP.
        platform::NetSocket c = platform::NetAccept(tcp_, nullptr);
        if (c == platform::kNoNetSocket) continue;
        uint8_t len[2];
        if (RecvAll(c, len, 2)) {
          // Big-endian two-byte length; e.g. {0x01, 0x02} gives 258 bytes.
          Bytes q(size_t(len[0]) << 8 | len[1]);
          if (RecvAll(c, q.data(), q.size())) {
            ++tcpQueries_;
            Bytes a = Answer(q, false);
            uint8_t out[2] = {uint8_t(a.size() >> 8), uint8_t(a.size())};
            platform::NetSend(c, out, 2);
            platform::NetSend(c, a.data(), a.size());
          }
        }
        platform::NetClose(c);
      }
    }
  }

  // Loops because a stream receive may return fewer bytes than asked. It returns false on end of
  // stream (0) or error.
  static bool RecvAll(platform::NetSocket s, uint8_t* p, size_t n) {
    while (n > 0) {
      long r = platform::NetRecv(s, p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }

  std::map<std::string, std::string> zone_;
  bool truncateUdp_;
  platform::NetSocket udp_ = platform::kNoNetSocket, tcp_ = platform::kNoNetSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the serving thread writes them while the test thread reads them.
  std::atomic<int> udpQueries_{0}, tcpQueries_{0};
  std::thread thread_;
};

// Plain sockets as the core's dialer would give them (without binding to an interface).
class SockStream : public Stream {
 public:
  // Takes ownership of fd: the destructor closes it, while Close and CloseWrite only shut it down.
  explicit SockStream(platform::NetSocket fd) : fd_(fd) {}
  ~SockStream() override { platform::NetClose(fd_); }
  // Zero at end of stream is returned as success; only a negative result is an error.
  common::Result<size_t> Read(std::span<uint8_t> b) override {
    long n = platform::NetRecv(fd_, b.data(), b.size());
    if (n < 0) return common::Fail("read failed");
    return size_t(n);
  }
  common::Status Write(std::span<const uint8_t> d) override {
    // A partial send counts as failure; the rest is not retried.
    if (platform::NetSend(fd_, d.data(), d.size()) != long(d.size()))
      return common::Fail("write failed");
    return common::Ok();
  }
  void CloseWrite() override { platform::NetShutdown(fd_, platform::NetShut::Write); }
  void Close() override { platform::NetShutdown(fd_, platform::NetShut::Both); }

 private:
  platform::NetSocket fd_;
};

class SockPacket : public PacketConn {
 public:
  explicit SockPacket(platform::NetSocket fd) : fd_(fd) {}
  ~SockPacket() override { platform::NetClose(fd_); }
  common::Status WritePacket(std::span<const uint8_t> d) override {
    if (platform::NetSend(fd_, d.data(), d.size()) != long(d.size()))
      return common::Fail("send failed");
    return common::Ok();
  }
  common::Result<size_t> ReadPacket(std::span<uint8_t> b) override {
    long n = platform::NetRecv(fd_, b.data(), b.size());
    // After Close, every receive result, even a successful one, is reported as "closed".
    if (n < 0 || closed_) return common::Fail("closed");
    return size_t(n);
  }
  void Close() override {
    closed_ = true;
    platform::NetShutdown(fd_, platform::NetShut::Both);
  }

 private:
  platform::NetSocket fd_;
  // Atomic so a Close on another thread is seen by the reader.
  std::atomic<bool> closed_{false};
};

// stream picks TCP over UDP. ep.ip must be set, since it is dereferenced. If connect fails the
// socket is closed and kNoNetSocket returned.
inline platform::NetSocket Connected(bool stream, const Endpoint& ep) {
  platform::NetSocket fd = platform::NetOpen(false, stream, false);
  platform::NetEndpoint to;
  to.bytes = ep.ip->bytes;
  to.port = ep.port;
  if (platform::NetConnect(fd, to) != 0) {
    platform::NetClose(fd);
    return platform::kNoNetSocket;
  }
  return fd;
}

// Logs each dial as kind and endpoint, plus " physical" when the server asks for the physical
// path, so tests can check which upstreams were dialed and how.
struct Dials {
  uint16_t port53 = 0;  // where queries to port 53 really go (tests cannot own port 53)
  std::mutex mu;
  std::vector<std::string> log;  // "udp 127.0.0.1:53 physical"
  DnsDialer Dialer() {
    DnsDialer d;
    d.dialTCP = [this](const common::Context&, const Endpoint& ep,
                       bool physical) -> common::Result<std::unique_ptr<Stream>> {
      Note("tcp", ep, physical);
      // The log keeps the endpoint the server asked for, before redirection, so tests see :53 even
      // when the socket goes to port53.
      platform::NetSocket fd = Connected(true, Redirected(ep));
      if (fd == platform::kNoNetSocket) return common::Fail("connection refused");
      return std::unique_ptr<Stream>(new SockStream(fd));
    };
    d.dialUDP = [this](const common::Context&, const Endpoint& ep,
                       bool physical) -> common::Result<std::unique_ptr<PacketConn>> {
      Note("udp", ep, physical);
      platform::NetSocket fd = Connected(false, Redirected(ep));
      if (fd == platform::kNoNetSocket) return common::Fail("connect failed");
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

inline DnsUpstream Up(DnsUpstream::Kind kind, uint16_t port) {
  DnsUpstream u;
  u.kind = kind;
  u.host = "127.0.0.1";
  u.port = port;
  u.text = "127.0.0.1:" + std::to_string(port);
  return u;
}

// range must be a valid CIDR, as the parse result is dereferenced.
inline Config FakeConfig(const std::string& range = "198.18.0.1/16") {
  Config c;
  c.dns.enable = true;
  c.dns.enhancedMode = DnsConfig::EnhancedMode::FakeIP;
  c.dns.fakeIPRange = *CIDR::Parse(range);
  return c;
}

}  // namespace proxycore::dnstest

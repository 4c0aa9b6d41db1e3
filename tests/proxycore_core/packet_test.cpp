/*
 * Tests the TUN packet layer: Parse's checks on IPv4 and IPv6 TCP and UDP packets, Rewrite's
 * checksum updates, AddrsIn's choice of a portal address, the TCP NAT driven through HandlePacket
 * and PacketTables, and the UDP flow table. Packets are built by tcpPacket or BuildUdp, and
 * checksumsVerify checks them with its own one's-complement sums, independent of the library's
 * Full* functions. NAT tests pass explicit time points to HandlePacket and Expire, so eviction and
 * expiry happen at fixed moments. NatRig sets up an IPv4 NAT with the tun address, the portal
 * address and listener port 7890.
 */
#include <gtest/gtest.h>

#include <random>

#include "proxycore/tun_packet.h"

namespace proxycore::tunpkt {
namespace {

IP ip(const char* s) {
  return *IP::Parse(s);
}

// Big-endian (network order): put16(p, 0x1234) gives p[0]=0x12 and p[1]=0x34. get16 reads the same
// order back.
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint16_t get16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}

// An independent check of a packet's checksums: the one's-complement sum over the header (IPv4)
// and over pseudo-header plus segment, checksum field included, must be all ones.
uint16_t onesSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // Adds 16-bit big-endian words. An odd last byte counts as the high byte of a word padded with
  // zero, so a trailing 0xab adds 0xab00.
  for (size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Carries are folded back in until the sum fits in 16 bits; for example 0x1fffe becomes 0xfffe +
  // 1 = 0xffff.
  return uint16_t(sum);
}
bool checksumsVerify(const std::vector<uint8_t>& pkt) {
  // The version is the high nibble. IPv6 is taken as a fixed 40-byte header. The IPv4 IHL counts
  // 32-bit words, so 0x45 gives 5 * 4 = 20 bytes.
  bool v6 = pkt[0] >> 4 == 6;
  size_t ihl = v6 ? 40 : size_t(pkt[0] & 15) * 4;
  if (!v6 && onesSum(pkt.data(), ihl) != 0xffff) return false;
  uint8_t proto = v6 ? pkt[6] : pkt[9];
  size_t l4len = pkt.size() - ihl;
  // An IPv4 UDP checksum of zero means none was computed, so the segment check is skipped; ihl + 6
  // is the UDP checksum field.
  if (proto == kProtoUdp && !v6 && get16(&pkt[ihl + 6]) == 0) return true;
  // The pseudo-header addresses are source plus destination: 8 bytes from offset 12 in IPv4, or 32
  // bytes from offset 8 in IPv6.
  uint32_t sum = onesSum(pkt.data() + (v6 ? 8 : 12), v6 ? 32 : 8);
  // The segment length comes from the buffer size, so the buffer must end where the datagram ends;
  // length and protocol complete the pseudo-header.
  sum += uint32_t(l4len) + proto;
  return onesSum(pkt.data() + ihl, l4len, sum) == 0xffff;
}

// A TCP packet with correct checksums (computed the slow way).
std::vector<uint8_t> tcpPacket(const IP& src, uint16_t sp, const IP& dst, uint16_t dp,
                               uint8_t flags, size_t payload = 0, size_t optWords = 0) {
  // doff is the TCP header length: 20 bytes plus optWords 4-byte words, so optWords 2 gives 28.
  size_t ihl = src.v6 ? 40 : 20, doff = 20 + optWords * 4;
  std::vector<uint8_t> b(ihl + doff + payload);
  // IPv6: 0x60 is version 6; the payload length counts only the TCP segment; 64 is the hop limit;
  // the addresses sit at 8 and 24.
  if (src.v6) {
    b[0] = 0x60;
    put16(&b[4], uint16_t(doff + payload));
    b[6] = kProtoTcp;
    b[7] = 64;
    std::copy_n(src.bytes.begin(), 16, &b[8]);
    std::copy_n(dst.bytes.begin(), 16, &b[24]);
  } else {
    // IPv4: 0x45 is version 4 with a 20-byte header; the total length is the whole buffer; TTL 64
    // is at byte 8 and the protocol at byte 9.
    b[0] = 0x45;
    put16(&b[2], uint16_t(b.size()));
    b[8] = 64;
    b[9] = kProtoTcp;
    std::copy_n(src.bytes.begin(), 4, &b[12]);
    std::copy_n(dst.bytes.begin(), 4, &b[16]);
  }
  uint8_t* t = &b[ihl];
  put16(t, sp);
  put16(t + 2, dp);
  // Sets the high half of the sequence number to 0x1234 and leaves the low half zero; the flood
  // test reads this value back.
  put16(t + 4, 0x1234);
  // The data offset in 32-bit words goes in the high nibble: doff 28 gives 7, written as 0x70.
  t[12] = uint8_t((doff / 4) << 4);
  t[13] = flags;
  // Options and payload get the pattern i*7+3, so the checksums cover data that is not zero.
  for (size_t i = 20; i < doff + payload; i++) t[i] = uint8_t(i * 7 + 3);
  // Parse has to accept the packet while its checksums are still zero; its result gives
  // FullL4Checksum the offsets it needs.
  auto p = Parse(b, true);
  EXPECT_TRUE(p);
  // Only IPv4 has a header checksum.
  if (!src.v6) put16(&b[10], FullIPv4HeaderChecksum(b));
  put16(t + 16, FullL4Checksum(b, *p));
  // The built packet is checked by the independent routine, so library and helper confirm each
  // other before any test uses it.
  EXPECT_TRUE(checksumsVerify(b));
  return b;
}

TEST(ProxyCorePacket, RewriteKeepsChecksumsEqualToAFullRecomputation) {
  std::mt19937 rng(7);
  auto randIP = [&](bool v6) {
    IP a;
    a.v6 = v6;
    for (size_t i = 0; i < (v6 ? 16u : 4u); i++) a.bytes[i] = uint8_t(rng());
    return a;
  };
  // With a fixed seed (7) the rounds repeat exactly. round%2 picks IPv6 and round%4>=2 picks UDP,
  // so all four combinations come up in turn.
  for (int round = 0; round < 400; round++) {
    bool v6 = round % 2;
    bool udp = round % 4 >= 2;
    size_t payload = rng() % 300;  // odd lengths too
    std::vector<uint8_t> pkt =
        udp ? BuildUdp(randIP(v6), uint16_t(rng()), randIP(v6), uint16_t(rng()),
                       std::vector<uint8_t>(payload, uint8_t(round)))
            : tcpPacket(randIP(v6), uint16_t(rng()), randIP(v6), uint16_t(rng()), kTcpAck, payload,
                        rng() % 4);
    auto p = Parse(pkt, true);
    ASSERT_TRUE(p);
    // Both addresses and both ports get new random values.
    Rewrite(pkt, *p, randIP(v6), uint16_t(rng()), randIP(v6), uint16_t(rng()));
    auto again = Parse(pkt, true);
    ASSERT_TRUE(again);
    // Rewrite also updates the parsed view it was given, so a new Parse of the bytes must agree
    // with it.
    EXPECT_EQ(again->src, p->src);
    EXPECT_EQ(again->dstPort, p->dstPort);
    // The checksum sits 6 bytes into a UDP header and 16 bytes into a TCP header.
    size_t at = p->l4Offset + (udp ? 6 : 16);
    uint16_t stored = get16(&pkt[at]), full = FullL4Checksum(pkt, *again);
    // 0x0000 and 0xffff are the same number in one's complement.
    EXPECT_TRUE(stored == full || (stored == 0 && full == 0xffff) ||
                (stored == 0xffff && full == 0))
        << round;
    if (!v6) {
      EXPECT_EQ(get16(&pkt[10]), FullIPv4HeaderChecksum(pkt)) << round;
    }
    EXPECT_TRUE(checksumsVerify(pkt)) << round;
  }
}

TEST(ProxyCorePacket, UdpWithoutChecksumStaysWithout) {
  auto pkt = BuildUdp(ip("10.0.0.1"), 1000, ip("10.0.0.2"), 53, std::vector<uint8_t>(5, 1));
  // Offset 26 is 20 bytes of IPv4 header plus 6, the UDP checksum. Zero means none, and Rewrite
  // must leave it zero while still fixing the IPv4 header checksum.
  put16(&pkt[26], 0);
  auto p = Parse(pkt, false);
  ASSERT_TRUE(p);
  Rewrite(pkt, *p, ip("1.2.3.4"), 5, ip("5.6.7.8"), 9);
  EXPECT_EQ(get16(&pkt[26]), 0);
  EXPECT_EQ(get16(&pkt[10]), FullIPv4HeaderChecksum(pkt));
}

TEST(ProxyCorePacket, MalformedPacketsAreRefused) {
  auto tcp4 = tcpPacket(ip("10.0.0.1"), 1, ip("10.0.0.2"), 2, kTcpSyn, 10);
  auto udp4 = BuildUdp(ip("10.0.0.1"), 1, ip("10.0.0.2"), 2, std::vector<uint8_t>(10));
  auto tcp6 = tcpPacket(ip("fd00::1"), 1, ip("fd00::2"), 2, kTcpSyn, 10);
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool allowV6 = true;
  };
  // Copies a valid base packet and applies one change to the copy, so each case fails for a single
  // reason.
  auto with = [](std::vector<uint8_t> p, auto f) {
    f(p);
    return p;
  };
  // Offsets used below: IPv4 flags and fragment offset at bytes 6 and 7 (0x20 is the
  // more-fragments bit), the TCP data offset at byte 32 (20 + 12), the UDP length at byte 24, and
  // the IPv6 next header at byte 6. udp4's datagram is 18 bytes, so a UDP length of 19 runs past
  // it.
  std::vector<Case> cases = {
      {"empty", {}},
      {"short IPv4 header", std::vector<uint8_t>(tcp4.begin(), tcp4.begin() + 19)},
      {"version 5", with(tcp4, [](auto& p) { p[0] = 0x55; })},
      {"IHL below 5", with(tcp4, [](auto& p) { p[0] = 0x44; })},
      {"IHL past the end", with(tcp4,
                                [](auto& p) {
                                  // 0x4f claims a 60-byte header (15 words), but the buffer and
                                  // the total length are both only 40 bytes.
                                  p[0] = 0x4f;
                                  p.resize(40);
                                  put16(&p[2], 40);
                                })},
      {"total length past the buffer",
       with(tcp4, [](auto& p) { put16(&p[2], uint16_t(p.size() + 1)); })},
      {"total length below IHL", with(tcp4, [](auto& p) { put16(&p[2], 19); })},
      {"more fragments", with(tcp4, [](auto& p) { p[6] = 0x20; })},
      {"fragment offset", with(tcp4, [](auto& p) { p[7] = 0x01; })},
      {"ICMP", with(tcp4, [](auto& p) { p[9] = 1; })},
      {"TCP header cut", with(tcp4,
                              [](auto& p) {
                                // A total length of 39 leaves 19 bytes for TCP, one short of the
                                // minimum 20-byte header.
                                put16(&p[2], 39);
                                p.resize(39);
                              })},
      {"TCP data offset below 5", with(tcp4, [](auto& p) { p[32] = 0x40; })},
      {"TCP data offset past the end", with(tcp4, [](auto& p) { p[32] = 0xf0; })},
      {"UDP length below 8", with(udp4, [](auto& p) { put16(&p[24], 7); })},
      {"UDP length past the datagram", with(udp4, [](auto& p) { put16(&p[24], 19); })},
      {"UDP header cut", with(udp4,
                              [](auto& p) {
                                // A total length of 27 leaves 7 bytes for UDP, one short of its
                                // 8-byte header.
                                put16(&p[2], 27);
                                p.resize(27);
                              })},
      {"IPv6 while off", tcp6, false},
      {"IPv6 header cut", std::vector<uint8_t>(tcp6.begin(), tcp6.begin() + 39)},
      {"IPv6 payload length past the buffer", with(tcp6, [](auto& p) { put16(&p[4], 100); })},
      {"IPv6 fragment header", with(tcp6, [](auto& p) { p[6] = 44; })},
      {"IPv6 hop-by-hop header", with(tcp6, [](auto& p) { p[6] = 0; })},
  };
  for (const auto& c : cases) EXPECT_FALSE(Parse(c.pkt, c.allowV6)) << c.name;

  // Bytes beyond the datagram's own length are not part of it.
  auto padded = udp4;
  // Seven trailing 0xee bytes. Parse takes the IPv4 total length as the packet's size, so length
  // stays at the unpadded size and the payload stays at 10.
  padded.resize(padded.size() + 7, 0xee);
  auto p = Parse(padded, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->length, udp4.size());
  EXPECT_EQ(p->payloadLength, 10u);
}

TEST(ProxyCorePacket, PortalIsAnotherUsableAddressOfTheTunSubnet) {
  struct Case {
    const char* prefix;
    const char* own;
    const char* tun;
    const char* portal;
    bool needsRoute;
  };
  // In every case tun is the host's own address. The portal is the other address of a /30 or /31,
  // the first host (.1) of the /24, and the next address up for a /32. That last one is outside
  // the prefix, so it needs a route; with .255 the carry gives 10.0.1.0.
  for (const auto& c : std::vector<Case>{
           {"198.18.0.1/30", "198.18.0.1", "198.18.0.1", "198.18.0.2", false},
           {"198.18.0.2/30", "198.18.0.2", "198.18.0.2", "198.18.0.1", false},
           {"10.0.0.5/24", "10.0.0.5", "10.0.0.5", "10.0.0.1", false},
           {"10.0.0.1/31", "10.0.0.1", "10.0.0.1", "10.0.0.0", false},
           {"10.0.0.0/31", "10.0.0.0", "10.0.0.0", "10.0.0.1", false},
           {"10.0.0.9/32", "10.0.0.9", "10.0.0.9", "10.0.0.10", true},
           {"10.0.0.255/32", "10.0.0.255", "10.0.0.255", "10.0.1.0", true},
           {"fdfe:dcba:9876::1/126", "fdfe:dcba:9876::1", "fdfe:dcba:9876::1", "fdfe:dcba:9876::2",
            false},
       }) {
    auto a = AddrsIn(*CIDR::Parse(c.prefix), ip(c.own));
    EXPECT_EQ(a.tun, ip(c.tun)) << c.prefix;
    EXPECT_EQ(a.portal, ip(c.portal)) << c.prefix;
    EXPECT_EQ(a.portalNeedsRoute, c.needsRoute) << c.prefix;
  }
}

struct NatRig {
  PacketTables t;
  IP tun = ip("198.18.0.1"), portal = ip("198.18.0.2");
  Clock::time_point now = Clock::now();
  // Sets the IPv4 side; the false argument picks IPv4, as the later IPv6 setup passes true.
  NatRig() { t.nat.SetAddrs(false, {tun, portal, 7890}); }
  Verdict run(std::vector<uint8_t>& pkt) { return HandlePacket(pkt, t, now); }
};

TEST(ProxyCoreNat, FlowRoundTripsThroughTheListener) {
  NatRig r;
  IP a = ip("198.18.0.1"), b = ip("93.184.216.34");
  // a is the tun address itself. The SYN carries two option words, so the rewrite must cope with a
  // 28-byte TCP header.
  auto syn = tcpPacket(a, 40000, b, 443, kTcpSyn, 0, 2);
  // The outgoing SYN is turned toward the listener: portal to tun:7890, with a new source port
  // that Lookup maps back to the original four addresses and ports.
  ASSERT_EQ(r.run(syn).kind, Verdict::kWriteBack);
  auto p = Parse(syn, false);
  EXPECT_EQ(p->src, r.portal);
  EXPECT_EQ(p->dst, r.tun);
  EXPECT_EQ(p->dstPort, 7890);
  EXPECT_TRUE(checksumsVerify(syn));
  uint16_t port = p->srcPort;
  auto orig = r.t.nat.Lookup(false, port);
  ASSERT_TRUE(orig);
  EXPECT_EQ(orig->srcIP, a);
  EXPECT_EQ(orig->srcPort, 40000);
  EXPECT_EQ(orig->dstIP, b);
  EXPECT_EQ(orig->dstPort, 443);

  // The listener's SYN-ACK goes back as if from the original destination.
  auto synack = tcpPacket(r.tun, 7890, r.portal, port, kTcpSyn | kTcpAck);
  ASSERT_EQ(r.run(synack).kind, Verdict::kWriteBack);
  auto q = Parse(synack, false);
  EXPECT_EQ(q->src, b);
  EXPECT_EQ(q->srcPort, 443);
  EXPECT_EQ(q->dst, a);
  EXPECT_EQ(q->dstPort, 40000);
  EXPECT_TRUE(checksumsVerify(synack));

  // Later packets of the flow keep the same port; a second flow gets another.
  auto ack = tcpPacket(a, 40000, b, 443, kTcpAck, 100);
  ASSERT_EQ(r.run(ack).kind, Verdict::kWriteBack);
  EXPECT_EQ(Parse(ack, false)->srcPort, port);
  auto syn2 = tcpPacket(a, 40001, b, 443, kTcpSyn);
  ASSERT_EQ(r.run(syn2).kind, Verdict::kWriteBack);
  EXPECT_NE(Parse(syn2, false)->srcPort, port);
  EXPECT_EQ(r.t.nat.Size(), 2u);
}

TEST(ProxyCoreNat, PacketsThatStartNoFlowOrWouldLoopAreDropped) {
  NatRig r;
  IP a = ip("198.18.0.1"), b = ip("1.1.1.1");
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
  };
  // Only a SYN starts a flow. An answer from the listener must match a known portal port, and SYNs
  // to or from the portal, or to multicast, are dropped; none of these leaves an entry.
  std::vector<Case> cases = {
      {"ACK without a flow", tcpPacket(a, 1, b, 80, kTcpAck)},
      {"RST without a flow", tcpPacket(a, 1, b, 80, kTcpRst)},
      {"SYN-ACK from outside", tcpPacket(a, 1, b, 80, kTcpSyn | kTcpAck)},
      {"listener answer to an unknown port", tcpPacket(r.tun, 7890, r.portal, 5555, kTcpAck)},
      {"SYN to the portal", tcpPacket(a, 1, r.portal, 80, kTcpSyn)},
      {"SYN from the portal", tcpPacket(r.portal, 1, b, 80, kTcpSyn)},
      {"SYN to multicast", tcpPacket(a, 1, ip("239.1.1.1"), 80, kTcpSyn)},
  };
  for (auto& c : cases) EXPECT_EQ(r.run(c.pkt).kind, Verdict::kDrop) << c.name;
  EXPECT_EQ(r.t.nat.Size(), 0u);

  // Without a listener nothing is rewritten.
  PacketTables bare;
  // This table's NAT was never given addresses, so it has no listener.
  auto syn = tcpPacket(a, 1, b, 80, kTcpSyn);
  EXPECT_EQ(HandlePacket(syn, bare, Clock::now()).kind, Verdict::kDrop);
}

TEST(ProxyCoreNat, TableIsBoundedAndEntriesExpire) {
  // Built with a TcpNat of capacity 3.
  PacketTables t{false, {}, TcpNat(3)};
  IP tun = ip("198.18.0.1"), portal = ip("198.18.0.2"), b = ip("1.1.1.1");
  t.nat.SetAddrs(false, {tun, portal, 7890});
  auto now = Clock::now();
  for (uint16_t i = 0; i < 3; i++) {
    auto syn = tcpPacket(tun, uint16_t(100 + i), b, 80, kTcpSyn);
    ASSERT_EQ(HandlePacket(syn, t, now).kind, Verdict::kWriteBack);
  }
  auto extra = tcpPacket(tun, 200, b, 80, kTcpSyn);
  // A SYN on a full table is not dropped: the packet is turned into a RST|ACK and written back.
  EXPECT_EQ(HandlePacket(extra, t, now).kind, Verdict::kWriteBack) << "full table: a RST";
  EXPECT_EQ(Parse(extra, false)->tcpFlags, kTcpRst | kTcpAck);

  // Flow 100 finishes with a RST, 101 gets established; 102 stays half-open.
  auto rst = tcpPacket(tun, 100, b, 80, kTcpRst | kTcpAck);
  ASSERT_EQ(HandlePacket(rst, t, now).kind, Verdict::kWriteBack);
  auto ack = tcpPacket(tun, 101, b, 80, kTcpAck);
  ASSERT_EQ(HandlePacket(ack, t, now).kind, Verdict::kWriteBack);

  // Once the closed flow's deadline has passed, the new SYN takes its place, leaving 101, 102 and
  // 200.
  auto later = now + TcpNat::kClosedIdle + std::chrono::seconds(1);
  extra = tcpPacket(tun, 200, b, 80, kTcpSyn);
  EXPECT_EQ(HandlePacket(extra, t, later).kind, Verdict::kWriteBack) << "closed flow made room";
  EXPECT_EQ(t.nat.Size(), 3u);

  // Just past the half-open deadline only 102 goes; 101 is established and 200 started later.
  t.nat.Expire(now + TcpNat::kOpeningIdle + std::chrono::seconds(1));
  EXPECT_EQ(t.nat.Size(), 2u) << "the half-open flow 102 is gone";
  t.nat.Expire(now + TcpNat::kEstablishedIdle + std::chrono::seconds(1));
  EXPECT_EQ(t.nat.Size(), 0u);
}

TEST(ProxyCoreNat, FullTableRefusesNewFlowsAtOnceAndExpiresInDeadlineOrder) {
  constexpr size_t kCap = 1000;
  using std::chrono::milliseconds, std::chrono::seconds;
  PacketTables t{true, {}, TcpNat(kCap)};
  IP tun = ip("198.18.0.1"), portal = ip("198.18.0.2"), b = ip("1.1.1.1");
  t.nat.SetAddrs(false, {tun, portal, 7890});
  t.nat.SetAddrs(true, {ip("fdfe:dcba:9876::1"), ip("fdfe:dcba:9876::2"), 7890});
  auto t0 = Clock::now();
  // Flow i sends its SYN at t0 + i ms, so the half-open deadlines are spread one millisecond
  // apart.
  auto at = [&](size_t i) { return t0 + milliseconds(1) * i; };
  std::vector<uint16_t> port(kCap);
  for (size_t i = 0; i < kCap; i++) {
    auto syn = tcpPacket(tun, uint16_t(10000 + i), b, 80, kTcpSyn);
    ASSERT_EQ(HandlePacket(syn, t, at(i)).kind, Verdict::kWriteBack);
    port[i] = Parse(syn, false)->srcPort;
  }
  // Flows 100..109 get established (long deadline); 200..209 are reset early on (short one).
  for (size_t i = 100; i < 110; i++) {
    auto ack = tcpPacket(tun, uint16_t(10000 + i), b, 80, kTcpAck);
    ASSERT_EQ(HandlePacket(ack, t, at(i)).kind, Verdict::kWriteBack);
  }
  auto resetAt = t0 + milliseconds(500);
  for (size_t i = 200; i < 210; i++) {
    auto rst = tcpPacket(tun, uint16_t(10000 + i), b, 80, kTcpRst | kTcpAck);
    ASSERT_EQ(HandlePacket(rst, t, resetAt).kind, Verdict::kWriteBack);
  }

  // A flood of new SYNs on the full table (of flows a second old at most), IPv4 and IPv6: each
  // is answered by a RST at once, and no entry is looked at while none is due.
  auto flood = at(kCap);
  // 2000 SYNs alternate between IPv4 and IPv6, every third carries 5 payload bytes, and all carry
  // two option words. At one second at most, no entry is due yet, so a full table has to refuse
  // without scanning.
  for (uint16_t i = 0; i < 2000; i++) {
    bool v6 = i % 2;
    IP src = v6 ? ip("fdfe:dcba:9876::5") : tun, dst = v6 ? ip("2001:db8::1") : b;
    auto syn = tcpPacket(src, uint16_t(30000 + i), dst, 443, kTcpSyn, i % 3 == 0 ? 5 : 0, 2);
    // The SYN's sequence number: bytes 4 to 7 of the TCP header.
    uint32_t seq =
        uint32_t(get16(&syn[(v6 ? 40 : 20) + 4])) << 16 | get16(&syn[(v6 ? 40 : 20) + 6]);
    auto v = HandlePacket(syn, t, flood);
    ASSERT_EQ(v.kind, Verdict::kWriteBack);
    // v.length is the size of the RST written over the SYN, which is shorter, so the buffer is cut
    // to it before Parse.
    syn.resize(v.length);
    auto r = Parse(syn, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tcpFlags, kTcpRst | kTcpAck);
    EXPECT_EQ(r->src, dst);
    EXPECT_EQ(r->srcPort, 443);
    EXPECT_EQ(r->dst, src);
    EXPECT_EQ(r->dstPort, 30000 + i);
    EXPECT_EQ(r->payloadLength, 0u);
    size_t l4 = v6 ? 40 : 20;
    uint32_t ack = uint32_t(get16(&syn[l4 + 8])) << 16 | get16(&syn[l4 + 10]);
    // With i = 0: 0x12340000 + 1 for the SYN + 5 data bytes = 0x12340006.
    EXPECT_EQ(ack, seq + 1 + (i % 3 == 0 ? 5 : 0)) << "acknowledges the SYN and its data";
    ASSERT_TRUE(checksumsVerify(syn));
  }
  EXPECT_EQ(t.nat.Size(), kCap);
  EXPECT_EQ(t.nat.ExpiryVisits(), 0u);

  // The reset flows go first, on their own short deadline, and only they are visited.
  t.nat.Expire(resetAt + TcpNat::kClosedIdle + milliseconds(1));
  // Only the ten reset flows were due, and exactly ten entries were visited, so expiry goes in
  // deadline order and does not scan the table.
  EXPECT_EQ(t.nat.Size(), kCap - 10);
  EXPECT_EQ(t.nat.ExpiryVisits(), 10u);
  for (size_t i = 195; i < 215; i++)
    EXPECT_EQ(bool(t.nat.Lookup(false, port[i])), i < 200 || i >= 210) << i;

  // Then the half-open ones in the order they came: 0..150 are due 30 s after their SYN; the
  // established 100..109 are only moved to their later deadline.
  t.nat.Expire(at(150) + TcpNat::kOpeningIdle + milliseconds(1));
  // Expire visits flows 0..150 (151 entries). The established 100..109 are only moved to their
  // later deadline, so 141 are removed and 1000 - 10 - 141 = 849 remain.
  for (size_t i = 0; i < 300; i++) {
    bool kept = (i >= 100 && i < 110) || (i > 150 && (i < 200 || i >= 210));
    EXPECT_EQ(bool(t.nat.Lookup(false, port[i])), kept) << i;
  }
  EXPECT_EQ(t.nat.Size(), kCap - 10 - 141);
  EXPECT_EQ(t.nat.ExpiryVisits(), 10u + 151u);

  // With room again a new flow gets in.
  auto syn = tcpPacket(tun, 50000, b, 80, kTcpSyn);
  // With room in the table, the SYN keeps its SYN flag instead of becoming a RST.
  ASSERT_EQ(HandlePacket(syn, t, at(150) + TcpNat::kOpeningIdle + milliseconds(2)).kind,
            Verdict::kWriteBack);
  EXPECT_EQ(Parse(syn, false)->tcpFlags, kTcpSyn);
  EXPECT_EQ(t.nat.Size(), kCap - 10 - 141 + 1);
  // After the established deadline every entry, the new one included, has run out.
  t.nat.Expire(at(kCap) + TcpNat::kEstablishedIdle + seconds(1));
  EXPECT_EQ(t.nat.Size(), 0u);
}

TEST(ProxyCoreNat, StaleHalfOpenFlowGivesWayToANewOneWhenFull) {
  PacketTables t{false, {}, TcpNat(3)};
  IP tun = ip("198.18.0.1"), portal = ip("198.18.0.2"), b = ip("1.1.1.1");
  t.nat.SetAddrs(false, {tun, portal, 7890});
  auto t0 = Clock::now();
  // A new SYN at `when`: the portal port it got, 0 when it was refused with a RST.
  auto synAt = [&](uint16_t sport, Clock::time_point when) -> uint16_t {
    auto syn = tcpPacket(tun, sport, b, 80, kTcpSyn);
    auto v = HandlePacket(syn, t, when);
    EXPECT_EQ(v.kind, Verdict::kWriteBack);
    // Parses only the v.length bytes the verdict says were written.
    auto r = Parse(std::span<const uint8_t>(syn.data(), v.length), false);
    return (r->tcpFlags & kTcpRst) ? 0 : r->srcPort;
  };
  uint16_t halfOpen = synAt(1, t0);
  uint16_t established = synAt(2, t0);
  auto ack = tcpPacket(tun, 2, b, 80, kTcpAck);
  ASSERT_EQ(HandlePacket(ack, t, t0).kind, Verdict::kWriteBack);
  // A SYN retransmitted later keeps the flow's first SYN time.
  uint16_t young = synAt(3, t0);
  // A SYN retransmitted at +4 s maps to the same portal port and keeps its first SYN time of t0.
  EXPECT_EQ(synAt(3, t0 + std::chrono::seconds(4)), young);
  ASSERT_NE(halfOpen, 0);
  ASSERT_NE(young, 0);

  // At +4 s no half-open flow is older than kStaleOpening, so the full table refuses the new flow
  // with a RST.
  EXPECT_EQ(synAt(4, t0 + std::chrono::seconds(4)), 0) << "every flow too young to give way";
  // Past kStaleOpening the oldest half-open flow (source port 1, SYN at t0) is evicted for the new
  // one. The established flow is kept.
  auto later = t0 + TcpNat::kStaleOpening + std::chrono::seconds(1);
  uint16_t fresh = synAt(4, later);
  EXPECT_NE(fresh, 0);
  EXPECT_FALSE(t.nat.Lookup(false, halfOpen)) << "the oldest half-open flow gave way";
  EXPECT_TRUE(t.nat.Lookup(false, established));
  EXPECT_TRUE(t.nat.Lookup(false, young));
  // The next oldest half-open one (3) goes for the next new flow; the established one never.
  EXPECT_NE(synAt(5, later), 0);
  // Flow 3, also first seen at t0, gave way to flow 5.
  EXPECT_FALSE(t.nat.Lookup(false, young));
  // What is left is the established flow 2 and flows 4 and 5, both started at `later`.
  EXPECT_EQ(synAt(6, later), 0) << "the rest are established or young";
  EXPECT_TRUE(t.nat.Lookup(false, established));
}

TEST(ProxyCoreNat, NewSynOnAFinishedFourTupleStartsAFreshEntry) {
  NatRig r;
  IP a = ip("198.18.0.1"), b = ip("1.1.1.1");
  auto syn = tcpPacket(a, 1000, b, 80, kTcpSyn);
  r.run(syn);
  uint16_t first = Parse(syn, false)->srcPort;
  // A FIN from each side finishes the flow.
  auto finOut = tcpPacket(a, 1000, b, 80, kTcpFin | kTcpAck);
  r.run(finOut);
  auto finIn = tcpPacket(r.tun, 7890, r.portal, first, kTcpFin | kTcpAck);
  r.run(finIn);
  auto again = tcpPacket(a, 1000, b, 80, kTcpSyn);
  ASSERT_EQ(r.run(again).kind, Verdict::kWriteBack);
  // The same four addresses and ports get a new portal port, and the finished entry is gone.
  EXPECT_NE(Parse(again, false)->srcPort, first);
  EXPECT_FALSE(r.t.nat.Lookup(false, first));
}

TEST(ProxyCoreUdp, DatagramsAreSortedIntoFlowsAndDnsHijack) {
  PacketTables t;
  t.dnsHijack = {
      {false, std::nullopt, 53}, {false, ip("9.9.9.9"), 5353}, {true, std::nullopt, 853}};
  IP a = ip("198.18.0.1");
  struct Case {
    const char* dst;
    uint16_t port;
    Verdict::Kind want;
  };
  // Port 0, multicast and broadcast destinations are dropped; the rest become either a DNS flow or
  // a plain UDP flow.
  for (const auto& c : std::vector<Case>{
           {"8.8.8.8", 53, Verdict::kDnsUdp},
           {"9.9.9.9", 5353, Verdict::kDnsUdp},
           {"8.8.8.8", 5353, Verdict::kUdp},
           {"8.8.8.8", 853, Verdict::kUdp},  // the tcp:// entry does not catch UDP
           {"8.8.8.8", 0, Verdict::kDrop},
           {"224.0.0.251", 5353, Verdict::kDrop},
           {"255.255.255.255", 67, Verdict::kDrop},
       }) {
    auto pkt = BuildUdp(a, 3333, ip(c.dst), c.port, std::vector<uint8_t>{1, 2, 3});
    auto v = HandlePacket(pkt, t, Clock::now());
    EXPECT_EQ(v.kind, c.want) << c.dst << ":" << c.port;
    // Verdicts that are not drops carry the flow key and the datagram's payload.
    if (v.kind != Verdict::kDrop) {
      EXPECT_EQ(v.key.srcPort, 3333);
      EXPECT_EQ(v.key.dstIP, ip(c.dst));
      EXPECT_EQ(std::vector<uint8_t>(v.payload.begin(), v.payload.end()),
                (std::vector<uint8_t>{1, 2, 3}));
    }
  }
}

TEST(ProxyCoreUdp, FlowTableIsBoundedAndClosesIdleFlows) {
  // Counts Close calls so the test can see which flows the table closed.
  struct Flow : UdpFlow {
    int closed = 0;
    void Deliver(std::span<const uint8_t>) override {}
    void Close() override { closed++; }
  };
  // Holds at most two flows, each closed after 60 s with no activity.
  UdpFlowTable table(2, std::chrono::seconds(60));
  auto now = Clock::now();
  auto key = [](uint16_t port) { return FlowKey{ip("10.0.0.1"), ip("10.0.0.2"), port, 53}; };
  auto f1 = std::make_shared<Flow>(), f2 = std::make_shared<Flow>(), f3 = std::make_shared<Flow>();
  ASSERT_TRUE(table.Add(key(1), f1, now));
  ASSERT_TRUE(table.Add(key(2), f2, now));
  EXPECT_FALSE(table.Add(key(3), f3, now)) << "full";
  EXPECT_EQ(table.Find(key(1), now + std::chrono::seconds(50)), f1);  // refreshed
  // At +61 s flow 2, idle since +0, has expired and is closed, making room. Flow 1 was refreshed
  // at +50 s by Find.
  ASSERT_TRUE(table.Add(key(3), f3, now + std::chrono::seconds(61))) << "flow 2 expired";
  EXPECT_EQ(f2->closed, 1);
  EXPECT_EQ(f1->closed, 0);
  // Heard counts as activity, so at +130 s flow 1 has been idle only 30 s. Flow 3, idle since +61
  // s, goes.
  f1->Heard(now + std::chrono::seconds(100));  // an answer, with nothing sent since +50
  table.Expire(now + std::chrono::seconds(130));
  EXPECT_EQ(f1->closed, 0) << "answers keep a flow alive";
  EXPECT_EQ(f3->closed, 1);
  EXPECT_EQ(table.Find(key(2), now), nullptr);
  // Passing true makes Expire close the remaining flows even though none has been idle at `now`.
  table.Expire(now, true);
  EXPECT_EQ(f1->closed + f3->closed, 2);
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
}  // namespace proxycore::tunpkt

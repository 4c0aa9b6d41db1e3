/*
 * Turns raw IP packets read from the TUN into decisions. Parse checks the IPv4 or IPv6 header and
 * finds the TCP or UDP ports and payload, and HandlePacket acts on the result. TCP goes through
 * TcpNat, which rewrites each client segment in place to portal:port → tun:listenPort, patches the
 * checksums incrementally, and maps the listener's replies back, tracking each flow's state in
 * several indexes for expiry and eviction. UDP gets a flow key and a payload span into the same
 * buffer, marked as DNS when a hijack entry matches. Helpers build RST and UDP packets with full
 * checksums, and AddrsIn plans the TUN and portal addresses of a prefix.
 */
#include "proxycore/tun_packet.h"

#include <algorithm>
#include <cstring>

namespace proxycore::tunpkt {
namespace {

uint16_t Load16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Adds big-endian 16-bit words. An odd last byte counts as the high byte of a word padded with
// zero, so bytes 12 34 56 add 0x1234 + 0x5600.
uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum) {
  for (; n >= 2; p += 2, n -= 2) sum += Load16(p);
  if (n) sum += uint32_t(p[0]) << 8;
  return sum;
}
// Applies the end-around carry until 16 bits remain: 0x12345 folds to 0x2345 + 0x1 = 0x2346.
uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

size_t AddrLen(bool v6) {
  return v6 ? 16 : 4;
}

// One's-complement running sum of the pseudo-header (without the length and protocol).
uint32_t AddrSum(const IP& ip, uint32_t sum) {
  return SumWords(ip.bytes.data(), AddrLen(ip.v6), sum);
}

// RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m'), here with whole address/port words at once.
struct Incremental {
  uint64_t sum = 0;
  void Remove(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint16_t(~Load16(p + i));
  }
  void Add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += Load16(p + i);
  }
  void Apply(uint8_t* field) const {
    uint64_t s = uint16_t(~Load16(field)) + sum;
    Store16(field, uint16_t(~Fold(s)));
  }
};

// For IPv6, multicast means a first byte of 0xff. For IPv4, this covers addresses whose top four
// bits are 1110 and the all-ones address.
bool IsMulticastOrBroadcast(const IP& ip) {
  if (ip.v6) return ip.bytes[0] == 0xff;
  return (ip.bytes[0] & 0xf0) == 0xe0 || ip.V4HostOrder() == 0xffffffffu;
}

IP AddrAt(const uint8_t* p, bool v6) {
  IP ip;
  ip.v6 = v6;
  std::memcpy(ip.bytes.data(), p, AddrLen(v6));
  return ip;
}

}  // namespace

// Returns nullopt for anything not handled: empty input, other IP versions, truncated headers,
// fragments, IPv6 when not allowed, and protocols other than TCP and UDP.
std::optional<Packet> Parse(std::span<const uint8_t> pkt, bool allowV6) {
  if (pkt.empty()) return std::nullopt;
  const uint8_t* b = pkt.data();
  Packet p;
  size_t ihl = 0, total = 0;
  switch (b[0] >> 4) {
    case 4: {
      if (pkt.size() < 20) return std::nullopt;
      // The IHL field counts 32-bit words, so a first byte of 0x45 gives 5 × 4 = 20 bytes. Bytes
      // past the header's total length are ignored.
      ihl = size_t(b[0] & 0x0f) * 4;
      total = Load16(b + 2);
      if (ihl < 20 || total < ihl || total > pkt.size()) return std::nullopt;
      // Fragments are dropped: more-fragments set or a non-zero offset.
      if (Load16(b + 6) & 0x3fff) return std::nullopt;
      p.proto = b[9];
      p.src = AddrAt(b + 12, false);
      p.dst = AddrAt(b + 16, false);
      break;
    }
    case 6: {
      if (!allowV6 || pkt.size() < 40) return std::nullopt;
      ihl = 40;
      // IPv6's length field excludes the fixed 40-byte header.
      total = 40 + size_t(Load16(b + 4));
      if (total > pkt.size()) return std::nullopt;
      // Extension headers (fragments among them) are not followed: only TCP or UDP directly.
      p.proto = b[6];
      p.v6 = true;
      p.src = AddrAt(b + 8, true);
      p.dst = AddrAt(b + 24, true);
      break;
    }
    default:
      return std::nullopt;
  }
  p.length = total;
  p.l4Offset = ihl;
  const uint8_t* l4 = b + ihl;
  size_t l4len = total - ihl;
  if (p.proto == kProtoTcp) {
    if (l4len < 20) return std::nullopt;
    size_t doff = size_t(l4[12] >> 4) * 4;
    // The data offset must cover the minimal 20-byte header and fit in the segment; any options
    // lie between 20 and doff.
    if (doff < 20 || doff > l4len) return std::nullopt;
    p.tcpFlags = l4[13];
    p.l4Length = l4len;
    p.payloadOffset = ihl + doff;
    p.payloadLength = l4len - doff;
  } else if (p.proto == kProtoUdp) {
    if (l4len < 8) return std::nullopt;
    size_t ulen = Load16(l4 + 4);
    // UDP's own length may be shorter than the IP payload; the rest is ignored.
    if (ulen < 8 || ulen > l4len) return std::nullopt;
    p.l4Length = ulen;
    p.payloadOffset = ihl + 8;
    p.payloadLength = ulen - 8;
  } else {
    return std::nullopt;
  }
  p.srcPort = Load16(l4);
  p.dstPort = Load16(l4 + 2);
  return p;
}

uint16_t FullIPv4HeaderChecksum(std::span<const uint8_t> pkt) {
  size_t ihl = size_t(pkt[0] & 0x0f) * 4;
  // Sums the header around the checksum field at bytes 10–11, so the old checksum value does not
  // count.
  uint32_t sum = SumWords(pkt.data(), 10, 0);
  sum = SumWords(pkt.data() + 12, ihl - 12, sum);
  return uint16_t(~Fold(sum));
}

uint16_t FullL4Checksum(std::span<const uint8_t> pkt, const Packet& p) {
  uint32_t sum = AddrSum(p.src, 0);
  sum = AddrSum(p.dst, sum);
  // The pseudo-header length is split into two 16-bit halves, which covers IPv6's 32-bit field.
  // For IPv4 the high half is zero.
  sum += uint32_t(p.l4Length >> 16) + uint32_t(p.l4Length & 0xffff) + p.proto;
  size_t csumAt = p.proto == kProtoTcp ? 16 : 6;
  const uint8_t* l4 = pkt.data() + p.l4Offset;
  sum = SumWords(l4, csumAt, sum);
  sum = SumWords(l4 + csumAt + 2, p.l4Length - csumAt - 2, sum);
  uint16_t c = uint16_t(~Fold(sum));
  // A computed UDP checksum of zero is sent as 0xffff, because zero in that field means no
  // checksum was sent.
  if (p.proto == kProtoUdp && c == 0) c = 0xffff;
  return c;
}

void Rewrite(std::span<uint8_t> pkt, Packet& p, const IP& src, uint16_t srcPort, const IP& dst,
             uint16_t dstPort) {
  uint8_t* b = pkt.data();
  uint8_t* l4 = b + p.l4Offset;
  size_t alen = AddrLen(p.v6);
  uint8_t* srcAt = b + (p.v6 ? 8 : 12);
  uint8_t* dstAt = b + (p.v6 ? 24 : 16);

  Incremental addr;  // the addresses: in the IPv4 header and in the pseudo-header
  addr.Remove(srcAt, alen);
  addr.Remove(dstAt, alen);
  std::memcpy(srcAt, src.bytes.data(), alen);
  std::memcpy(dstAt, dst.bytes.data(), alen);
  addr.Add(srcAt, alen);
  addr.Add(dstAt, alen);
  // Only IPv4 has a header checksum. The address delta also feeds the L4 checksum through the
  // pseudo-header.
  if (!p.v6) addr.Apply(b + 10);

  // The L4 delta starts from the address delta and adds the port change.
  Incremental l4sum = addr;
  l4sum.Remove(l4, 4);
  Store16(l4, srcPort);
  Store16(l4 + 2, dstPort);
  l4sum.Add(l4, 4);
  uint8_t* csum = l4 + (p.proto == kProtoTcp ? 16 : 6);
  if (p.proto == kProtoUdp && Load16(csum) == 0 && !p.v6) {
    // No checksum was sent; none is needed.
  } else {
    l4sum.Apply(csum);
    if (p.proto == kProtoUdp && Load16(csum) == 0) Store16(csum, 0xffff);
  }
  // The parsed fields follow the rewrite, so callers see the new endpoints.
  p.src = src;
  p.dst = dst;
  p.srcPort = srcPort;
  p.dstPort = dstPort;
}

// Overwrites the refused segment with a 20-byte RST going the opposite way: 40 bytes in all for
// IPv4, 60 for IPv6. Any packet Parse accepted as TCP is at least that long, so the RST fits.
size_t BuildResetInPlace(std::span<uint8_t> pkt, const Packet& p) {
  const uint8_t* t = pkt.data() + p.l4Offset;
  uint32_t seq = uint32_t(Load16(t + 4)) << 16 | Load16(t + 6);
  uint32_t ack = uint32_t(Load16(t + 8)) << 16 | Load16(t + 10);
  uint8_t flags = p.tcpFlags;
  // What the refused segment occupied of the sequence space: its data, SYN and FIN.
  uint32_t len =
      uint32_t(p.payloadLength) + ((flags & kTcpSyn) ? 1 : 0) + ((flags & kTcpFin) ? 1 : 0);
  IP src = p.dst, dst = p.src;
  uint16_t sport = p.dstPort, dport = p.srcPort;
  size_t ihl = p.v6 ? 40 : 20, total = ihl + 20;
  // Zeroing clears the flags, window and urgent pointer, and for IPv4 the ID and checksum, before
  // they are set.
  std::memset(pkt.data(), 0, total);
  uint8_t* b = pkt.data();
  size_t alen = AddrLen(p.v6);
  if (p.v6) {
    b[0] = 0x60;
    Store16(b + 4, 20);
    b[6] = kProtoTcp;
    b[7] = 64;
    std::memcpy(b + 8, src.bytes.data(), alen);
    std::memcpy(b + 24, dst.bytes.data(), alen);
  } else {
    b[0] = 0x45;
    Store16(b + 2, uint16_t(total));
    Store16(b + 6, 0x4000);  // don't fragment
    b[8] = 64;
    b[9] = kProtoTcp;
    std::memcpy(b + 12, src.bytes.data(), alen);
    std::memcpy(b + 16, dst.bytes.data(), alen);
  }
  uint8_t* r = b + ihl;
  Store16(r, sport);
  Store16(r + 2, dport);
  // RFC 793: a segment with ACK is answered from its acknowledgement number; one without, with
  // sequence 0 and an ACK of what it carried.
  uint32_t rseq = (flags & kTcpAck) ? ack : 0;
  // Example: a bare SYN with sequence 1000 and no data occupies 1, so the reply is RST|ACK with
  // sequence 0 and ack 1001.
  uint32_t rack = seq + len;
  Store16(r + 4, uint16_t(rseq >> 16));
  Store16(r + 6, uint16_t(rseq));
  Store16(r + 8, uint16_t(rack >> 16));
  Store16(r + 10, uint16_t(rack));
  r[12] = 5 << 4;
  r[13] = (flags & kTcpAck) ? kTcpRst : uint8_t(kTcpRst | kTcpAck);
  Packet q;
  q.v6 = p.v6;
  q.proto = kProtoTcp;
  q.src = src;
  q.dst = dst;
  q.length = total;
  q.l4Offset = ihl;
  q.l4Length = 20;
  // The IPv4 header checksum is taken over the 20 new header bytes, then the TCP checksum over the
  // pseudo-header and the segment.
  if (!p.v6) Store16(b + 10, FullIPv4HeaderChecksum(pkt.first(total)));
  Store16(r + 16, FullL4Checksum(pkt.first(total), q));
  return total;
}

std::vector<uint8_t> BuildUdp(const IP& src, uint16_t srcPort, const IP& dst, uint16_t dstPort,
                              std::span<const uint8_t> payload) {
  size_t ihl = src.v6 ? 40 : 20;
  size_t ulen = 8 + payload.size();
  // Refuses mixed families and sizes that no length field can hold. With IPv4, 65508 payload bytes
  // give 65516 + 20 = 65536, so the result is empty.
  if (src.v6 != dst.v6 || ulen > 0xffff || (!src.v6 && ihl + ulen > 0xffff)) return {};
  std::vector<uint8_t> out(ihl + ulen);
  uint8_t* b = out.data();
  size_t alen = AddrLen(src.v6);
  if (src.v6) {
    b[0] = 0x60;
    Store16(b + 4, uint16_t(ulen));
    b[6] = kProtoUdp;
    b[7] = 64;
    std::memcpy(b + 8, src.bytes.data(), alen);
    std::memcpy(b + 24, dst.bytes.data(), alen);
  } else {
    b[0] = 0x45;
    Store16(b + 2, uint16_t(ihl + ulen));
    Store16(b + 6, 0x4000);  // don't fragment
    b[8] = 64;
    b[9] = kProtoUdp;
    std::memcpy(b + 12, src.bytes.data(), alen);
    std::memcpy(b + 16, dst.bytes.data(), alen);
    // The header checksum is computed before the UDP part is filled in, since it covers only the
    // IPv4 header.
    Store16(b + 10, FullIPv4HeaderChecksum(out));
  }
  uint8_t* u = b + ihl;
  Store16(u, srcPort);
  Store16(u + 2, dstPort);
  Store16(u + 4, uint16_t(ulen));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  Packet p;
  p.v6 = src.v6;
  p.proto = kProtoUdp;
  p.src = src;
  p.dst = dst;
  p.l4Offset = ihl;
  p.l4Length = ulen;
  // The UDP checksum goes last, over the finished datagram, and is set for IPv4 as well.
  Store16(u + 6, FullL4Checksum(out, p));
  return out;
}

// A byte-wise xor-and-multiply over all 16 address bytes of both IPs, both ports and the family,
// so IPv4 and IPv6 keys with equal bytes hash apart.
size_t FlowKeyHash::operator()(const FlowKey& k) const {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(k.srcIP.bytes.data(), 16);
  mix(k.dstIP.bytes.data(), 16);
  uint8_t ports[5] = {uint8_t(k.srcPort >> 8), uint8_t(k.srcPort), uint8_t(k.dstPort >> 8),
                      uint8_t(k.dstPort), uint8_t(k.srcIP.v6)};
  mix(ports, sizeof ports);
  return size_t(h);
}

// Closed slots (reset, or FIN both ways) get kClosedIdle, half-open slots get kOpeningIdle, and
// established slots get kEstablishedIdle, each counted from the last packet.
Clock::time_point TcpNat::deadline(const Slot& s) {
  if (s.rst || (s.finOut && s.finIn)) return s.last + kClosedIdle;
  if (!s.established) return s.last + kOpeningIdle;
  return s.last + kEstablishedIdle;
}

// Removes the slot from all four indexes. The deadline entry is found by s.indexed, which must
// therefore always match what was inserted.
void TcpNat::forget(std::unordered_map<PortKey, Slot>::iterator it) {
  const Slot& s = it->second;
  byFlow_.erase(FlowKey{s.orig.srcIP, s.orig.dstIP, s.orig.srcPort, s.orig.dstPort});
  byDeadline_.erase({s.indexed, it->first});
  if (s.opening) opening_.erase({s.opened, it->first});
  byPort_.erase(it);
}

void TcpNat::erase(PortKey k) {
  auto it = byPort_.find(k);
  if (it != byPort_.end()) forget(it);
}

// Keeps s.indexed at or before the real deadline. A later deadline is left for Expire to move
// lazily; an earlier one is re-indexed now so the slot does not expire late. A slot leaves the
// opening index once it is established or closing.
void TcpNat::touched(PortKey k, Slot& s) {
  if (s.opening && (s.established || s.rst || s.finOut || s.finIn)) {
    opening_.erase({s.opened, k});
    s.opening = false;
  }
  // Only a deadline that moved earlier (a flow that just closed) needs the index now.
  Clock::time_point d = deadline(s);
  if (d >= s.indexed) return;
  byDeadline_.erase({s.indexed, k});
  s.indexed = d;
  byDeadline_.emplace(d, k);
}

void TcpNat::Expire(Clock::time_point now) {
  // A slot is gone once now is past its deadline; those due are at the front of the index.
  while (!byDeadline_.empty() && byDeadline_.begin()->first < now) {
    PortKey k = byDeadline_.begin()->second;
    visits_++;
    auto it = byPort_.find(k);
    // An index entry whose slot is already gone is simply dropped.
    if (it == byPort_.end()) {
      byDeadline_.erase(byDeadline_.begin());
      continue;
    }
    Slot& s = it->second;
    Clock::time_point d = deadline(s);
    if (d < now) {
      forget(it);  // its index entry is the front one
    } else {
      // Packets pushed the deadline on since it was indexed: move it there.
      byDeadline_.erase(byDeadline_.begin());
      s.indexed = d;
      byDeadline_.emplace(d, k);
    }
  }
}

// When the table is full, this first expires, then evicts the oldest still-opening flow if it is
// older than kStaleOpening. Allocation fails only if the table is still full.
std::optional<uint16_t> TcpNat::allocate(bool v6, Clock::time_point now) {
  if (byPort_.size() >= capacity_) Expire(now);
  if (byPort_.size() >= capacity_ && !opening_.empty() &&
      opening_.begin()->first + kStaleOpening < now)
    erase(opening_.begin()->second);
  if (byPort_.size() >= capacity_) return std::nullopt;
  // Ports go round so that a port comes back only long after its last use (the listener's side
  // of a finished connection may still linger in TIME_WAIT).
  constexpr uint32_t kFirst = 1024, kCount = 65536 - kFirst;
  for (uint32_t i = 0; i < kCount; i++) {
    // Ports 1024..65535 (64512 of them) cycle via next_. When next_ is 64511 the port is 65535,
    // and the next call gives 1024. The family sits in bits above the port, so IPv4 and IPv6 have
    // separate ranges.
    uint16_t port = uint16_t(kFirst + (next_++ % kCount));
    if (!byPort_.contains(PortKey(v6) << 16 | port)) return port;
  }
  return std::nullopt;
}

// Rewrites the segment in place and returns kForward, kReset for a SYN that the full table cannot
// take, or kDrop.
TcpNat::Action TcpNat::Process(std::span<uint8_t> pkt, Packet& p, Clock::time_point now) {
  const auto& addrs = AddrsFor(p.v6);
  // Without a listener for this family, nothing can be steered.
  if (!addrs || addrs->listenPort == 0) return Action::kDrop;
  const Addrs& a = *addrs;
  if (p.src == a.tun && p.srcPort == a.listenPort && p.dst == a.portal) {
    // Our listener answering: back to the original endpoints.
    PortKey k = PortKey(p.v6) << 16 | p.dstPort;
    auto it = byPort_.find(k);
    if (it == byPort_.end()) return Action::kDrop;
    Slot& s = it->second;
    // A FIN or RST from the listener marks the inbound side. The reply is then mapped back, with
    // the original destination as source and the client as destination.
    if (p.tcpFlags & kTcpFin) s.finIn = true;
    if (p.tcpFlags & kTcpRst) s.rst = true;
    s.last = now;
    touched(k, s);
    NatEntry o = s.orig;
    Rewrite(pkt, p, o.dstIP, o.dstPort, o.srcIP, o.srcPort);
    return Action::kForward;
  }
  // Anything to or from our own rewriting addresses that is not the listener's is not a flow of
  // the system's: dropping it keeps a rewritten packet from ever going round again.
  if (p.dst == a.tun || p.dst == a.portal || p.src == a.portal) return Action::kDrop;
  if (IsMulticastOrBroadcast(p.dst)) return Action::kDrop;

  FlowKey k{p.src, p.dst, p.srcPort, p.dstPort};
  // A new flow needs a pure SYN: SYN without ACK or RST.
  bool syn = (p.tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
  auto fit = byFlow_.find(k);
  if (fit != byFlow_.end()) {
    // forget keeps byFlow_ and byPort_ in step, so a flow found here always has its slot.
    auto sit = byPort_.find(PortKey(p.v6) << 16 | fit->second);
    // A new connection on the 4-tuple of a finished one starts a fresh entry.
    if (syn && (sit->second.rst || (sit->second.finIn && sit->second.finOut))) {
      erase(sit->first);
      fit = byFlow_.end();
    }
  }
  uint16_t port;
  if (fit == byFlow_.end()) {
    if (!syn) return Action::kDrop;
    auto got = allocate(p.v6, now);
    // Dropping the SYN would leave the client retrying for as long as the table stays full.
    if (!got) return Action::kReset;
    port = *got;
    Slot s;
    s.orig = NatEntry{p.src, p.srcPort, p.dst, p.dstPort};
    s.v6 = p.v6;
    s.last = now;
    s.opened = now;
    s.indexed = deadline(s);
    PortKey pk = PortKey(p.v6) << 16 | port;
    byPort_[pk] = s;
    byFlow_[k] = port;
    byDeadline_.emplace(s.indexed, pk);
    opening_.emplace(s.opened, pk);
  } else {
    port = fit->second;
  }
  PortKey pk = PortKey(p.v6) << 16 | port;
  Slot& s = byPort_[pk];
  if (p.tcpFlags & kTcpFin) s.finOut = true;
  if (p.tcpFlags & kTcpRst) s.rst = true;
  // A client ACK without SYN marks the handshake as done.
  if ((p.tcpFlags & (kTcpAck | kTcpSyn)) == kTcpAck) s.established = true;
  s.last = now;
  touched(pk, s);
  // The listener sees the connection from portal:port, the port that acceptLoop reads and Lookup
  // maps back.
  Rewrite(pkt, p, a.portal, port, a.tun, a.listenPort);
  return Action::kForward;
}

// Returns a copy of the original endpoints for the listener's peer port, or nullopt when the slot
// is gone.
std::optional<NatEntry> TcpNat::Lookup(bool v6, uint16_t portalPort) const {
  auto it = byPort_.find(PortKey(v6) << 16 | portalPort);
  if (it == byPort_.end()) return std::nullopt;
  return it->second.orig;
}

// A lookup counts as activity and refreshes the idle time.
std::shared_ptr<UdpFlow> UdpFlowTable::Find(const FlowKey& k, Clock::time_point now) {
  auto it = flows_.find(k);
  if (it == flows_.end()) return nullptr;
  it->second.last = now;
  return it->second.flow;
}

bool UdpFlowTable::Add(const FlowKey& k, std::shared_ptr<UdpFlow> flow, Clock::time_point now) {
  // A new key at capacity first triggers a sweep, and is refused if the table is still full. A
  // flow replaced under the same key is closed.
  if (flows_.size() >= capacity_ && !flows_.contains(k)) Expire(now);
  if (flows_.size() >= capacity_ && !flows_.contains(k)) return false;
  auto& e = flows_[k];
  if (e.flow && e.flow != flow) e.flow->Close();
  e.flow = std::move(flow);
  e.last = now;
  return true;
}

void UdpFlowTable::Remove(const FlowKey& k) {
  auto it = flows_.find(k);
  if (it == flows_.end()) return;
  auto flow = std::move(it->second.flow);
  flows_.erase(it);
  if (flow) flow->Close();
}

// Idle time runs from the later of the table's last client datagram and the flow's LastHeard;
// all=true takes every flow. Flows are closed only after the walk, once their entries are erased.
void UdpFlowTable::Expire(Clock::time_point now, bool all) {
  std::vector<std::shared_ptr<UdpFlow>> gone;
  for (auto it = flows_.begin(); it != flows_.end();) {
    auto last = it->second.last;
    if (it->second.flow) last = std::max(last, it->second.flow->LastHeard());
    if (all || now - last > timeout_) {
      gone.push_back(std::move(it->second.flow));
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& f : gone)
    if (f) f->Close();
}

// Adds k from the last byte with carry: a last byte of 0xff plus 1 becomes 0x00 and carries 1 into
// the byte before. A carry past the first byte is dropped.
IP AddrPlus(IP ip, unsigned k) {
  for (size_t i = ip.v6 ? 16 : 4; i-- > 0 && k;) {
    unsigned v = ip.bytes[i] + k;
    ip.bytes[i] = uint8_t(v);
    k = v >> 8;
  }
  return ip;
}
// The TUN takes `own` when it lies inside the prefix, else the prefix address plus one. A
// single-address prefix uses its one address as TUN and the next address as portal, which then
// needs a route.
TunAddrs AddrsIn(const CIDR& c, const IP& own) {
  unsigned maxBits = c.ip.v6 ? 128 : 32;
  TunAddrs a;
  a.tun = c.Contains(own) ? own : AddrPlus(c.ip, 1);
  if (c.bits == maxBits) {
    a.tun = c.ip;
    a.portal = AddrPlus(c.ip, 1);
    a.portalNeedsRoute = true;
    return a;
  }
  // Tries up to three candidates from the first usable address, skipping the TUN and the broadcast
  // address. For a /30 at N with TUN N+1, N+1 is skipped and N+2 becomes the portal; N+3 would be
  // refused as the broadcast.
  unsigned first = c.bits == maxBits - 1 ? 0 : 1;  // a /31 has no network address
  for (unsigned k = first; k < first + 3; k++) {
    IP cand = AddrPlus(c.ip, k);
    bool last = c.bits < maxBits - 1 && !c.Contains(AddrPlus(cand, 1));  // the broadcast address
    if (c.Contains(cand) && cand != a.tun && !last) {
      a.portal = cand;
      return a;
    }
  }
  // With no free address in the prefix, the portal sits just past the TUN and gets a route of its
  // own.
  a.portal = AddrPlus(a.tun, 1);
  a.portalNeedsRoute = true;
  return a;
}

// An entry without an address matches every destination on its port and protocol.
bool HijackMatches(const std::vector<DnsHijack>& list, bool tcp, const IP& dst, uint16_t port) {
  for (const auto& h : list) {
    if (h.tcp != tcp || h.port != port) continue;
    if (!h.ip || *h.ip == dst) return true;
  }
  return false;
}

Verdict HandlePacket(std::span<uint8_t> pkt, PacketTables& tables, Clock::time_point now) {
  Verdict v;
  auto p = Parse(pkt, tables.allowV6);
  // Unparsable packets return the verdict as constructed, with no key or payload.
  if (!p) return v;
  if (p->proto == kProtoTcp) {
    switch (tables.nat.Process(pkt, *p, now)) {
      case TcpNat::Action::kForward:
        v.kind = Verdict::kWriteBack;
        // The rewrite keeps the packet's length, so the parsed total is what goes back.
        v.length = p->length;
        break;
      case TcpNat::Action::kReset:
        v.kind = Verdict::kWriteBack;
        v.length = BuildResetInPlace(pkt, *p);
        break;
      case TcpNat::Action::kDrop:
        break;
    }
    return v;
  }
  // UDP to multicast, broadcast or port 0 gets no flow.
  if (IsMulticastOrBroadcast(p->dst) || p->dstPort == 0) return v;
  v.key = FlowKey{p->src, p->dst, p->srcPort, p->dstPort};
  // The payload points into pkt and stays valid only until that buffer is reused.
  v.payload = std::span<const uint8_t>(pkt.data() + p->payloadOffset, p->payloadLength);
  v.kind =
      HijackMatches(tables.dnsHijack, false, p->dst, p->dstPort) ? Verdict::kDnsUdp : Verdict::kUdp;
  return v;
}

}  // namespace proxycore::tunpkt

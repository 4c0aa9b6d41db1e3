/*
 * Splits one large TCP packet handed over with a virtio-net header into segments that each carry
 * their own checksums, and merges runs of TCP segments of one flow into a single packet described
 * by a virtio-net header. TsoSplitter::Start checks the header and packet once and records the
 * plan. Next then copies segments out in batches, keeping the payload offset and segment index
 * between calls, so one packet may be drained over several calls. GroMerger::Plan counts how many
 * leading packets can be joined, and Build uses that count to fill a header in its own buffer and
 * return iovecs pointing into the caller's packets. All checksums are kept as network-order sums
 * through ChecksumAdd and ChecksumFold.
 */
#include "device/tun_offload.h"

#include <bit>
#include <cstring>

namespace device {
namespace {

// Network-order (big-endian) loads and stores; the Host variants below put the least significant
// byte first, as the virtio-net header fields are read and written here.
uint16_t Load16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Store32(uint8_t* p, uint32_t v) {
  Store16(p, uint16_t(v >> 16));
  Store16(p + 2, uint16_t(v));
}
uint16_t LoadHost16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}
void StoreHost16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// The pseudo-header sum of TCP over IPv4/IPv6 for a TCP length.
uint64_t PseudoSum(const uint8_t* ip, bool v6, size_t tcpLen) {
  // IPv6 addresses are bytes 8..39 and IPv4 addresses are bytes 12..19. Protocol and TCP length
  // are added as plain numbers, which equals adding their big-endian words.
  uint64_t sum = v6 ? ChecksumAdd(ip + 8, 32, 0) : ChecksumAdd(ip + 12, 8, 0);
  return sum + kProtoTcp + tcpLen;
}

void FixIpv4Checksum(uint8_t* ip, size_t ihl) {
  // The field must be zero while the header is summed, or the old checksum would be folded into
  // the new one.
  ip[10] = ip[11] = 0;
  Store16(ip + 10, uint16_t(~ChecksumFold(ChecksumAdd(ip, ihl, 0))));
}

}  // namespace

uint64_t ChecksumAdd(const uint8_t* p, size_t n, uint64_t sum) {
  // The ones' complement sum does not depend on byte order: the words are added as they lie in
  // memory, eight bytes per load, and the folded result is swapped to network order once (the
  // byte-wise big-endian loads cost a few percent of the engine's time on every segment).
  uint64_t acc = 0;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // Adding the two 32-bit halves keeps the sum congruent, modulo 0xffff, with the sum of the
    // four 16-bit words, because ChecksumFold later wraps every carry back in.
    acc += (w & 0xffffffffu) + (w >> 32);
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  uint16_t folded = ChecksumFold(acc);
  // On a little-endian host each word was loaded byte-swapped. A ones' complement sum of swapped
  // words is the swap of the sum, so one swap of the folded value gives network order.
  if constexpr (std::endian::native == std::endian::little) folded = std::byteswap(folded);
  sum += folded;
  // An odd trailing byte is the high byte of a zero-padded word, e.g. 0xab adds 0xab00.
  if (n) sum += uint32_t(p[0]) << 8;
  return sum;
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

void TsoSplitter::Start(const uint8_t* buf, size_t len) {
  pending_ = false;
  if (len <= kVnetHdrLen) return;
  // The ECN bit is masked off so that it does not change which GSO type matches below.
  uint8_t flags = buf[0], gso = buf[1] & ~VIRTIO_NET_HDR_GSO_ECN;
  pkt_ = buf + kVnetHdrLen;
  len_ = len - kVnetHdrLen;
  gsoSize_ = LoadHost16(buf + 4);
  csumStart_ = LoadHost16(buf + 6);
  csumOffset_ = LoadHost16(buf + 8);
  needsCsum_ = flags & VIRTIO_NET_HDR_F_NEEDS_CSUM;
  idx_ = 0;
  off_ = 0;
  // pending_ stays false on every early return, so a rejected packet is dropped. This check
  // catches a checksum field lying past the end.
  if (needsCsum_ && csumStart_ + csumOffset_ + 2 > len_) return;  // malformed: drop
  if (gso == VIRTIO_NET_HDR_GSO_NONE) {
    segment_ = false;
    pending_ = true;
    return;
  }
  if (gso != VIRTIO_NET_HDR_GSO_TCPV4 && gso != VIRTIO_NET_HDR_GSO_TCPV6) return;
  v6_ = gso == VIRTIO_NET_HDR_GSO_TCPV6;
  if (len_ < 20 || (pkt_[0] >> 4) != (v6_ ? 6 : 4)) return;
  size_t ipLen = v6_ ? 40 : size_t(pkt_[0] & 15) * 4;
  if (v6_ ? pkt_[6] != kProtoTcp : pkt_[9] != kProtoTcp) return;
  // Segmenting needs the checksum to begin exactly at the TCP header, with at least 20 TCP bytes
  // present.
  if (csumStart_ != ipLen || len_ < ipLen + 20) return;
  // The data offset counts 32-bit words, e.g. 8 means a 32-byte TCP header.
  hdrLen_ = ipLen + size_t(pkt_[ipLen + 12] >> 4) * 4;
  if (hdrLen_ < ipLen + 20 || hdrLen_ > len_ || gsoSize_ == 0) return;
  segment_ = true;
  pending_ = true;
}

int TsoSplitter::Next(uint8_t* const* bufs, size_t cap, size_t* sizes, int n) {
  if (!pending_ || n <= 0) return 0;
  if (!segment_) {
    pending_ = false;
    // A packet larger than cap is dropped; pending_ is already cleared.
    if (len_ > cap) return 0;
    std::memcpy(bufs[0], pkt_, len_);
    if (needsCsum_) {
      uint8_t* p = bufs[0];
      // Zeroed in the copy so that the sum leaves the old value out; that value is then read from
      // pkt_, which is untouched.
      p[csumStart_ + csumOffset_] = p[csumStart_ + csumOffset_ + 1] = 0;
      // The field held the pseudo-header sum; add it back in.
      uint64_t sum = ChecksumAdd(pkt_ + csumStart_ + csumOffset_, 2, 0);
      sum = ChecksumAdd(p + csumStart_, len_ - csumStart_, sum);
      Store16(p + csumStart_ + csumOffset_, uint16_t(~ChecksumFold(sum)));
    }
    sizes[0] = len_;
    return 1;
  }
  size_t ipLen = csumStart_, tcpLen = hdrLen_ - csumStart_;
  size_t payload = len_ - hdrLen_;
  uint32_t seq0 = Load32(pkt_ + ipLen + 4);
  uint16_t id0 = v6_ ? 0 : Load16(pkt_ + 4);
  size_t segSize = gsoSize_;
  // Example: gsoSize 1448, 52 header bytes and maxPacket 1280 give 1228-byte payloads. A maxPacket
  // not above the headers is ignored.
  if (maxPacket_ > hdrLen_ && hdrLen_ + segSize > maxPacket_) segSize = maxPacket_ - hdrLen_;
  int got = 0;
  // A packet with no payload still yields one header-only segment; idx_ == 0 makes sure it goes
  // out once.
  while (got < n && (off_ < payload || (payload == 0 && idx_ == 0))) {
    size_t seg = payload - off_ < segSize ? payload - off_ : segSize;
    // A segment that cannot fit cap ends the packet: the segments already made are returned and
    // the rest is dropped.
    if (hdrLen_ + seg > cap) {
      pending_ = false;
      return got;
    }
    uint8_t* p = bufs[got];
    std::memcpy(p, pkt_, hdrLen_);
    std::memcpy(p + hdrLen_, pkt_ + hdrLen_ + off_, seg);
    bool first = idx_ == 0, last = off_ + seg >= payload;
    if (v6_) {
      Store16(p + 4, uint16_t(tcpLen + seg));
    } else {
      Store16(p + 2, uint16_t(hdrLen_ + seg));
      // Each segment takes the next IPv4 identification, wrapping at 16 bits; idx_ carries over
      // between calls.
      Store16(p + 4, uint16_t(id0 + idx_));
      FixIpv4Checksum(p, ipLen);
    }
    uint8_t* tcp = p + ipLen;
    // The sequence number advances by the payload offset, e.g. the third 1228-byte segment starts
    // at seq0 + 2456, wrapping modulo 2^32.
    Store32(tcp + 4, seq0 + uint32_t(off_));
    // FIN and PSH stay only on the last segment, and CWR only on the first.
    if (!last) tcp[13] &= uint8_t(~(kFin | kPsh));
    if (!first) tcp[13] &= uint8_t(~kCwr);
    tcp[16] = tcp[17] = 0;
    uint64_t sum = PseudoSum(p, v6_, tcpLen + seg);
    sum = ChecksumAdd(tcp, tcpLen + seg, sum);
    Store16(tcp + 16, uint16_t(~ChecksumFold(sum)));
    sizes[got++] = hdrLen_ + seg;
    off_ += seg;
    idx_++;
    if (payload == 0) break;
  }
  // Only a fully used payload finishes the packet; otherwise the next call resumes at off_.
  if (off_ >= payload) pending_ = false;
  return got;
}

namespace {

struct TcpInfo {
  bool ok = false;
  bool v6 = false;
  size_t ipLen = 0, tcpLen = 0, payload = 0;
  uint8_t flags = 0;
  uint32_t seq = 0;
};

// Accepts IPv4 without options or fragmentation and with an exact total length, or IPv6 with TCP
// as the next header and an exact payload length. ok also needs payload and flags of exactly ACK
// or ACK|PSH, so any other flag keeps a packet unmerged.
TcpInfo Inspect(const uint8_t* p, size_t len) {
  TcpInfo t;
  if (len < 40) return t;
  if ((p[0] >> 4) == 4) {
    if ((p[0] & 15) != 5 || p[9] != kProtoTcp) return t;
    // Masks the MF flag and the fragment offset, leaving DF out of the test.
    if ((Load16(p + 6) & 0x3fff) != 0) return t;  // fragments
    if (Load16(p + 2) != len) return t;
    t.ipLen = 20;
  } else if ((p[0] >> 4) == 6) {
    if (len < 60 || p[6] != kProtoTcp || size_t(Load16(p + 4)) + 40 != len) return t;
    t.v6 = true;
    t.ipLen = 40;
  } else {
    return t;
  }
  t.tcpLen = size_t(p[t.ipLen + 12] >> 4) * 4;
  if (t.tcpLen < 20 || t.ipLen + t.tcpLen > len) return t;
  t.payload = len - t.ipLen - t.tcpLen;
  t.flags = p[t.ipLen + 13];
  t.seq = Load32(p + t.ipLen + 4);
  t.ok = t.payload > 0 && (t.flags == kAck || t.flags == (kAck | kPsh));
  return t;
}

}  // namespace

int GroMerger::Plan(const uint8_t* const* pkts, const size_t* lens, int n) {
  if (n <= 0) return 0;
  TcpInfo a = Inspect(pkts[0], lens[0]);
  // A first packet that cannot merge, or that already carries PSH, forms a run of one.
  if (!a.ok || (a.flags & kPsh)) return 1;
  const uint8_t* pa = pkts[0];
  size_t total = a.payload;
  uint32_t nextSeq = a.seq + uint32_t(a.payload);
  int m = 1;
  while (m < n) {
    const uint8_t* pb = pkts[m];
    TcpInfo b = Inspect(pb, lens[m]);
    // A follower must continue the byte stream exactly and be no longer than the first packet,
    // whose payload becomes gso_size.
    if (!b.ok || b.v6 != a.v6 || b.tcpLen != a.tcpLen || b.seq != nextSeq || b.payload > a.payload)
      break;
    // The merged packet must fit the 16-bit IP length field.
    if (a.ipLen + a.tcpLen + total + b.payload > 65535 - (a.v6 ? 0 : 0)) break;
    if (a.v6) {
      // For IPv6, the addresses, the version/traffic-class/flow-label word and the hop limit must
      // all match.
      if (std::memcmp(pa + 8, pb + 8, 32) != 0 || (Load32(pa) != Load32(pb)) || pa[7] != pb[7])
        break;
    } else {
      // Same addresses, TOS, TTL and DF.
      if (std::memcmp(pa + 12, pb + 12, 8) != 0 || pa[1] != pb[1] || pa[8] != pb[8] ||
          pa[6] != pb[6])
        break;
    }
    const uint8_t *ta = pa + a.ipLen, *tb = pb + b.ipLen;
    // Same ports, acknowledgement, window and options.
    if (std::memcmp(ta, tb, 4) != 0 || std::memcmp(ta + 8, tb + 8, 4) != 0 ||
        std::memcmp(ta + 14, tb + 14, 2) != 0 || std::memcmp(ta + 20, tb + 20, a.tcpLen - 20) != 0)
      break;
    total += b.payload;
    nextSeq += uint32_t(b.payload);
    // b is counted before the check below, so a shorter or PSH segment joins the run as its last
    // member; e.g. payloads 1400, 1400, 900, 1400 give m = 3.
    m++;
    // A shorter segment or a push ends the run.
    if (b.payload < a.payload || (b.flags & kPsh)) break;
  }
  return m;
}

void GroMerger::Build(const uint8_t* const* pkts, const size_t* lens, int m,
                      std::vector<iovec>& iov) {
  TcpInfo a = Inspect(pkts[0], lens[0]);
  size_t hdrLen = a.ipLen + a.tcpLen;
  size_t total = 0;
  // Recomputed from lens, which must be the same lengths that Plan saw.
  for (int k = 0; k < m; k++) total += lens[k] - hdrLen;
  uint8_t* v = hdr_;
  std::memset(v, 0, kVnetHdrLen);
  v[0] = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  v[1] = a.v6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
  // hdr_len, gso_size taken from the first payload, csum_start at the TCP header, and csum_offset
  // 16, where the TCP checksum lies.
  StoreHost16(v + 2, uint16_t(hdrLen));
  StoreHost16(v + 4, uint16_t(a.payload));
  StoreHost16(v + 6, uint16_t(a.ipLen));
  StoreHost16(v + 8, 16);
  uint8_t* ip = v + kVnetHdrLen;
  std::memcpy(ip, pkts[0], hdrLen);
  uint8_t* tcp = ip + a.ipLen;
  // The header is the first packet's, so a PSH on the run's last packet is copied onto it.
  if (pkts[m - 1][a.ipLen + 13] & kPsh) tcp[13] |= kPsh;
  if (a.v6) {
    Store16(ip + 4, uint16_t(a.tcpLen + total));
  } else {
    Store16(ip + 2, uint16_t(hdrLen + total));
    FixIpv4Checksum(ip, a.ipLen);
  }
  // With NEEDS_CSUM the field carries the pseudo-header sum; the kernel completes it.
  Store16(tcp + 16, ChecksumFold(PseudoSum(ip, a.v6, a.tcpLen + total)));
  // These iovecs point into hdr_ and into the caller's packets, so both must stay unchanged until
  // the packet is written; the next Build overwrites hdr_.
  iov.push_back({hdr_, kVnetHdrLen + hdrLen});
  for (int k = 0; k < m; k++)
    iov.push_back({const_cast<uint8_t*>(pkts[k]) + hdrLen, lens[k] - hdrLen});
}

}  // namespace device

/*
 * Tests the TUN offload helpers on virtio-net framed packets. TsoSplitter takes one large packet
 * with its virtio header through Start. Next then hands out valid TCP segments in batches until
 * Pending turns false. GroMerger::Plan counts how many leading packets can be merged into one, and
 * Build lays them out as iovecs behind a single virtio header. TcpPacket and GsoPacket build the
 * inputs. TcpChecksumOk and Ipv4ChecksumOk recheck the outputs with ChecksumAdd and ChecksumFold,
 * whose running sum is first tested against a bytewise reference.
 */
#include "device/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace device {
namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian reads of network-order fields.
uint16_t Get16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p) {
  return uint32_t(Get16(p)) << 16 | Get16(p + 2);
}

// A TCP packet (IPv4 or IPv6) with 12 bytes of options and the given payload.
Bytes TcpPacket(bool v6, uint32_t seq, const std::string& payload, uint8_t flags = 0x18,
                uint8_t srcLast = 1) {
  // The TCP header is 32 bytes: the 20 fixed bytes plus 12 bytes of options, so its data offset is
  // 8 words.
  size_t ipLen = v6 ? 40 : 20, tcpLen = 32;
  Bytes p(ipLen + tcpLen + payload.size(), 0);
  if (v6) {
    p[0] = 0x60;
    // The IPv6 payload length covers the TCP header and payload, not the 40-byte IPv6 header. Next
    // header is 6 (TCP) and the hop limit is 64.
    p[4] = uint8_t((tcpLen + payload.size()) >> 8);
    p[5] = uint8_t(tcpLen + payload.size());
    p[6] = 6;
    p[7] = 64;
    // The source address ends in srcLast, so passing another value makes a different flow.
    p[8] = 0xfd;
    p[23] = srcLast;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    // The IPv4 total length includes the header. The id is 0x1200 (bytes 4-5), the don't-fragment
    // bit is set, and the header and TCP checksums are left at zero.
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[4] = 0x12;
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = srcLast;
    p[16] = 10, p[19] = 2;
  }
  uint8_t* t = p.data() + ipLen;
  // The ports are fixed. The sequence number goes in big-endian at bytes 4-7 and the
  // acknowledgment number at bytes 8-11. The default flags 0x18 are PSH and ACK.
  t[0] = 0x30, t[1] = 0x39, t[2] = 0x14, t[3] = 0x51;
  t[4] = uint8_t(seq >> 24), t[5] = uint8_t(seq >> 16), t[6] = uint8_t(seq >> 8),
  t[7] = uint8_t(seq);
  t[8] = 0xaa, t[11] = 0x01;
  t[12] = 0x80;
  t[13] = flags;
  t[14] = 0xff;
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10, t[27] = 7;  // NOP NOP timestamps
  std::memcpy(p.data() + ipLen + tcpLen, payload.data(), payload.size());
  return p;
}

// Adds the pseudo-header (the addresses at IPv4 bytes 12-19 or IPv6 bytes 8-39, protocol 6 and the
// TCP length) to the sum of the TCP header and data, including the stored checksum. A correct
// checksum folds to 0xffff.
bool TcpChecksumOk(const uint8_t* p, size_t len) {
  bool v6 = (p[0] >> 4) == 6;
  size_t ipLen = v6 ? 40 : 20;
  uint64_t sum = v6 ? ChecksumAdd(p + 8, 32, 0) : ChecksumAdd(p + 12, 8, 0);
  sum += 6 + (len - ipLen);
  sum = ChecksumAdd(p + ipLen, len - ipLen, sum);
  return ChecksumFold(sum) == 0xffff;
}

// The 20-byte IPv4 header, summed together with its stored checksum, folds to 0xffff when the
// checksum is valid.
bool Ipv4ChecksumOk(const uint8_t* p) {
  return ChecksumFold(ChecksumAdd(p, 20, 0)) == 0xffff;
}

// The running sum against the textbook one (big-endian 16-bit words, an odd last byte as the
// high half of a word) over every length around the 8-byte steps, from any alignment, with a
// sum carried in, and over all-ones data where the carries pile up.
TEST(TunOffload, ChecksumSumMatchesTheBytewiseDefinition) {
  Bytes data(1600);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 131 + 7);
  Bytes ones(1600, 0xff);
  // Sums big-endian words one at a time, with an odd last byte as the high half of a word.
  auto reference = [](const uint8_t* p, size_t n, uint64_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2) sum += uint32_t(p[n - 1]) << 8;
    return ChecksumFold(sum);
  };
  for (const Bytes* src : {&data, &ones}) {
    for (size_t off : {0, 1, 3}) {
      // Lengths 0..39 cover every remainder around the 8-byte steps, and offsets 1 and 3 start off
      // alignment.
      for (size_t n = 0; n < 40; n++) {
        ASSERT_EQ(ChecksumFold(ChecksumAdd(src->data() + off, n, 0x1234)),
                  reference(src->data() + off, n, 0x1234))
            << "offset " << off << ", " << n << " bytes";
      }
      // Packet-sized lengths, each with a small sum carried in.
      for (size_t n : {1399, 1400, 1500}) {
        ASSERT_EQ(ChecksumFold(ChecksumAdd(src->data() + off, n, 6)),
                  reference(src->data() + off, n, 6))
            << "offset " << off << ", " << n << " bytes";
      }
    }
  }
}

// A large packet as the kernel hands it over: virtio header, partial checksum.
Bytes GsoPacket(bool v6, const std::string& payload, uint16_t mss) {
  // The payload starts at sequence number 1000.
  Bytes pkt = TcpPacket(v6, 1000, payload);
  size_t ipLen = v6 ? 40 : 20;
  Bytes out(kVnetHdrLen, 0);
  // virtio-net header: flags, GSO type, hdr_len at byte 2 (the IP plus TCP headers), gso_size
  // little-endian at bytes 4-5, csum_start at byte 6 (where TCP begins) and csum_offset at byte 8
  // (16, the TCP checksum within its header).
  out[0] = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  out[1] = v6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4;
  out[2] = uint8_t(ipLen + 32);
  out[4] = uint8_t(mss), out[5] = uint8_t(mss >> 8);
  out[6] = uint8_t(ipLen);
  out[8] = 16;
  out.insert(out.end(), pkt.begin(), pkt.end());
  return out;
}

TEST(TunOffload, SplitsLargePacketsIntoValidSegmentsAndMergesThemBack) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    std::string payload;
    for (int i = 0; i < 3500; i++) payload += char(i * 31);
    Bytes gso = GsoPacket(v6, payload, 1000);
    TsoSplitter split;
    split.Start(gso.data(), gso.size());
    std::vector<Bytes> segs(8, Bytes(2000));
    uint8_t* bufs[8];
    size_t sizes[8];
    for (int i = 0; i < 8; i++) bufs[i] = segs[i].data();
    // Two calls with room for 3, then the rest: nothing may be lost between them.
    int n = split.Next(bufs, 2000, sizes, 3);
    ASSERT_EQ(n, 3);
    ASSERT_TRUE(split.Pending());
    n += split.Next(bufs + 3, 2000, sizes + 3, 5);
    ASSERT_EQ(n, 4);
    EXPECT_FALSE(split.Pending());
    size_t ipLen = v6 ? 40 : 20, hdr = ipLen + 32;
    std::string joined;
    for (int i = 0; i < 4; i++) {
      const uint8_t* p = bufs[i];
      size_t segLen = i < 3 ? 1000 : 500;
      ASSERT_EQ(sizes[i], hdr + segLen);
      // Each segment's sequence number advances by the payload already sent: 1000, 2000, 3000,
      // 4000.
      EXPECT_EQ(Get32(p + ipLen + 4), 1000u + uint32_t(i) * 1000) << "sequence number";
      EXPECT_EQ(bool(p[ipLen + 13] & 0x08), i == 3) << "PSH only on the last segment";
      EXPECT_TRUE(TcpChecksumOk(p, sizes[i])) << i;
      if (v6) {
        EXPECT_EQ(Get16(p + 4), 32 + segLen);
      } else {
        EXPECT_EQ(Get16(p + 2), sizes[i]);
        // The IPv4 id increases by one per segment, starting from the original's 0x1200.
        EXPECT_EQ(Get16(p + 4), 0x1200 + i) << "IP id";
        EXPECT_TRUE(Ipv4ChecksumOk(p));
      }
      joined.append(reinterpret_cast<const char*>(p + hdr), segLen);
    }
    EXPECT_EQ(joined, payload);

    GroMerger merge;
    const uint8_t* pkts[4] = {bufs[0], bufs[1], bufs[2], bufs[3]};
    // All four consecutive segments of the flow can merge.
    ASSERT_EQ(merge.Plan(pkts, sizes, 4), 4);
    std::vector<iovec> iov;
    merge.Build(pkts, sizes, 4, iov);
    Bytes merged;
    for (const iovec& v : iov)
      merged.insert(merged.end(), (uint8_t*)v.iov_base, (uint8_t*)v.iov_base + v.iov_len);
    // The merged packet is one virtio header, one IP/TCP header and the whole payload.
    ASSERT_EQ(merged.size(), kVnetHdrLen + hdr + payload.size());
    EXPECT_EQ(merged[1], v6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4);
    // gso_size comes back as 1000, the length of the full segments.
    EXPECT_EQ(merged[4] | merged[5] << 8, 1000);
    const uint8_t* ip = merged.data() + kVnetHdrLen;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip + hdr), payload.size()), payload);
    EXPECT_TRUE(ip[ipLen + 13] & 0x08) << "the last segment's PSH is kept";
    if (!v6) {
      EXPECT_EQ(Get16(ip + 2), hdr + payload.size());
      EXPECT_TRUE(Ipv4ChecksumOk(ip));
    }
    // Splitting the merged packet again gives the same segments.
    TsoSplitter again;
    again.Start(merged.data(), merged.size());
    std::vector<Bytes> segs2(4, Bytes(2000));
    uint8_t* bufs2[4];
    size_t sizes2[4];
    for (int i = 0; i < 4; i++) bufs2[i] = segs2[i].data();
    ASSERT_EQ(again.Next(bufs2, 2000, sizes2, 4), 4);
    for (int i = 0; i < 4; i++) {
      ASSERT_EQ(sizes2[i], sizes[i]);
      // The segments are compared from the TCP header onward.
      EXPECT_EQ(std::memcmp(bufs2[i] + ipLen, bufs[i] + ipLen, sizes[i] - ipLen), 0) << i;
    }
  }
}

TEST(TunOffload, PacketLimitCutsSegmentsBelowTheSendersSize) {
  struct Case {
    const char* name;
    size_t limit;
    size_t segLen;  // payload bytes per segment expected
  };
  // The limit counts the whole packet, with 52 = 20 IPv4 + 32 TCP bytes of headers. A limit of 652
  // leaves 600 payload bytes, so 3500 bytes become six segments (5 × 600 + 500). A limit of 1252
  // is above the MSS, so 1000 still applies, and a limit of 52 leaves no room for payload and is
  // ignored.
  const Case cases[] = {
      {"no limit", 0, 1000},
      {"limit below the segment size", 52 + 600, 600},
      {"limit above the segment size", 52 + 1200, 1000},
      {"limit not above the headers is ignored", 52, 1000},
  };
  std::string payload;
  for (int i = 0; i < 3500; i++) payload += char(i * 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes gso = GsoPacket(false, payload, 1000);
    TsoSplitter split;
    split.LimitPacket(c.limit);
    split.Start(gso.data(), gso.size());
    std::vector<Bytes> segs(8, Bytes(2000));
    uint8_t* bufs[8];
    size_t sizes[8];
    for (int i = 0; i < 8; i++) bufs[i] = segs[i].data();
    int n = split.Next(bufs, 2000, sizes, 8);
    // Ceiling division: 3500 bytes at 1000 per segment give 4 segments.
    size_t want = (payload.size() + c.segLen - 1) / c.segLen;
    ASSERT_EQ(size_t(n), want);
    EXPECT_FALSE(split.Pending());
    std::string joined;
    for (int i = 0; i < n; i++) {
      // Only the last segment may be shorter.
      if (i + 1 < n) {
        EXPECT_EQ(sizes[i], 52 + c.segLen);
      }
      // In these IPv4 segments the sequence number sits at 20 + 4 = 24.
      EXPECT_EQ(Get32(bufs[i] + 24), 1000u + uint32_t(i * c.segLen)) << "sequence number";
      EXPECT_TRUE(TcpChecksumOk(bufs[i], sizes[i]));
      EXPECT_TRUE(Ipv4ChecksumOk(bufs[i]));
      joined.append(reinterpret_cast<const char*>(bufs[i] + 52), sizes[i] - 52);
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(TunOffload, MergesOnlyConsecutiveSegmentsOfOneFlow) {
  std::string k(1000, 'k');
  // 0x10 is ACK alone, with no PSH, so a run may continue after these packets.
  Bytes a = TcpPacket(false, 0, k, 0x10), b = TcpPacket(false, 1000, k, 0x10);
  const struct {
    const char* name;
    Bytes second;
    int want;
  } cases[] = {
      {"next segment", b, 2},
      {"gap in sequence", TcpPacket(false, 1500, k, 0x10), 1},
      {"other source", TcpPacket(false, 1000, k, 0x10, 9), 1},
      {"SYN", TcpPacket(false, 1000, k, 0x12), 1},
      {"FIN", TcpPacket(false, 1000, k, 0x11), 1},
      {"longer segment", TcpPacket(false, 1000, std::string(1200, 'k'), 0x10), 1},
      {"shorter last segment", TcpPacket(false, 1000, std::string(10, 'k'), 0x10), 2},
      {"push ends the run", TcpPacket(false, 1000, k, 0x18), 2},
      {"other family", TcpPacket(true, 1000, k, 0x10), 1},
  };
  GroMerger m;
  for (const auto& c : cases) {
    const uint8_t* pkts[3] = {a.data(), c.second.data(), b.data()};
    size_t lens[3] = {a.size(), c.second.size(), b.size()};
    // Plan is limited to the first two packets. SYN, FIN, a gap, another flow or a longer second
    // segment stop the merge at 1. A shorter segment or one with PSH can still join as the last,
    // giving 2.
    EXPECT_EQ(m.Plan(pkts, lens, 2), c.want) << c.name;
  }
  // A pure ACK (no payload) and a non-TCP packet are written as they are.
  Bytes ack = TcpPacket(false, 0, "", 0x10);
  const uint8_t* p1[2] = {ack.data(), ack.data()};
  size_t l1[2] = {ack.size(), ack.size()};
  EXPECT_EQ(m.Plan(p1, l1, 2), 1);
}

TEST(TunOffload, CompletesChecksumOfSinglePacketsAndDropsMalformedOnes) {
  Bytes pkt = TcpPacket(false, 5, "hello world");
  // The kernel leaves the pseudo-header sum in the field.
  uint64_t pseudo = ChecksumAdd(pkt.data() + 12, 8, 0) + 6 + (pkt.size() - 20);
  pkt[36] = uint8_t(ChecksumFold(pseudo) >> 8);
  pkt[37] = uint8_t(ChecksumFold(pseudo));
  Bytes in(kVnetHdrLen, 0);
  in[0] = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  // There is no GSO type, so this is a single packet whose checksum only needs completing from
  // csum_start 20 plus offset 16, that is bytes 36-37.
  in[6] = 20;
  in[8] = 16;
  in.insert(in.end(), pkt.begin(), pkt.end());
  TsoSplitter s;
  s.Start(in.data(), in.size());
  Bytes out(2000);
  uint8_t* bufs[1] = {out.data()};
  size_t sizes[1];
  ASSERT_EQ(s.Next(bufs, 2000, sizes, 1), 1);
  // The output is the bare IP packet without the virtio header.
  ASSERT_EQ(sizes[0], pkt.size());
  EXPECT_TRUE(TcpChecksumOk(out.data(), sizes[0]));

  // Checksum position beyond the packet, a GSO header on a non-TCP packet: dropped.
  Bytes bad = in;
  // A csum_start of 255 lies past the end of the 63-byte packet.
  bad[6] = 0xff;
  s.Start(bad.data(), bad.size());
  // A rejected packet leaves nothing pending.
  EXPECT_FALSE(s.Pending());
  Bytes gsoUdp = GsoPacket(false, std::string(3000, 'u'), 1000);
  // The protocol byte becomes UDP while the GSO type still says TCP over IPv4.
  gsoUdp[kVnetHdrLen + 9] = 17;
  s.Start(gsoUdp.data(), gsoUdp.size());
  EXPECT_FALSE(s.Pending());
}

}  // namespace
}  // namespace device

// Drives the TUN inbound's packet path without a device: the input is a run of packets (each
// behind a 2-byte length) fed through HandlePacket with one set of tables, as the reader thread
// would. A rewritten packet must parse again with the same length and correct checksums; UDP
// datagrams go through the flow table; the rewriting table is looked up and expired as the
// listener and the janitor would.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proxycore/tun_packet.h"

using namespace proxycore;
using namespace proxycore::tunpkt;

namespace {

struct NullFlow : UdpFlow {
  size_t bytes = 0;
  void Deliver(std::span<const uint8_t> payload) override { bytes += payload.size(); }
  void Close() override {}
};

bool checksumsValid(const std::vector<uint8_t>& pkt, const Packet& p) {
  // 0x0000 and 0xffff are the same number in one's complement; nothing else is.
  auto same = [](uint16_t a, uint16_t b) {
    return a == b || (a == 0 && b == 0xffff) || (a == 0xffff && b == 0);
  };
  if (!p.v6 && !same(FullIPv4HeaderChecksum(pkt), uint16_t(pkt[10] << 8 | pkt[11]))) return false;
  size_t at = p.l4Offset + (p.proto == kProtoTcp ? 16 : 6);
  uint16_t stored = uint16_t(pkt[at] << 8 | pkt[at + 1]);
  if (p.proto == kProtoUdp && !p.v6 && stored == 0) return true;
  return same(stored, FullL4Checksum(pkt, p));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PacketTables t{true, {{false, std::nullopt, 53}, {true, std::nullopt, 53}}, TcpNat(64)};
  t.nat.SetAddrs(false, {*IP::Parse("198.18.0.1"), *IP::Parse("198.18.0.2"), 7890});
  t.nat.SetAddrs(true, {*IP::Parse("fdfe:dcba:9876::1"), *IP::Parse("fdfe:dcba:9876::2"), 7890});
  UdpFlowTable flows(16, std::chrono::seconds(5));
  auto now = Clock::now();
  size_t off = 0;
  std::vector<uint8_t> pkt;
  while (off + 2 <= size) {
    size_t n = size_t(data[off]) << 8 | data[off + 1];
    off += 2;
    if (n > size - off) n = size - off;
    pkt.assign(data + off, data + off + n);
    off += n;
    now += std::chrono::seconds(n % 7);

    bool validBefore = false;
    if (auto p = Parse(pkt, true)) validBefore = checksumsValid(pkt, *p);
    auto v = HandlePacket(pkt, t, now);
    switch (v.kind) {
      case Verdict::kWriteBack: {
        if (v.length > pkt.size()) std::abort();
        auto p = Parse(std::span<const uint8_t>(pkt.data(), v.length), true);
        if (!p || p->length != v.length) std::abort();
        // Checksums that were right before the rewrite are right after it.
        if (validBefore && !checksumsValid(pkt, *p)) std::abort();
        t.nat.Lookup(p->v6, p->srcPort);
        break;
      }
      case Verdict::kUdp:
      case Verdict::kDnsUdp: {
        if (v.payload.data() < pkt.data() ||
            v.payload.data() + v.payload.size() > pkt.data() + pkt.size())
          std::abort();
        auto f = flows.Find(v.key, now);
        if (!f) {
          auto nf = std::make_shared<NullFlow>();
          if (flows.Add(v.key, nf, now)) f = nf;
        }
        if (f) f->Deliver(v.payload);
        auto answer = BuildUdp(v.key.dstIP, v.key.dstPort, v.key.srcIP, v.key.srcPort, v.payload);
        if (!answer.empty() && !Parse(answer, true)) std::abort();
        break;
      }
      case Verdict::kDrop:
        break;
    }
    if (n % 5 == 0) {
      t.nat.Expire(now);
      flows.Expire(now);
    }
  }
  flows.Expire(now, true);
  return 0;
}

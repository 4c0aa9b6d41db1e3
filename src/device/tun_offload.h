#pragma once
// TCP segmentation offload for the TUN device: large TCP packets that the kernel hands over
// (with a virtio-net header) are split into MTU-sized segments here, and received segments of
// one flow are merged into one large packet for the kernel. Both save a system call and a pass
// through the kernel's stack per segment.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace device {

constexpr size_t kVnetHdrLen = 10;
// The virtio-net header's values (linux/virtio_net.h, which does not compile as C++).
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

// The Internet checksum's running sum over n bytes (big-endian 16-bit words).
uint64_t ChecksumAdd(const uint8_t* p, size_t n, uint64_t sum);
uint16_t ChecksumFold(uint64_t sum);

class TsoSplitter {
 public:
  // buf holds a virtio-net header and the packet; it must stay untouched until drained.
  void Start(const uint8_t* buf, size_t len);
  bool Pending() const { return pending_; }
  // Segments are cut so that none is longer than maxPacket bytes (headers included), even below
  // the sender's segment size: smaller TCP segments are still the same stream. 0: no limit.
  void LimitPacket(size_t maxPacket) { maxPacket_ = maxPacket; }
  // Emits up to n packets (each at most cap bytes) and returns how many.
  int Next(uint8_t* const* bufs, size_t cap, size_t* sizes, int n);

 private:
  const uint8_t* pkt_ = nullptr;
  size_t len_ = 0;
  bool pending_ = false;
  bool segment_ = false;
  bool needsCsum_ = false;
  bool v6_ = false;
  size_t csumStart_ = 0, csumOffset_ = 0, hdrLen_ = 0, gsoSize_ = 0, off_ = 0;
  size_t maxPacket_ = 0;
  int idx_ = 0;
};

class GroMerger {
 public:
  // How many leading packets form one mergeable run (at least 1 when n > 0).
  int Plan(const uint8_t* const* pkts, const size_t* lens, int n);
  // The iovecs of the merged packet of the first m packets (m from Plan, m >= 2), starting with
  // the virtio-net header and the first packet's headers (kept in this object).
  void Build(const uint8_t* const* pkts, const size_t* lens, int m, std::vector<iovec>& iov);

 private:
  uint8_t hdr_[kVnetHdrLen + 60 + 60];
};

}  // namespace device

#pragma once
// The engine's inner side: a TUN device (or any stand-in that moves IP packets).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace device {

class Tun {
 public:
  virtual ~Tun() = default;
  virtual std::string Name() const = 0;
  virtual int MTU() const = 0;
  // Reads up to n packets, bufs[k] receiving packet k (at most cap bytes) and sizes[k] its
  // length. Waits at most timeoutMs for the first. Returns the count (0 when the wait ran out),
  // or an error once the device is gone or closed.
  virtual common::Result<int> Read(uint8_t* const* bufs, size_t cap, size_t* sizes, int n,
                                   int timeoutMs) = 0;
  // Writes one IP packet.
  virtual common::Status Write(const uint8_t* pkt, size_t len) = 0;
  // Writes several packets; a device with offloads may merge segments of one TCP flow.
  virtual common::Status WriteBatch(const uint8_t* const* pkts, const size_t* lens, int n) {
    for (int k = 0; k < n; k++) {
      if (auto st = Write(pkts[k], lens[k]); !st) return st;
    }
    return common::Ok();
  }
  virtual void Close() = 0;
};

// A Linux TUN device (IFF_TUN, no packet information) with the given name and MTU. The link is
// left down and without addresses: that is the caller's business. Where the kernel allows it the
// device uses TCP segmentation offload both ways (IFF_VNET_HDR): large TCP packets are read and
// split here, and received segments of one flow are written back merged.
// On Windows the device is a Wintun adapter: the driver library is loaded and the driver asked
// for its version, and the error names what is missing; the adapter itself is not available
// there yet.
common::Result<std::unique_ptr<Tun>> CreateTUN(const std::string& name, int mtu);

}  // namespace device

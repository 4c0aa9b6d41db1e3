#pragma once
// The engine's inner side: a TUN device (or any stand-in that moves IP packets).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
  // Large packets that the device splits itself (TCP segmentation offload) are cut into packets
  // of at most maxPacket bytes (0: the sender's segment size). Called by the reading thread.
  virtual void LimitSegments(size_t /*maxPacket*/) {}
  virtual void Close() = 0;
  // The system's index of the device's network interface, or 0 when the device does not know
  // it (the caller then looks the interface up by name).
  virtual uint32_t InterfaceIndex() const { return 0; }
  // Windows: the adapter's interface LUID; 0 elsewhere.
  virtual uint64_t InterfaceLUID() const { return 0; }
  // The MTU that the interface configuration gave the adapter, which MTU() reports from then on.
  // A Linux device set its MTU when it was made and keeps it.
  virtual void ForceMTU(int) {}
};

// What only a Wintun adapter uses; Linux takes the name and MTU alone.
struct TunOptions {
  std::string tunnelType = "WireGuard";
  // The adapter GUID in the Windows memory layout; none lets the driver choose.
  std::optional<std::array<uint8_t, 16>> requestedGUID;
  // Bytes of each packet ring: a power of two from 128 KiB to 64 MiB.
  uint32_t ringCapacity = 8u << 20;
};

// A Linux TUN device (IFF_TUN, no packet information) with the given name and MTU. The link is
// left down and without addresses: that is the caller's business. Where the kernel allows it the
// device uses TCP segmentation offload both ways (IFF_VNET_HDR): large TCP packets are read and
// split here, and received segments of one flow are written back merged.
// On Windows the device is a Wintun adapter of that name and the options' tunnel type and GUID,
// with a packet session on rings of the options' capacity; the driver library is loaded from
// beside the executable or the system folder, and an error names what is missing. Close ends
// the session and removes the adapter.
common::Result<std::unique_ptr<Tun>> CreateTUNWithOptions(const std::string& name, int mtu,
                                                          const TunOptions& options);
inline common::Result<std::unique_ptr<Tun>> CreateTUN(const std::string& name, int mtu) {
  return CreateTUNWithOptions(name, mtu, TunOptions{});
}

}  // namespace device

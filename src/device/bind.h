#pragma once
// The engine's outer side: one UDP socket per address family, with batched receive and send.

#include "platform/sockets.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/error.h"
#include "device/netaddr.h"

namespace device {

class Bind {
 public:
  static constexpr int kMaxSockets = 2;  // IPv4, IPv6

  Bind() = default;
  ~Bind();
  Bind(const Bind&) = delete;
  Bind& operator=(const Bind&) = delete;

  // Opens the sockets on `port` (0: any free port) and returns the port in use. An IPv6 socket
  // that cannot be opened is left out.
  common::Result<uint16_t> Open(uint16_t port);
  void Close();
  uint16_t Port() const { return port_; }

  // Binds the outer sockets of a family to an interface (SO_BINDTODEVICE), so that the tunnel's
  // own packets leave through the physical interface and not through the tunnel. An empty name
  // or index 0 removes the binding. Remembered and re-applied when the sockets are reopened.
  common::Status BindToInterface(int family, const std::string& ifname);
  common::Status BindToInterfaceIndex(int family, int ifindex);

  // Receiving: one datagram per slot.
  struct Slot {
    uint8_t* data = nullptr;
    size_t cap = 0;
    size_t len = 0;
    Endpoint from;
  };
  // Receives up to n datagrams on socket `sock` (0 = IPv4, 1 = IPv6), waiting at most timeoutMs.
  // Returns the count (0 on timeout) or an error when the socket is closed. Datagrams the kernel
  // hands up coalesced are split here, in order; those that do not fit in this call's slots
  // come first in the next call on the same socket (one reader per socket). Such a datagram is
  // not copied: the slot's `data` is pointed at it in the bind's own buffer, where the caller
  // may change it in place until its next Receive on the socket (or the next Open); callers
  // set `data` to their own buffers again before each call.
  common::Result<int> Receive(int sock, Slot* slots, int n, int timeoutMs);
  // How many coalesced receives (several datagrams in one) were split so far.
  uint64_t CoalescedReceives() const { return coalesced_.load(std::memory_order_relaxed); }
  bool HasSocket(int sock) const;

  // Sends one datagram; a batch with sendmmsg.
  common::Status Send(const Endpoint& to, const uint8_t* data, size_t len);
  struct Out {
    const uint8_t* data = nullptr;
    size_t len = 0;
    const Endpoint* to = nullptr;
  };
  common::Status SendBatch(const Out* outs, int n);
  // The largest datagram still offered to the kernel for segmentation (SIZE_MAX: no limit yet).
  size_t GsoMaxSegment() const { return gsoMaxSegment_.load(); }

 private:
  int FdFor(int family) const;
  common::Status ApplyInterface(int fd, int family);
  mutable std::shared_mutex mu_;
  int fds_[kMaxSockets] = {-1, -1};
  uint16_t port_ = 0;
  std::string ifname_[kMaxSockets];
  std::atomic<bool> gso_{true};  // UDP segmentation offload for runs of equal datagrams
  // Segments above this size are not offered for segmentation: the kernel refused a run of them
  // (larger than the path allows), and every refusal costs a failed call before the fallback.
  std::atomic<size_t> gsoMaxSegment_{SIZE_MAX};
  // Receive offload: per socket, the large buffers coalesced datagrams arrive in and the
  // segments not yet handed out (null where the socket receives one datagram at a time).
  struct Coalesced;
  std::shared_ptr<Coalesced> coalescedRx_[kMaxSockets];
  std::atomic<uint64_t> coalesced_{0};
};

}  // namespace device

/*
 * An in-memory Tun: the test feeds packets into an inbound queue with Inject, and the engine
 * drains them with Read. The engine's Write fills an outbound queue that the test drains with
 * Collect. Both queues share one mutex and one condition variable, so every change wakes all
 * waiters and each re-checks its own predicate. Close only sets a flag. After it, Read and Write
 * fail, but Collect does not look at the flag.
 */
#pragma once
// An in-memory stand-in for a TUN device: tests inject packets as if the system routed them into
// the tunnel and collect what the engine delivers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "device/tun.h"

namespace device::testing {

class MemTun : public Tun {
 public:
  explicit MemTun(std::string name = "mem0", int mtu = 1420) : name_(std::move(name)), mtu_(mtu) {}

  std::string Name() const override { return name_; }
  int MTU() const override { return mtu_; }

  // Waits up to timeoutMs for an injected packet or for Close, then moves up to n queued packets
  // into bufs in FIFO order. A timeout with nothing queued returns 0, not an error.
  common::Result<int> Read(uint8_t* const* bufs, size_t cap, size_t* sizes, int n,
                           int timeoutMs) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                 [&] { return closed_ || !in_.empty(); });
    // Close wins over queued data: once it has run, Read fails even if in_ still holds packets.
    if (closed_) return common::Fail("tun: closed");
    int got = 0;
    while (got < n && !in_.empty()) {
      std::string& p = in_.front();
      // A packet longer than cap is cut short without any error, and sizes reports the copied
      // length. For example, a 1500-byte packet with cap 1420 yields 1420 bytes.
      size_t len = p.size() < cap ? p.size() : cap;
      std::memcpy(bufs[got], p.data(), len);
      sizes[got++] = len;
      in_.pop_front();
    }
    return got;
  }

  common::Status Write(const uint8_t* pkt, size_t len) override {
    std::lock_guard lock(mu_);
    if (closed_) return common::Fail("tun: closed");
    out_.emplace_back(reinterpret_cast<const char*>(pkt), len);
    cv_.notify_all();
    return common::Ok();
  }

  void LimitSegments(size_t maxPacket) override { segmentLimit.store(maxPacket); }
  // Atomic and kept outside mu_, so the test can read the engine's last value without locking.
  std::atomic<size_t> segmentLimit{0};  // the engine's last LimitSegments

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Test side.
  void Inject(std::string pkt) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(pkt));
    cv_.notify_all();
  }
  // Returns the oldest written packet, or nullopt if none arrives within timeout. It ignores
  // closed_, so packets written before Close can still be collected.
  std::optional<std::string> Collect(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !out_.empty(); })) return std::nullopt;
    std::string p = std::move(out_.front());
    out_.pop_front();
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_, out_;
  bool closed_ = false;
  std::string name_;
  int mtu_;
};

// A minimal IPv4/UDP packet from src to dst (addresses as 4 bytes) with the given payload.
inline std::string Ipv4Packet(const uint8_t src[4], const uint8_t dst[4],
                              const std::string& payload) {
  // A 20-byte IPv4 header, an 8-byte UDP header, then the payload. The total length goes into
  // bytes 2-3 big-endian.
  std::string p(28 + payload.size(), '\0');
  auto* b = reinterpret_cast<uint8_t*>(p.data());
  b[0] = 0x45;
  b[2] = uint8_t(p.size() >> 8);
  b[3] = uint8_t(p.size());
  b[8] = 64;
  b[9] = 17;
  std::memcpy(b + 12, src, 4);
  std::memcpy(b + 16, dst, 4);
  uint32_t sum = 0;
  // The header checksum sums the ten big-endian 16-bit words while the checksum field is still
  // zero, folds the carries back in, and stores the complement. For example, a sum of 0x1A3B2
  // folds to 0xA3B2 + 1 = 0xA3B3.
  for (int i = 0; i < 20; i += 2) sum += (b[i] << 8) | b[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  b[10] = uint8_t(~sum >> 8);
  b[11] = uint8_t(~sum);
  b[20] = 0x30;
  b[21] = 0x39;
  b[22] = 0x30;
  b[23] = 0x39;
  // The UDP length covers the 8-byte header plus the payload. The UDP checksum bytes 26-27 are
  // left at zero.
  b[24] = uint8_t((8 + payload.size()) >> 8);
  b[25] = uint8_t(8 + payload.size());
  std::memcpy(b + 28, payload.data(), payload.size());
  return p;
}

}  // namespace device::testing

#pragma once
// The sliding anti-replay window over receive counters.

#include <array>
#include <cstdint>

namespace device {

class ReplayWindow {
 public:
  static constexpr uint64_t kWindowSize = 2048 - 64;  // counters accepted behind the newest
  static constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);

  void Reset();
  // Accepts a counter not seen before and not too old, and records it. Call only after the
  // packet authenticated.
  bool Accept(uint64_t counter);
  // The same test without recording (before spending time on decryption).
  bool Check(uint64_t counter) const;

 private:
  static constexpr uint64_t kBits = 2048;
  static constexpr uint64_t kWords = kBits / 64;
  std::array<uint64_t, kWords> bits_{};
  uint64_t last_ = 0;  // highest counter seen + 1 (0 = none yet)
};

}  // namespace device

#pragma once
// The datagram obfuscation layer: with a pre-shared key set, every datagram leaving the engine's
// UDP bind is wrapped as
//   salt(8, clear) | masked( padlen(2, LE) | datagram(N) | padding(P) )
// where the mask is BLAKE2s-256(key || salt) repeated over the masked bytes, and every received
// datagram is unwrapped before anything else looks at it. An all-zero key switches it off.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "common/error.h"

namespace device {

class Obfuscator {
 public:
  static constexpr size_t kHeaderLen = 10;  // salt + padding length
  static constexpr size_t kSaltLen = 8;
  // Wrapped datagrams are padded up to a target drawn from [kMinTarget, kMinTarget +
  // kTargetSpread).
  static constexpr size_t kMinTarget = 800;
  static constexpr size_t kTargetSpread = 701;
  // A datagram that already reaches the target gets a little padding below this.
  static constexpr size_t kSmallPadBound = 51;
  // How much longer than the datagram a wrapped one is when the datagram alone reaches the
  // target (the case of full-sized packets): the header and the largest small padding.
  static constexpr size_t kMaxGrowth = kHeaderLen + kSmallPadBound - 1;
  // Enough room after a datagram for any padding the wrap may add.
  static constexpr size_t kMaxPadding = kMinTarget + kTargetSpread;

  using Key = std::array<uint8_t, 32>;

  void SetKey(const Key& key);
  bool Enabled() const;
  // The key in lower-case hex, or empty when disabled.
  std::string KeyHex() const;

  // A snapshot of the key taken under the lock, used for a whole batch.
  struct State {
    bool enabled = false;
    Key key{};
  };
  State Snapshot() const;

  // Wraps the n-byte datagram that starts at buf + kHeaderLen; buf has room for cap bytes.
  // Returns the wrapped length (starting at buf). Fails only when cap is too small.
  static common::Result<size_t> WrapInPlace(const State& st, uint8_t* buf, size_t n, size_t cap);
  // The layer's plain form: a new buffer holding the wrapped datagram (or a copy when disabled).
  common::Result<std::string> Wrap(std::span<const uint8_t> datagram) const;

  // Unwraps the len-byte datagram in place. Returns the inner datagram (within buf), or nullopt
  // when it has to be dropped.
  static std::optional<std::span<uint8_t>> UnwrapInPlace(const State& st, uint8_t* buf, size_t len);

  // A uniformly drawn number below n (1..65535) from two random bytes.
  static uint16_t RandomBelow(uint16_t n);

 private:
  mutable std::shared_mutex mu_;
  State st_;
};

}  // namespace device

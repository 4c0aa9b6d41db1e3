#include "device/obfs.h"

#include <cstring>
#include <mutex>

#include "common/format.h"
#include "device/crypto.h"

namespace device {
namespace {

void ApplyMask(const Obfuscator::Key& key, const uint8_t* salt, uint8_t* p, size_t n) {
  crypto::Hash32 mask = crypto::Hash({key, std::span<const uint8_t>(salt, Obfuscator::kSaltLen)});
  // Whole 32-byte periods of the mask with a fixed-length inner loop, which the compiler turns
  // into vector XORs: the plain byte loop cost as much as the hash on full-sized datagrams.
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (size_t j = 0; j < 32; j++) p[i + j] ^= mask[j];
  }
  for (; i < n; i++) p[i] ^= mask[i & 31];
  crypto::Wipe(mask.data(), mask.size());
}

}  // namespace

void Obfuscator::SetKey(const Key& key) {
  std::unique_lock lock(mu_);
  st_.key = key;
  st_.enabled = !crypto::IsZero(key.data(), key.size());
}

bool Obfuscator::Enabled() const {
  std::shared_lock lock(mu_);
  return st_.enabled;
}

std::string Obfuscator::KeyHex() const {
  State st = Snapshot();
  if (!st.enabled) return "";
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : st.key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Obfuscator::State Obfuscator::Snapshot() const {
  std::shared_lock lock(mu_);
  return st_;
}

uint16_t Obfuscator::RandomBelow(uint16_t n) {
  if (n == 0) return 0;
  uint8_t b[2];
  crypto::RandomBytes(b, 2);
  return uint16_t((b[0] | (b[1] << 8)) % n);
}

common::Result<size_t> Obfuscator::WrapInPlace(const State& st, uint8_t* buf, size_t n,
                                               size_t cap) {
  if (!st.enabled) {
    // Disabled: the datagram goes out as it is, so move it to the front.
    std::memmove(buf, buf + kHeaderLen, n);
    return n;
  }
  size_t target = kMinTarget + RandomBelow(kTargetSpread);
  size_t pad = target > n + kHeaderLen ? target - (n + kHeaderLen) : RandomBelow(kSmallPadBound);
  size_t total = n + pad + kHeaderLen;
  if (total > cap) return common::Fail("obfuscation: buffer too small");
  crypto::RandomBytes(buf, kSaltLen);
  buf[8] = uint8_t(pad);
  buf[9] = uint8_t(pad >> 8);
  if (pad > 0) crypto::RandomBytes(buf + kHeaderLen + n, pad);
  ApplyMask(st.key, buf, buf + kSaltLen, total - kSaltLen);
  return total;
}

common::Result<std::string> Obfuscator::Wrap(std::span<const uint8_t> datagram) const {
  State st = Snapshot();
  std::string out(kHeaderLen + datagram.size() + kMaxPadding, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  if (!datagram.empty()) std::memcpy(p + kHeaderLen, datagram.data(), datagram.size());
  auto n = WrapInPlace(st, p, datagram.size(), out.size());
  if (!n) return common::Fail(n.error());
  out.resize(*n);
  return out;
}

std::optional<std::span<uint8_t>> Obfuscator::UnwrapInPlace(const State& st, uint8_t* buf,
                                                            size_t len) {
  if (!st.enabled) return std::span<uint8_t>(buf, len);
  if (len <= kHeaderLen) return std::nullopt;
  ApplyMask(st.key, buf, buf + kSaltLen, len - kSaltLen);
  size_t pad = size_t(buf[8]) | (size_t(buf[9]) << 8);
  if (len - kHeaderLen < pad) return std::nullopt;
  // The inner datagram is left where it is; callers take the span (no copy on the data path).
  return std::span<uint8_t>(buf + kHeaderLen, len - kHeaderLen - pad);
}

}  // namespace device

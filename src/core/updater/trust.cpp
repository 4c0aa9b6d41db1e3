// The signature check that stands for the code-signing check of the Windows design: a detached
// Ed25519 signature over the executable's bytes, in "<executable>.sig"; and the version an
// executable carries in its version slot, read from the file without running it.

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "core/updater/updater.h"
#include "core/version/version.h"
#include "platform/fileops.h"

#ifndef OSTREL_PUBLISHER_KEY_HEX
#error "OSTREL_PUBLISHER_KEY_HEX must be defined by the build"
#endif

namespace updater {

std::optional<PublicKey> ParsePublicKey(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  PublicKey k{};
  for (size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

PublicKey PublisherKey() {
  // The build checks the setting's form, so this always parses.
  static const PublicKey key = ParsePublicKey(OSTREL_PUBLISHER_KEY_HEX).value_or(PublicKey{});
  return key;
}

std::string signaturePath(const std::string& exePath) {
  return exePath + ".sig";
}

common::Status VerifyFileSignature(const std::string& exePath, const PublicKey& key) {
  if (sodium_init() < 0) return common::Fail("signature check unavailable: libsodium cannot start");
  const std::string sigPath = signaturePath(exePath);
  auto sig = common::ReadFile(sigPath);
  if (!sig) return common::Fail(common::Errorf("no signature for %s: %w", exePath, sig.error()));
  if (sig->size() != crypto_sign_BYTES)
    return common::Fail(common::Errorf("bad signature file %s: %d bytes instead of %d", sigPath,
                                       sig->size(), crypto_sign_BYTES));
  auto notSigned = [&] {
    return common::Fail(common::Errorf("%s is not signed by the publisher key", exePath));
  };
  // Pure Ed25519, checked as R == [S]B - [h]A with h = SHA-512(R || A || file): the file is
  // hashed as it is read, so an executable of any size costs one block of memory.
  const auto* R = reinterpret_cast<const unsigned char*>(sig->data());
  const unsigned char* S = R + 32;
  unsigned char wide[64] = {0}, reduced[32];
  std::memcpy(wide, S, 32);
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  if (sodium_memcmp(reduced, S, 32) != 0 || !crypto_core_ed25519_is_valid_point(R) ||
      !crypto_core_ed25519_is_valid_point(key.data()))
    return notSigned();

  auto file = platform::File::OpenRead(exePath);
  if (!file) return common::Fail(common::Errorf("read %s: %w", exePath, file.error()));
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, R, 32);
  crypto_hash_sha512_update(&st, key.data(), 32);
  std::vector<char> buf(65536);
  for (;;) {
    auto n = file->Read(buf.data(), buf.size());
    if (!n) return common::Fail(common::Errorf("read %s: %w", exePath, n.error()));
    if (*n == 0) break;
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(buf.data()), *n);
  }
  unsigned char digest[64], h[32], sB[32], hA[32], expect[32];
  crypto_hash_sha512_final(&st, digest);
  crypto_core_ed25519_scalar_reduce(h, digest);
  if (crypto_scalarmult_ed25519_base_noclamp(sB, S) != 0 ||
      crypto_scalarmult_ed25519_noclamp(hA, h, key.data()) != 0 ||
      crypto_core_ed25519_sub(expect, sB, hA) != 0 || sodium_memcmp(expect, R, 32) != 0)
    return notSigned();
  return common::Ok();
}

common::Result<std::string> ExecutableVersion(const std::string& exePath) {
  // Put together at run time, as in the version module: a literal would be a second slot.
  std::string marker(":TOLS-NOISREV-LERTSO");
  std::reverse(marker.begin(), marker.end());
  auto file = platform::File::OpenRead(exePath);
  if (!file) return common::Fail(common::Errorf("read %s: %w", exePath, file.error()));
  std::string window;
  std::vector<char> buf(65536);
  size_t at = std::string::npos;
  bool end = false;
  while (!end) {
    auto n = file->Read(buf.data(), buf.size());
    if (!n) return common::Fail(common::Errorf("read %s: %w", exePath, n.error()));
    end = *n == 0;
    window.append(buf.data(), *n);
    if (at == std::string::npos) {
      at = window.find(marker);
      if (at == std::string::npos) {
        // Keep what could be the start of a marker cut by the block's end.
        if (window.size() >= marker.size()) window.erase(0, window.size() - (marker.size() - 1));
        continue;
      }
    }
    if (window.size() >= at + version::kVersionSlotSize || end) break;
  }
  if (at == std::string::npos)
    return common::Fail(common::Errorf("%s carries no version", exePath));
  std::string text = window.substr(at + marker.size(), version::kVersionSlotSize - marker.size());
  // The slot ends at its first NUL (or any other control character).
  auto stop = std::find_if(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  text.erase(stop, text.end());
  return text;
}

}  // namespace updater

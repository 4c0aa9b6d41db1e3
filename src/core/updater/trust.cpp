// The signature check that stands for the code-signing check of the Windows design: a detached
// Ed25519 signature over the executable's bytes, in "<executable>.sig".

#include <sodium.h>

#include "common/files.h"
#include "common/format.h"
#include "core/updater/updater.h"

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
  auto data = common::ReadFile(exePath);
  if (!data) return common::Fail(common::Errorf("read %s: %w", exePath, data.error()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(data->data()),
                                  data->size(), key.data()) != 0)
    return common::Fail(common::Errorf("%s is not signed by the publisher key", exePath));
  return common::Ok();
}

}  // namespace updater

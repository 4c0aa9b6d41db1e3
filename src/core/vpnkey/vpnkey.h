#pragma once
// The "vpn://" key a customer can paste to sign in: URL-safe base64 without padding of a
// four-byte big-endian length word followed by a zlib stream of a JSON object (or, with a zero
// word, the JSON itself).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/models/json.h"

namespace vpnkey {

struct DecodedKey {
  std::string APIEndpoint;  // replaces the configured API address when not empty
  std::string APIKey;       // the public request id; required
  int64_t ConfigVersion = 0;
  std::string Description;
  std::string Protocol;
};
OSTREL_RECORD(DecodedKey, OSTREL_FIELD(APIEndpoint, "api_endpoint"),
              OSTREL_FIELD(APIKey, "api_key"), OSTREL_FIELD(ConfigVersion, "config_version"),
              OSTREL_FIELD(Description, "description"), OSTREL_FIELD(Protocol, "protocol"))

// Largest content a key may inflate to. Real keys hold a few hundred bytes; the cap keeps a
// crafted stream from exhausting memory.
inline constexpr size_t kMaxContent = 1 << 20;

common::Result<DecodedKey> Decode(std::string_view key);

namespace internal {

// URL-safe base64 without padding; "\r" and "\n" are skipped. Errors read
// "illegal base64 data at input byte N" with N the offset in text.
common::Result<std::string> decodeBase64URL(std::string_view text);

// The content of a decoded payload (length word, then zlib stream or stored content).
common::Result<std::string> unpack(std::string_view payload);

}  // namespace internal

}  // namespace vpnkey

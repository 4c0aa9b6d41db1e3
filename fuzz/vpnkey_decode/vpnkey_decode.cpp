// Feeds arbitrary key texts to vpnkey::Decode. An input whose first byte is odd is taken as a
// decoded payload instead and wrapped into a key first, so that the run reaches the zlib and
// JSON steps without having to find valid base64 by mutation.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/vpnkey/vpnkey.h"

namespace {

std::string base64URL(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}

bool startsWithAny(const std::string& t) {
  static const char* prefixes[] = {
      "empty key", "base64 decode: ", "decompress: ", "json parse: ", "api_key is missing in key"};
  for (const char* p : prefixes)
    if (t.rfind(p, 0) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string key;
  if (!in.empty() && (data[0] & 1)) {
    std::string payload(in.substr(1));
    key = "vpn://" + base64URL(payload);
    // A payload always decodes back to itself.
    auto back = vpnkey::internal::decodeBase64URL(key.substr(6));
    if (!back || *back != payload) std::abort();
  } else {
    key.assign(in);
  }
  auto r = vpnkey::Decode(key);
  if (r) {
    if (r->APIKey.empty()) std::abort();
  } else if (!startsWithAny(r.error().Text())) {
    std::abort();
  }
  return 0;
}

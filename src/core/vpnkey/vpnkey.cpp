#include "core/vpnkey/vpnkey.h"

#include <zlib.h>

#include <array>

#include "common/format.h"

namespace vpnkey {

namespace internal {

namespace {

// Every byte outside the URL-safe alphabet keeps -1, which decodeBase64URL reports as illegal, so
// '+', '/' and '=' padding are refused.
constexpr std::array<int8_t, 256> makeDecodeMap() {
  std::array<int8_t, 256> m{};
  for (auto& v : m) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return m;
}
constexpr auto kDecodeMap = makeDecodeMap();

common::Error corrupt(size_t offset) {
  return common::Error(common::Sprintf("illegal base64 data at input byte %d", offset));
}

// Length in bytes of the Unicode white space character that starts (atEnd: ends) s, or 0.
size_t spaceAt(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(atEnd ? s.back() : s.front());
  // ASCII white space: the space and tab through carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The multi-byte white space of Unicode: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  static constexpr std::string_view kSpaces[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto sp : kSpaces) {
    if (atEnd ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, true)) s.remove_suffix(n);
  return s;
}

// What the zlib reader accepts as a stream header: deflate, a window of at most 32 KiB, a valid
// check value and no preset dictionary (none is ever supplied).
bool validZlibHeader(std::string_view s) {
  if (s.size() < 2) return false;
  unsigned b0 = static_cast<unsigned char>(s[0]), b1 = static_cast<unsigned char>(s[1]);
  // The low nibble 8 is the deflate method; the high nibble is the window exponent minus 8, so 7
  // means 32 KiB.
  if ((b0 & 0x0f) != 8 || (b0 >> 4) > 7) return false;
  // The two bytes as a big-endian number must be a multiple of 31: 0x78 0x9c gives 30876 = 31 ×
  // 996.
  if (((b0 << 8) | b1) % 31 != 0) return false;
  // Bit 0x20 asks for a preset dictionary.
  return (b1 & 0x20) == 0;
}

common::Result<std::string> inflateAll(std::string_view in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return common::Fail("zlib: cannot initialise inflater");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof chunk - zs.avail_out;
    // Checked before appending, so out never grows past kMaxContent; content of exactly the limit
    // still passes.
    if (out.size() + got > kMaxContent) {
      inflateEnd(&zs);
      return common::Fail(
          common::Sprintf("inflated content exceeds the limit of %d bytes", kMaxContent));
    }
    out.append(chunk, got);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR means inflate could make no progress; Z_OK with all input used and a partly
    // filled chunk means the input ran out before the stream's end.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && got < sizeof chunk)) {
      // The input ended before the stream did.
      inflateEnd(&zs);
      return common::Fail("unexpected EOF");
    }
    if (rc != Z_OK) {
      std::string msg = zs.msg ? zs.msg : "";
      inflateEnd(&zs);
      // zlib's message for a failed trailer check is reported as a checksum error.
      if (msg == "incorrect data check") return common::Fail("zlib: invalid checksum");
      return common::Fail("flate: corrupt input: " + (msg.empty() ? std::string("error") : msg));
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

common::Result<std::string> decodeBase64URL(std::string_view text) {
  std::string out;
  // Four characters give three bytes; the extra 3 covers a trailing partial group.
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') continue;
    int8_t v = kDecodeMap[c];
    if (v < 0) return common::Fail(corrupt(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      have = 0;
    }
  }
  switch (have) {
    case 1:
      // One sextet cannot make a byte; reported at the last byte, as the standard decoder does.
      return common::Fail(corrupt(text.size() - 1));
    // Two sextets hold 12 bits, so the top 8 form one byte: "QQ" gives acc = 16 << 6 | 16 = 1040,
    // and 1040 >> 4 = 65, the byte 'A'. Three sextets give two bytes from 18 bits.
    case 2:
      out += static_cast<char>(acc >> 4);
      break;
    case 3:
      out += static_cast<char>(acc >> 10);
      out += static_cast<char>(acc >> 2);
      break;
  }
  return out;
}

common::Result<std::string> unpack(std::string_view payload) {
  // Too short to hold the length word, so the bytes are taken as content as they are.
  if (payload.size() < 4) return std::string(payload);
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) word = word << 8 | static_cast<unsigned char>(payload[i]);
  std::string_view rest = payload.substr(4);
  if (word == 0) return std::string(rest);
  // The stated length is not trusted, not even for reserving memory.
  if (!validZlibHeader(rest)) return std::string(payload);
  return inflateAll(rest);
}

}  // namespace internal

common::Result<DecodedKey> Decode(std::string_view key) {
  std::string_view text = internal::trimSpace(key);
  // Trimming happens first, so white space after the prefix is not removed.
  if (text.starts_with("vpn://")) text.remove_prefix(6);
  if (text.empty()) return common::Fail("empty key");

  auto payload = internal::decodeBase64URL(text);
  if (!payload) return common::Fail(common::Errorf("base64 decode: %w", payload.error()));
  auto content = internal::unpack(*payload);
  if (!content) return common::Fail(common::Errorf("decompress: %w", content.error()));
  auto decoded = models::Unmarshal<DecodedKey>(*content);
  if (!decoded) return common::Fail(common::Errorf("json parse: %w", decoded.error()));
  if (decoded->APIKey.empty()) return common::Fail("api_key is missing in key");
  return decoded;
}

}  // namespace vpnkey

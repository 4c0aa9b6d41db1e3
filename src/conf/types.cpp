/*
 * Implements the address, prefix, endpoint and key value types used by the configuration, plus the
 * Base64 codec used for keys. IPAddr holds up to 16 bytes with a length of 4 or 16. Parse stores
 * every address as 16 bytes, IPv4 in mapped form, and To4 and To16 convert between the two
 * layouts, while String prints mapped addresses as dotted quads. IPCidr derives masks from its
 * prefix, and Key converts to hex, to Base64 and to its Curve25519 public key.
 */
#include <sodium.h>
#include "platform/sockets.h"

#include <cstring>

#include "conf/config.h"
#include "conf/internal.h"

namespace conf {

IPAddr IPAddr::From4(const uint8_t b[4]) {
  IPAddr a;
  std::memcpy(a.b_.data(), b, 4);
  a.len_ = 4;
  return a;
}

IPAddr IPAddr::From16(const uint8_t b[16]) {
  IPAddr a;
  std::memcpy(a.b_.data(), b, 16);
  a.len_ = 16;
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view s) {
  // Input longer than 64 bytes is refused before copying; the copy supplies the terminator
  // inet_pton needs. Text without ':' is tried as IPv4 only.
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string z(s);
  uint8_t buf[16];
  if (z.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, z.c_str(), buf) != 1) return std::nullopt;
    return IPAddr::From4(buf).To16();
  }
  if (inet_pton(AF_INET6, z.c_str(), buf) != 1) return std::nullopt;
  return IPAddr::From16(buf);
}

// Compares the first 12 bytes with the ::ffff:0:0/96 prefix that marks an IPv4-mapped IPv6
// address.
static bool isMapped(const uint8_t* b) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, prefix, 12) == 0;
}

std::optional<IPAddr> IPAddr::To4() const {
  if (len_ == 4) return *this;
  // A 16-byte address converts only when it is mapped; a plain IPv6 address gives nullopt.
  if (len_ == 16 && isMapped(b_.data())) return IPAddr::From4(b_.data() + 12);
  return std::nullopt;
}

IPAddr IPAddr::To16() const {
  if (len_ != 4) return *this;
  uint8_t b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::memcpy(b + 12, b_.data(), 4);
  return IPAddr::From16(b);
}

std::string IPAddr::String() const {
  if (len_ == 0) return "<nil>";
  if (auto v4 = To4()) {
    const uint8_t* p = v4->b_.data();
    return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
           std::to_string(p[3]);
  }
  if (len_ != 16) return "?";
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  // The longest run of at least two zero groups becomes "::" (the first such run on a tie).
  int bestStart = -1, bestLen = 0;
  // Example: the groups 2001:db8:0:0:1:0:0:1 hold two zero runs of length 2. The first run is
  // kept, which prints 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // No colon is added right after "::", because that text already ends in one.
    if (i > 0 && i != bestStart + bestLen) out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[i] >> shift) & 0xf;
      // Leading zeros of a group are dropped, but the last digit always prints, so a zero group
      // appears as "0".
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
  }
  return out;
}

bool IPAddr::operator==(const IPAddr& o) const {
  // Length is part of equality, so a 4-byte address never equals its 16-byte mapped form.
  return len_ == o.len_ && std::memcmp(b_.data(), o.b_.data(), len_) == 0;
}

std::string IPCidr::String() const {
  return IP.String() + "/" + std::to_string(Cidr);
}

uint8_t IPCidr::Bits() const {
  return IP.Is4() ? 32 : 128;
}

// Sets the top Cidr bits, so /20 of an IPv4 address gives ff ff f0 00. A prefix wider than the
// family leaves the mask empty.
conf::IPNet IPCidr::IPNet() const {
  conf::IPNet n;
  n.IP = IP;
  int bits = Bits();
  if (Cidr > bits) return n;
  n.Mask.assign(bits / 8, 0);
  for (int i = 0; i < Cidr; ++i) n.Mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return n;
}

void IPCidr::MaskSelf() {
  conf::IPNet n = IPNet();
  if (n.Mask.empty()) return;
  // The mask is as wide as the address family; a 16-byte IPv4-mapped address keeps its prefix.
  size_t off = IP.Len() - n.Mask.size();
  for (size_t i = 0; i < n.Mask.size(); ++i) IP.Data()[off + i] &= n.Mask[i];
}

std::string Endpoint::String() const {
  size_t colon = Host.find(':');
  // A colon after the first character is taken to mean IPv6, and the host is bracketed. For
  // example, host fe80::1%2 with port 51820 prints [fe80::1%2]:51820.
  if (colon != std::string::npos && colon > 0) return "[" + Host + "]:" + std::to_string(Port);
  return Host + ":" + std::to_string(Port);
}

bool Key::IsZero() const {
  uint8_t acc = 0;
  // ORs every byte rather than returning at the first non-zero one.
  for (uint8_t b : Bytes) acc |= b;
  return acc == 0;
}

std::string Key::HexString() const {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : Bytes) {
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

std::string Key::String() const {
  return internal::Base64Encode(Bytes.data(), Bytes.size());
}

Key Key::Public() const {
  Key pub;
  // libsodium clamps the scalar itself, as Curve25519 key derivation requires.
  if (crypto_scalarmult_curve25519_base(pub.Bytes.data(), Bytes.data()) != 0) pub = Key{};
  return pub;
}

std::string ParseError::Text() const {
  return why + ": " + common::Quote(offender);
}

void FormatValue(std::string& out, const IPAddr& v, const common::FmtSpec& opts) {
  common::FormatValue(out, v.String(), opts);
}
void FormatValue(std::string& out, const IPCidr& v, const common::FmtSpec& opts) {
  common::FormatValue(out, v.String(), opts);
}
void FormatValue(std::string& out, const Endpoint& v, const common::FmtSpec& opts) {
  common::FormatValue(out, v.String(), opts);
}

namespace internal {

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const uint8_t* p, size_t n) {
  std::string out;
  size_t i = 0;
  // Each 3 input bytes become 4 characters. One leftover byte becomes 2 characters plus "==", and
  // two leftover bytes become 3 characters plus "=". A 32-byte key therefore encodes to 44
  // characters ending in one '='.
  for (; i + 3 <= n; i += 3) {
    uint32_t v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = p[i] << 16;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = p[i] << 16 | p[i + 1] << 8;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// Returns -1 for any byte outside the alphabet, including '=' and line breaks, which the decoder
// handles itself.
static int b64val(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

static common::Error corrupt(size_t at) {
  return common::Error("illegal base64 data at input byte " + std::to_string(at));
}

// Standard Base64 with padding. Line breaks are skipped; any other stray byte, bad padding or a
// truncated quantum fails with the offset of the offending byte.
common::Result<std::vector<uint8_t>> Base64Decode(std::string_view s) {
  std::vector<uint8_t> out;
  size_t si = 0;
  const size_t n = s.size();
  auto skipNewlines = [&] {
    while (si < n && (s[si] == '\n' || s[si] == '\r')) ++si;
  };
  // Each pass reads one 4-character quantum, and line breaks do not count toward j. End of input
  // exactly at a quantum boundary returns what has been decoded, so an empty string gives no
  // bytes.
  for (;;) {
    int q[4] = {0, 0, 0, 0};
    int got = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return out;
        // The reported offset is si minus the characters already read in this quantum.
        return common::Fail(corrupt(si - j));
      }
      unsigned char c = static_cast<unsigned char>(s[si++]);
      int v = b64val(c);
      if (v >= 0) {
        q[j] = v;
        continue;
      }
      if (c == '\n' || c == '\r') {
        --j;
        continue;
      }
      if (c != '=') return common::Fail(corrupt(si - 1));
      // '=' may appear only as the third or fourth character. At the third, a second '=' must
      // follow, and after padding only line breaks may remain.
      if (j < 2) return common::Fail(corrupt(si - 1));
      if (j == 2) {
        skipNewlines();
        if (si == n) return common::Fail(corrupt(n));
        if (s[si] != '=') return common::Fail(corrupt(si - 1));
        ++si;
      }
      skipNewlines();
      if (si < n) return common::Fail(corrupt(si));
      got = j;
      end = true;
      break;
    }
    uint32_t v = static_cast<uint32_t>(q[0]) << 18 | static_cast<uint32_t>(q[1]) << 12 |
                 static_cast<uint32_t>(q[2]) << 6 | static_cast<uint32_t>(q[3]);
    out.push_back(static_cast<uint8_t>(v >> 16));
    // got counts the data characters: 2 give one byte, 3 give two, and 4 give three. A padded
    // 44-character key ends with got 3, giving 30 + 2 = 32 bytes.
    if (got >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
    if (got >= 4) out.push_back(static_cast<uint8_t>(v));
    if (end) return out;
  }
}

}  // namespace internal

}  // namespace conf

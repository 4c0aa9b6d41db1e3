// Text helpers with the exact behaviour the configuration format relies on: number parsing
// with its error texts, Unicode white-space trimming and lower-casing, and re-decoding.

#include <utf8proc.h>

#include <limits>

#include "common/format.h"
#include "conf/internal.h"

namespace conf::internal {

namespace {

// Builds the error text in the form described in internal.h, with the input quoted.
common::Error numError(const char* fn, std::string_view s, const char* what) {
  return common::Error(std::string("strconv.") + fn + ": parsing " + common::Quote(s) + ": " +
                       what);
}

// Decodes one rune at s[i]; invalid bytes give U+FFFD with length 1.
size_t decodeRune(std::string_view s, size_t i, int32_t* cp) {
  // utf8proc_iterate returns a non-positive count on a malformed or truncated sequence, which
  // becomes a one-byte U+FFFD so callers always advance.
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), cp);
  if (n <= 0) {
    *cp = 0xFFFD;
    return 1;
  }
  return static_cast<size_t>(n);
}

// True for the code points listed here and for U+2000 through U+200A; U+200B and other format
// characters are not treated as white space.
bool isSpace(int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void appendRune(std::string& out, int32_t cp) {
  uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  // A code point utf8proc refuses to encode is written as U+FFFD instead, so nothing is silently
  // dropped.
  if (n <= 0) n = utf8proc_encode_char(0xFFFD, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

common::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return common::Fail(numError("Atoi", s, "invalid syntax"));
  uint64_t n = 0;
  bool overflow = false;
  // Negative numbers may reach 2^63 so that the minimum int64 parses. The test n > (limit - d) /
  // 10 keeps n*10+d within limit. With limit 2^63-1 and n = 922337203685477580, digit 8 overflows
  // because (limit-8)/10 = 922337203685477579.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return common::Fail(numError("Atoi", s, "invalid syntax"));
    // After an overflow the remaining characters are still checked, so a bad character anywhere
    // reports invalid syntax rather than out of range.
    if (overflow) continue;
    unsigned d = static_cast<unsigned>(ch - '0');
    if (n > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    n = n * 10 + d;
  }
  if (overflow) return common::Fail(numError("Atoi", s, "value out of range"));
  if (neg) return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -int64_t(n);
  return static_cast<int64_t>(n);
}

// No sign is accepted. For bits 16 the maximum is 65535, and "65536" overflows at its last digit
// because 6553 exceeds (65535-6)/10 = 6552.
common::Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return common::Fail(numError("ParseUint", s, "invalid syntax"));
  const uint64_t maxVal = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return common::Fail(numError("ParseUint", s, "invalid syntax"));
    unsigned d = static_cast<unsigned>(ch - '0');
    if (n > (maxVal - d) / 10) return common::Fail(numError("ParseUint", s, "value out of range"));
    n = n * 10 + d;
  }
  return n;
}

// Invalid bytes decode as U+FFFD, which is not white space, so they stop the trim.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    int32_t cp;
    size_t n = decodeRune(s, start, &cp);
    if (!isSpace(cp)) break;
    start += n;
  }
  // Walk forward to find where the trailing white space begins.
  size_t end = start, i = start;
  while (i < s.size()) {
    int32_t cp;
    size_t n = decodeRune(s, i, &cp);
    i += n;
    // end marks the byte after the last non-space rune, so any trailing spaces fall outside it;
    // scanning forward avoids decoding UTF-8 backwards.
    if (!isSpace(cp)) end = i;
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII is lowered directly; other runes go through utf8proc's simple case mapping.
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    int32_t cp;
    i += decodeRune(s, i, &cp);
    appendRune(out, utf8proc_tolower(cp));
  }
  return out;
}

std::string DecodeUTF8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int32_t cp;
    size_t n = decodeRune(s, i, &cp);
    // Valid sequences are copied byte for byte, and only a malformed byte becomes U+FFFD. A
    // genuine U+FFFD in the input, three bytes long, is therefore copied as is.
    if (cp == 0xFFFD && n == 1)
      appendRune(out, 0xFFFD);
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string DecodeUTF16(std::string_view s, ByteOrder order, bool honourBOM) {
  size_t i = 0;
  // FE FF forces big-endian and FF FE forces little-endian, and either mark is skipped. Without
  // honourBOM those bytes are decoded as an ordinary unit.
  if (honourBOM && s.size() >= 2) {
    unsigned char a = static_cast<unsigned char>(s[0]), b = static_cast<unsigned char>(s[1]);
    if (a == 0xFE && b == 0xFF) {
      order = ByteOrder::kBig;
      i = 2;
    } else if (a == 0xFF && b == 0xFE) {
      order = ByteOrder::kLittle;
      i = 2;
    }
  }
  auto unit = [&](size_t at) -> uint32_t {
    uint32_t a = static_cast<unsigned char>(s[at]), b = static_cast<unsigned char>(s[at + 1]);
    return order == ByteOrder::kBig ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  out.reserve(s.size());
  while (i + 1 < s.size()) {
    uint32_t u = unit(i);
    i += 2;
    // A high surrogate followed by a low one combines into one code point. For example, D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < s.size()) {
      uint32_t lo = unit(i);
      if (lo >= 0xDC00 && lo < 0xE000) {
        i += 2;
        appendRune(out, static_cast<int32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;  // unpaired surrogate
    appendRune(out, static_cast<int32_t>(u));
  }
  if (i < s.size()) appendRune(out, 0xFFFD);  // odd trailing byte
  return out;
}

}  // namespace conf::internal

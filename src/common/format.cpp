/*
 * Implements the Go-style formatter. vformat walks the format string, reads flags, width and
 * precision into a FmtSpec, and calls the next Arg's type-erased function. That function
 * dispatches to a FormatValue overload, which builds the body text and passes it to pad for width
 * handling. Quote escapes text with DecodeRune's UTF-8 decoding, and goFloat produces Go's float
 * text. RedactURL and RedactURLIn strip user information and queries from URLs. When vformat is
 * given a `wrapped` pointer, it reports the first Error argument used with %w through it.
 */
#include "common/format.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace common {

size_t DecodeRune(std::string_view s, size_t i, int32_t* cp) {
  // Both the end of s and invalid bytes give 0, so callers cannot tell them apart by the result
  // alone.
  if (i >= s.size()) return 0;
  utf8proc_int32_t c = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  // utf8proc_iterate reports invalid input with a negative code; *cp is left untouched then.
  if (n <= 0) return 0;
  *cp = c;
  return static_cast<size_t>(n);
}

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t tail = url.find_first_of("?#", authority);
  std::string_view kept = url.substr(0, tail);
  std::string out;
  size_t pathAt = kept.find('/', authority);
  std::string_view host = kept.substr(
      authority, pathAt == std::string_view::npos ? std::string_view::npos : pathAt - authority);
  // rfind makes the last '@' count, so a password holding '@' is still dropped whole.
  if (auto at = host.rfind('@'); at != std::string_view::npos) {
    out.append(kept.substr(0, authority));
    out.append(host.substr(at + 1));
    if (pathAt != std::string_view::npos) out.append(kept.substr(pathAt));
  } else {
    out.append(kept);
  }
  // Any query or fragment, even a bare "?", becomes "?redacted".
  if (tail != std::string_view::npos) out += "?redacted";
  return out;
}

std::string RedactURLIn(std::string_view text, std::string_view url) {
  std::string out(text);
  if (url.empty()) return out;
  std::string safe = RedactURL(url);
  for (size_t p = out.find(url); p != std::string::npos; p = out.find(url, p + safe.size()))
    out.replace(p, url.size(), safe);
  return out;
}

namespace {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(int32_t cp) {
  // The space is the only separator taken as printable; other separators, controls and unassigned
  // code points fall to default.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void pad(std::string& out, std::string_view body, const FmtSpec& opts) {
  // Width counts bytes, not characters, so multi-byte UTF-8 text gets less padding.
  int fill = opts.width - static_cast<int>(body.size());
  if (fill <= 0) {
    out += body;
    return;
  }
  // "-" wins over "0". Zeros go after a sign: "-5" at width 5 becomes "-0005".
  if (opts.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (opts.zero) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Lower-case digits; FormatUnsigned upper-cases its result itself for %X.
const char kHex[] = "0123456789abcdef";

// Go's %v/%g float text with the shortest digits that read back exactly.
std::string goFloat(double v, char verb, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  if (verb == 'f' || verb == 'F') {
    std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 6 : prec, v);
    return buf;
  }
  if (verb == 'e' || verb == 'E') {
    std::snprintf(buf, sizeof buf, "%.*e", prec < 0 ? 6 : prec, v);
    return buf;
  }
  // An explicit precision uses C's %g, with 0 taken as 1.
  if (prec >= 0) {
    std::snprintf(buf, sizeof buf, "%.*g", prec == 0 ? 1 : prec, v);
    return buf;
  }
  // Without a precision, to_chars gives the shortest digits that read back exactly; 0.1 gives
  // "1e-01", so digits "1" and exp -1.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d.ddde±XX
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string mant = sci.substr(0, e);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string res = neg ? "-" : "";
  // Go decides on the exponent form with precision 6 when the shortest form is asked for.
  if (exp < -4 || exp >= 6) {
    // 1234567.0 gives "1.234567e+06"; the exponent always has at least two digits.
    res += digits.substr(0, 1);
    if (digits.size() > 1) res += "." + digits.substr(1);
    res += 'e';
    res += exp < 0 ? '-' : '+';
    int ae = std::abs(exp);
    if (ae < 10) res += '0';
    res += std::to_string(ae);
    return res;
  }
  if (exp < 0) {
    // 0.001 has exp -3, giving "0." plus two zeros plus "1".
    res += "0.";
    res.append(static_cast<size_t>(-exp - 1), '0');
    res += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // 100.0 has digits "1" and exp 2, so two zeros are appended to give "100".
    res += digits;
    res.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // 12.5 has digits "125" and exp 1, giving "12" then ".5".
    res += digits.substr(0, static_cast<size_t>(exp) + 1);
    res += '.';
    res += digits.substr(static_cast<size_t>(exp) + 1);
  }
  return res;
}

}  // namespace

// ASCII bytes are escaped one at a time. Other bytes are decoded as UTF-8, and a byte that does
// not start a valid sequence is written as \x.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        default:
          // Other controls and DEL become \xNN, such as "\x1b" for escape.
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    int32_t cp = 0;
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (isPrint(cp)) {
      out.append(s.substr(i, n));
    } else if (cp < 0x10000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
    i += n;
  }
  out += '"';
  return out;
}

void FormatValue(std::string& out, std::string_view v, const FmtSpec& opts) {
  if (opts.verb == 'q') {
    pad(out, Quote(v), opts);
  } else if (opts.verb == 'x' || opts.verb == 'X') {
    std::string h;
    for (unsigned char c : v) {
      h += kHex[c >> 4];
      h += kHex[c & 15];
    }
    pad(out, h, opts);
  } else if (opts.precision >= 0 && static_cast<size_t>(opts.precision) < v.size()) {
    pad(out, v.substr(0, static_cast<size_t>(opts.precision)), opts);
  } else {
    pad(out, v, opts);
  }
}

void FormatValue(std::string& out, const std::string& v, const FmtSpec& opts) {
  FormatValue(out, std::string_view(v), opts);
}

void FormatValue(std::string& out, const char* v, const FmtSpec& opts) {
  FormatValue(out, std::string_view(v ? v : ""), opts);
}

void FormatValue(std::string& out, bool v, const FmtSpec& opts) {
  pad(out, v ? "true" : "false", opts);
}

void FormatValue(std::string& out, double v, const FmtSpec& opts) {
  // %v, %d and %s of a float all use the shortest %g form.
  char verb = opts.verb == 'v' || opts.verb == 'd' || opts.verb == 's' ? 'g' : opts.verb;
  std::string body = goFloat(v, verb, opts.precision);
  // A sign is added only when none is there; NaN becomes "+NaN".
  if (opts.plus && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(0, "+");
  pad(out, body, opts);
}

void FormatValue(std::string& out, const Error& v, const FmtSpec& opts) {
  FormatValue(out, std::string_view(v.Text()), opts);
}

void FormatSigned(std::string& out, long long v, const FmtSpec& opts) {
  if (v < 0) {
    // Negating in unsigned arithmetic also covers LLONG_MIN, whose magnitude does not fit a long
    // long.
    unsigned long long mag = 0ULL - static_cast<unsigned long long>(v);
    std::string tmp;
    FmtSpec s = opts;
    // The digits are built unpadded so that pad places zeros after the sign: -42 with %05d gives
    // "-0042".
    s.width = -1;
    FormatUnsigned(tmp, mag, s);
    pad(out, "-" + tmp, opts);
    return;
  }
  // %+v means field names, not a sign, so it adds no "+".
  if (opts.plus && opts.verb != 'v') {
    std::string tmp;
    FmtSpec s = opts;
    s.width = -1;
    FormatUnsigned(tmp, static_cast<unsigned long long>(v), s);
    pad(out, "+" + tmp, opts);
    return;
  }
  FormatUnsigned(out, static_cast<unsigned long long>(v), opts);
}

void FormatUnsigned(std::string& out, unsigned long long v, const FmtSpec& opts) {
  char buf[32];
  int base = (opts.verb == 'x' || opts.verb == 'X') ? 16 : 10;
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string body(buf, r.ptr);
  if (opts.verb == 'X')
    for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // %q of an integer quotes its decimal digits: 7 gives "\"7\"".
  if (opts.verb == 'q') body = Quote(body);
  pad(out, body, opts);
}

namespace internal {

std::string vformat(std::string_view fmt, const Arg* args, size_t n, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A trailing lone '%' writes "%!(NOVERB)" and ends the output.
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec opts;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '+')
        opts.plus = true;
      else if (f == '#')
        opts.sharp = true;
      else if (f == '-')
        opts.minus = true;
      else if (f == '0')
        opts.zero = true;
      else if (f == ' ')
        continue;
      else
        break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      // Width and precision are clamped at 4096, so long digit runs cannot overflow int.
      opts.width = (opts.width < 0 ? 0 : opts.width) * 10 + (fmt[i] - '0');
      if (opts.width > 4096) opts.width = 4096;
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A '.' without digits means precision 0.
      opts.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        opts.precision = opts.precision * 10 + (fmt[i] - '0');
        if (opts.precision > 4096) opts.precision = 4096;
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    opts.verb = fmt[i];
    // "%%" takes no argument, and any flags before it are dropped.
    if (opts.verb == '%') {
      out += '%';
      continue;
    }
    // A verb without an argument writes e.g. "%!d(MISSING)" and continues.
    if (argi >= n) {
      out += "%!";
      out += opts.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    if (opts.verb == 'w') {
      // Only the first Error argument used with %w is reported; %w on another type prints as %v
      // and wraps nothing.
      if (wrapped && a.err && !*wrapped) *wrapped = a.err;
      opts.verb = 'v';
    }
    a.fn(out, a.p, opts);
  }
  // Unused arguments are appended in default form, as "%!(EXTRA a, b)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      FmtSpec s;
      args[k].fn(out, args[k].p, s);
    }
    out += ')';
  }
  return out;
}

}  // namespace internal

}  // namespace common

#pragma once
// One formatter for the texts of the system, with Go's verbs:
//   %v value in its default form, %+v records with field names, %q quoted text with escapes,
//   %d integers, %s texts and errors, %t booleans, %x hex, %f/%g/%e floats, %w an error's text,
//   %% a percent sign. Width, "0" padding, "-" alignment and precision are honoured.
// Errorf builds an Error whose cause is the %w argument, so that wrapped service errors stay
// recognisable.
//
// Types of other modules take part by declaring, in their own namespace,
//   void FormatValue(std::string& out, const T& v, const common::FmtSpec& opts);

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace common {

struct FmtSpec {
  char verb = 'v';
  bool plus = false;   // %+v: field names
  bool sharp = false;  // %#v
  bool minus = false;  // left-align
  bool zero = false;   // pad with zeros
  int width = -1;
  int precision = -1;
};

// Go's strconv.Quote: double quotes, escapes for control and non-printable characters,
// \x for bytes that are not UTF-8.
std::string Quote(std::string_view s);

// The one UTF-8 decoder of the program: the code point of the sequence at s[i] and its length,
// or 0 when the bytes there are not valid UTF-8. Strict: overlong forms, surrogates (U+D800 to
// U+DFFF), code points above U+10FFFF, stray continuation bytes and sequences cut short by the
// end of s are all invalid. Callers take one byte as U+FFFD (or \x) and go on.
size_t DecodeRune(std::string_view s, size_t i, int32_t* cp);

// A URL as it may appear in a log: scheme, host, port and path; user information is dropped and
// a query or fragment becomes "?redacted", since either may carry a token.
std::string RedactURL(std::string_view url);
// An error text about `url` with every copy of the URL in it redacted the same way.
std::string RedactURLIn(std::string_view text, std::string_view url);

void FormatValue(std::string& out, std::string_view v, const FmtSpec& opts);
void FormatValue(std::string& out, const std::string& v, const FmtSpec& opts);
void FormatValue(std::string& out, const char* v, const FmtSpec& opts);
void FormatValue(std::string& out, bool v, const FmtSpec& opts);
void FormatValue(std::string& out, double v, const FmtSpec& opts);
void FormatValue(std::string& out, const Error& v, const FmtSpec& opts);
void FormatSigned(std::string& out, long long v, const FmtSpec& opts);
void FormatUnsigned(std::string& out, unsigned long long v, const FmtSpec& opts);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void FormatValue(std::string& out, T v,
                                                                             const FmtSpec& opts) {
  if constexpr (std::is_signed_v<T>)
    FormatSigned(out, static_cast<long long>(v), opts);
  else
    FormatUnsigned(out, static_cast<unsigned long long>(v), opts);
}

inline void FormatValue(std::string& out, float v, const FmtSpec& opts) {
  FormatValue(out, static_cast<double>(v), opts);
}

template <class T>
void FormatValue(std::string& out, const std::optional<T>& v, const FmtSpec& opts) {
  if (!v) {
    out += "<nil>";
    return;
  }
  FormatValue(out, *v, opts);
}

template <class T>
void FormatValue(std::string& out, const std::vector<T>& v, const FmtSpec& opts) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    FormatValue(out, v[i], opts);
  }
  out += ']';
}

template <class K, class V, class C, class A>
void FormatValue(std::string& out, const std::map<K, V, C, A>& m, const FmtSpec& opts) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    FormatValue(out, k, opts);
    out += ':';
    FormatValue(out, v, opts);
  }
  out += ']';
}

namespace internal {

struct Arg {
  const void* p;
  void (*fn)(std::string&, const void*, const FmtSpec&);
  const Error* err;  // set when the argument is an Error (for %w)
};

template <class T>
Arg makeArg(const T& v) {
  Arg a{&v,
        [](std::string& out, const void* p, const FmtSpec& s) {
          FormatValue(out, *static_cast<const T*>(p), s);
        },
        nullptr};
  if constexpr (std::is_same_v<T, Error>) a.err = &v;
  return a;
}

// Formats and reports the first %w argument (or nullptr).
std::string vformat(std::string_view fmt, const Arg* args, size_t n, const Error** wrapped);

}  // namespace internal

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  internal::Arg arr[sizeof...(Args) + 1] = {internal::makeArg(args)...};
  return internal::vformat(fmt, arr, sizeof...(Args), nullptr);
}

template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  internal::Arg arr[sizeof...(Args) + 1] = {internal::makeArg(args)...};
  const Error* wrapped = nullptr;
  std::string text = internal::vformat(fmt, arr, sizeof...(Args), &wrapped);
  if (wrapped) return Error::Wrap(std::move(text), *wrapped);
  return Error(std::move(text));
}

}  // namespace common

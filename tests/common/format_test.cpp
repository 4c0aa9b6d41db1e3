/*
 * Pins the exact text of the common formatting helpers: Sprintf verbs and its markers for missing,
 * extra or absent verbs, Errorf wrapping with %w, strict UTF-8 decoding with Quote, and redaction
 * of URLs in log lines.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "common/format.h"

using common::Errorf;
using common::Sprintf;

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "a", 42), "a=42"},
      {Sprintf("%v %v %v", true, -7, 2.5), "true -7 2.5"},
      {Sprintf("%q", "a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")"},
      {Sprintf("%q", "\xff\xfe ok"), R"("\xff\xfe ok")"},
      {Sprintf("%q", "Привет 🙂"), "\"Привет 🙂\""},
      {Sprintf("%q", "\u00a0\u200b\u2028"), R"("\u00a0\u200b\u2028")"},
      {Sprintf("%05d|%-4d|%4s|%x", 42, 7, "ab", 255), "00042|7   |  ab|ff"},
      {Sprintf("%.2f %v %v %v", 3.14159, 1e6, 123456.0, 0.0001), "3.14 1e+06 123456 0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintf("%v", std::vector<int>{1, 2}), "[1 2]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", std::optional<int>{}), "<nil>"},
      {Sprintf("%s", common::Error("boom")), "boom"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfWrapsTheCause) {
  struct Payload {
    int code;
  };
  common::Error inner = common::Error::WithPayload("inner", Payload{7});
  // %w keeps the inner error as its cause, so As<Payload> finds the payload two wraps down.
  common::Error outer = Errorf("ctx: %w", Errorf("mid: %w", inner));
  EXPECT_EQ(outer.Text(), "ctx: mid: inner");
  ASSERT_NE(outer.As<Payload>(), nullptr);
  EXPECT_EQ(outer.As<Payload>()->code, 7);
  // %v prints the text but does not wrap.
  EXPECT_EQ(Errorf("ctx: %v", inner).As<Payload>(), nullptr);
  // FromErrno text is the operation, the path, then the errno message.
  EXPECT_EQ(common::Error::FromErrno(ENOENT, "remove", "/x").Errno(), ENOENT);
  EXPECT_EQ(common::Error::FromErrno(ENOENT, "remove", "/x").Text(),
            "remove /x: no such file or directory");
}

// Every caller decodes UTF-8 through DecodeRune, and it is strict: an overlong "/" or an encoded
// surrogate never passes for a character (in a %q log line, a JSON text, a key comparison).
TEST(Format, DecodeRuneIsStrictAndQuoteShowsEachBadByte) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t cp;
    size_t len;
  } cases[] = {
      {"ASCII", "a", 'a', 1},
      {"two bytes", "\xD0\x9F", 0x41F, 2},
      {"three bytes", "\xE2\x80\xA8", 0x2028, 3},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"overlong slash", "\xC0\xAF", 0, 0},
      {"overlong three-byte slash", "\xE0\x80\xAF", 0, 0},
      {"overlong four-byte slash", "\xF0\x80\x80\xAF", 0, 0},
      {"high surrogate", "\xED\xA0\x80", 0, 0},
      {"low surrogate", "\xED\xBF\xBF", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"stray continuation", "\x80", 0, 0},
      {"cut short by the end", "\xE2\x82", 0, 0},
      {"cut short by ASCII", std::string("\xE2\x82") + "a", 0, 0},
      {"five-byte form", "\xF8\x88\x80\x80\x80", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t cp = -1;
    // On invalid input DecodeRune returns length 0 and leaves cp untouched, checked through the -1
    // it starts at.
    EXPECT_EQ(common::DecodeRune(c.bytes, 0, &cp), c.len);
    if (c.len == 0) {
      EXPECT_EQ(cp, -1) << "nothing is decoded";
      std::string want = "\"";
      // The expected Quote output escapes each byte of the bad sequence on its own and lets an
      // ASCII byte after it through as is.
      for (unsigned char b : c.bytes)
        want += b < 0x80 ? std::string(1, static_cast<char>(b)) : Sprintf("\\x%02x", b);
      EXPECT_EQ(common::Quote(c.bytes), want + "\"");
    } else {
      EXPECT_EQ(cp, c.cp);
      // An offset at the end of the string decodes nothing.
      EXPECT_EQ(common::DecodeRune(c.bytes, c.len, &cp), 0u) << "nothing past the end";
    }
  }
}

// URLs in log lines lose what may carry a token: user information, query and fragment.
TEST(Format, RedactURL) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://h.test/p/config.json", "https://h.test/p/config.json"},
      {"https://h.test:8443/p?token=abc", "https://h.test:8443/p?redacted"},
      {"https://me:pw@h.test/p#frag", "https://h.test/p?redacted"},
      {"http://me:p@w@h.test", "http://h.test"},
      {"https://h.test?x=1/2@y", "https://h.test?redacted"},
      {"h.test/p?k=v", "h.test/p?redacted"},
      {"", ""},
  };
  // User information is dropped up to the last @ before the path, and a query or fragment becomes
  // "?redacted"; an @ inside the query is not taken as user information, and text without a scheme
  // is handled the same way.
  for (const auto& c : cases) EXPECT_EQ(common::RedactURL(c.url), c.want) << c.url;
  // RedactURLIn rewrites the given URL where it appears inside a longer message.
  EXPECT_EQ(common::RedactURLIn("Get \"https://me:pw@h.test/x?k=1\": refused",
                                "https://me:pw@h.test/x?k=1"),
            "Get \"https://h.test/x?redacted\": refused");
}

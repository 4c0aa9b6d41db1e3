/*
 * Checks AwgSettings against hand-built datagrams and edited settings. Classify types a datagram
 * by its total length (a per-type prefix from s plus the fixed WireGuard size) and by a
 * little-endian header inside that type's h range, while DrawHeader picks headers from the range.
 * Validate's refusals, the text form of header ranges, and SpecialTemplate parsing and generation
 * are checked case by case, each error found by a substring of its text.
 */
#include "device/amnezia.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace device {
namespace {

// Filler bytes, then the header little-endian at offset prefix, with bodyLen bytes from the header
// on; Msg(15, 150, 148) is 163 bytes with the header in bytes 15 to 18.
std::vector<uint8_t> Msg(size_t prefix, uint32_t header, size_t bodyLen) {
  std::vector<uint8_t> d(prefix + bodyLen, 0xab);
  StoreLE32(d.data() + prefix, header);
  return d;
}

// Here an initiation must be exactly 15 + 148 = 163 bytes, a response 30 + 92 = 122 and a cookie 7
// + 64 = 71, while a transport needs at least 20 + 32 = 52.
TEST(AwgClassify, TypesBySizeAndHeaderWithPrefixes) {
  AwgSettings a;
  a.s[0] = 15;
  a.s[1] = 30;
  a.s[2] = 7;
  a.s[3] = 20;
  a.h[0] = {100, 199};
  a.h[1] = {200, 299};
  a.h[2] = {300, 300};
  a.h[3] = {1000, 5000};
  ASSERT_TRUE(a.Validate());
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    MsgType want;
  } cases[] = {
      {"initiation", Msg(15, 150, 148), MsgType::kInitiation},
      {"initiation edge of range", Msg(15, 199, 148), MsgType::kInitiation},
      {"initiation header outside range", Msg(15, 200, 148), MsgType::kNone},
      {"initiation without prefix", Msg(0, 150, 148), MsgType::kNone},
      {"response", Msg(30, 250, 92), MsgType::kResponse},
      {"cookie", Msg(7, 300, 64), MsgType::kCookie},
      {"cookie wrong header", Msg(7, 301, 64), MsgType::kNone},
      {"transport min", Msg(20, 1000, 32), MsgType::kTransport},
      {"transport large", Msg(20, 4999, 1400), MsgType::kTransport},
      // A transport datagram as long as an initiation is still transport.
      {"transport with initiation size", Msg(20, 3000, 143), MsgType::kTransport},
      {"transport too short", Msg(20, 1000, 31), MsgType::kNone},
      {"plain wireguard type 1", Msg(0, 1, 148), MsgType::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(a.Classify(c.d), c.want) << c.name;
}

TEST(AwgClassify, DefaultsArePlainWireGuard) {
  AwgSettings a;
  EXPECT_TRUE(a.IsDefault());
  EXPECT_EQ(a.Classify(Msg(0, 1, 148)), MsgType::kInitiation);
  EXPECT_EQ(a.Classify(Msg(0, 2, 92)), MsgType::kResponse);
  EXPECT_EQ(a.Classify(Msg(0, 3, 64)), MsgType::kCookie);
  EXPECT_EQ(a.Classify(Msg(0, 4, 32)), MsgType::kTransport);
  EXPECT_EQ(a.Classify(Msg(0, 4, 148)), MsgType::kTransport);
  EXPECT_EQ(a.Classify(Msg(0, 5, 148)), MsgType::kNone);
  // Relies on the first four MsgType values being initiation, response, cookie and transport,
  // whose default ranges are the single values 1 to 4.
  for (int t = 0; t < 4; t++) EXPECT_EQ(a.DrawHeader(MsgType(t)), uint32_t(t + 1));
}

TEST(AwgSettings, DrawnHeadersCoverTheRange) {
  AwgSettings a;
  a.h[3] = {10, 13};
  std::set<uint32_t> seen;
  // The chance that one of four values never appears in 400 draws is about 4 × 0.75^400, too small
  // to fail by chance.
  for (int i = 0; i < 400; i++) seen.insert(a.DrawHeader(MsgType::kTransport));
  EXPECT_EQ(seen, (std::set<uint32_t>{10, 11, 12, 13}));
  // This range holds 2^32 values, one more than a uint32_t can count.
  a.h[3] = {0, 0xffffffff};
  for (int i = 0; i < 100; i++) a.DrawHeader(MsgType::kTransport);  // no endless loop, no overflow
}

// Error names count from 1 while the arrays count from 0, so h[0] is reported as h1. s1 = 0, s2 =
// 56 makes initiation and response both 148 bytes and is refused; s1 = 1 makes them 149 and 148.
TEST(AwgSettings, RefusesIndistinguishableOrOversizedSettings) {
  struct Case {
    const char* name;
    void (*edit)(AwgSettings&);
    const char* want;  // substring of the error, or nullptr for success
  } cases[] = {
      {"defaults", [](AwgSettings&) {}, nullptr},
      {"jmin above jmax", [](AwgSettings& a) { a.jmin = 50, a.jmax = 40; }, "jmin"},
      {"jmax too big", [](AwgSettings& a) { a.jmax = 1281; }, "jmax"},
      {"jmax at limit", [](AwgSettings& a) { a.jmax = 1280; }, nullptr},
      {"s3 too big", [](AwgSettings& a) { a.s[2] = 2000; }, "s3"},
      {"s1+148 == s2+92", [](AwgSettings& a) { a.s[0] = 0, a.s[1] = 56; }, "s1 + 148"},
      {"s1+148 != s2+92", [](AwgSettings& a) { a.s[0] = 1, a.s[1] = 56; }, nullptr},
      {"same h values",
       [](AwgSettings& a) {
         a.h[0] = {7, 7}, a.h[1] = {7, 7};
       },
       "h1 and h2"},
      {"overlapping ranges",
       [](AwgSettings& a) {
         a.h[2] = {10, 20}, a.h[3] = {20, 30};
       },
       "h3 and h4"},
      {"range containing a default",
       [](AwgSettings& a) {
         // The default h2 is the single value 2, which {1, 3} contains.
         a.h[0] = {1, 3};
       },
       "h1 and h2"},
      {"disjoint ranges",
       [](AwgSettings& a) {
         a.h[0] = {10, 20}, a.h[1] = {21, 30};
       },
       nullptr},
      {"too many junk packets", [](AwgSettings& a) { a.jc = 129; }, "jc"},
  };
  // Each case edits fresh defaults, so only its own rule can fail.
  for (const auto& c : cases) {
    AwgSettings a;
    c.edit(a);
    auto st = a.Validate();
    if (!c.want) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().Text().find(c.want), std::string::npos)
          << c.name << ": " << st.error().Text();
    }
  }
}

TEST(HeaderRange, Parses) {
  EXPECT_EQ(*ParseHeaderRange("5"), (HeaderRange{5, 5}));
  EXPECT_EQ(*ParseHeaderRange("5-10"), (HeaderRange{5, 10}));
  EXPECT_EQ(*ParseHeaderRange("0-4294967295"), (HeaderRange{0, 0xffffffff}));
  // Both bounds must fit a uint32_t, the low one may not exceed the high one, and no stray
  // characters or spaces are allowed.
  for (const char* bad : {"", "-", "5-", "-5", "10-5", "x", "4294967296", "1-2-3", " 5"})
    EXPECT_FALSE(ParseHeaderRange(bad)) << bad;
  // Equal bounds print as one number, matching how a lone number parses.
  EXPECT_EQ(FormatHeaderRange({5, 10}), "5-10");
  EXPECT_EQ(FormatHeaderRange({7, 7}), "7");
}

TEST(SpecialTemplate, GeneratesEveryTag) {
  auto t = SpecialTemplate::Parse("<b 0xc0ffee><r 5><rc 10><rd 4><t>");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Size(), 3u + 5 + 10 + 4 + 4);
  std::string a = t->Generate(0x01020304), b = t->Generate(0x01020304);
  // Byte offsets: 0 to 2 the literal bytes, 3 to 7 random, 8 to 17 letters, 18 to 21 digits, 22 to
  // 25 the value passed to Generate, most significant byte first.
  ASSERT_EQ(a.size(), t->Size());
  EXPECT_EQ(a.substr(0, 3), "\xc0\xff\xee");
  for (char c : a.substr(8, 10)) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << a;
  for (char c : a.substr(18, 4)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << a;
  EXPECT_EQ(a.substr(22), std::string("\x01\x02\x03\x04"));
  EXPECT_NE(a.substr(3, 15), b.substr(3, 15)) << "random parts repeat";
}

TEST(SpecialTemplate, RefusesMalformedTemplates) {
  // An <r> count runs from 1 to 1000, <b> needs 0x and an even number of hex digits, no text may
  // lie outside tags, and the whole template may not pass 1024 bytes.
  for (const char* bad :
       {"", "<c>", "<b 0xc0><c>", "<b c0ff>", "<b 0xabc>", "<b 0xzz>", "<r 0>", "<r 1001>", "<r>",
        "<rd x>", "<t 4>", "<q 5>", "<b 0x00", "junk<r 5>", "<r 5>junk", "<r 1000><r 25>"}) {
    EXPECT_FALSE(SpecialTemplate::Parse(bad)) << bad;
  }
  auto c = SpecialTemplate::Parse("<b 0x01><c>");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("<c>"), std::string::npos);
  EXPECT_TRUE(SpecialTemplate::Parse("<r 1000><r 24>")) << "1024 bytes is the limit";
}

}  // namespace
}  // namespace device

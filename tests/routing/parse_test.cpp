/*
 * Tests the routing list parser and the address-space complement. ParsePrefixList accepts a JSON
 * array of texts, a JSON array of objects with a "hostname" field, a JSON object with a "prefixes"
 * list, or plain text with one prefix per line. It returns IPv4 prefixes with host bits cleared,
 * or one error whose exact text the table cases pin. Complement is checked through two local
 * helpers, coverage and covers, which measure its result by address count and by point membership
 * rather than by comparing exact lists.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing/routing.h"

namespace {

// Renders prefixes through String() so that expectations and failure output read as dotted CIDR
// text.
std::vector<std::string> texts(const std::vector<routing::Prefix>& ps) {
  std::vector<std::string> out;
  for (auto& p : ps) out.push_back(p.String());
  return out;
}

// One table row: name becomes the test's suffix, want is compared only when err is empty, and
// otherwise err must equal the whole error text.
struct ParseCase {
  const char* name;
  std::string body;
  std::vector<std::string> want;  // when err is empty
  std::string err;                // exact error text
};

class ParsePrefixListTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePrefixListTest, Parses) {
  const auto& c = GetParam();
  auto got = routing::ParsePrefixList(c.body);
  if (c.err.empty()) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(texts(*got), c.want);
  } else {
    // The streamed message is evaluated only when the assertion fails, that is when parsing
    // succeeded, so dereferencing got is valid there.
    ASSERT_FALSE(got) << "parsed to " << testing::PrintToString(texts(*got));
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

// 1 << 20 | 1 is 1048577 digits on a single line; the LineTooLong case expects this to fail with
// "scan: token too long".
const std::string kLong(1 << 20 | 1, '1');

INSTANTIATE_TEST_SUITE_P(
    Shapes, ParsePrefixListTest,
    ::testing::Values(
        ParseCase{"LeadingBlanksArrayOfTexts", " \t\r\n [\"10.1.2.3/8\"]", {"10.0.0.0/8"}, ""},
        ParseCase{"ObjectPrefixes",
                  R"({"other": 1, "prefixes": ["5.136.0.0/13", " 77.88.1.2/18 ", ""]})",
                  {"5.136.0.0/13", "77.88.0.0/18"},
                  ""},
        ParseCase{"ObjectKeyCaseAndNull", R"({"PREFIXES": ["1.2.3.0/24"]})", {"1.2.3.0/24"}, ""},
        ParseCase{"ObjectWithoutPrefixes", R"({"x": []})", {}, ""},
        ParseCase{
            "ArrayOfEntries",
            R"([{"hostname": "31.173.5.6/16"}, {"hostname": " "}, {"hostname": "2.60.0.0/14"}])",
            {"31.173.0.0/16", "2.60.0.0/14"},
            ""},
        ParseCase{"EntryPositionCountsSkipped",
                  R"([{"hostname": ""}, {"hostname": "1.0.0.0/8"}, {"hostname": "nope"}])",
                  {},
                  R"(entry 2: "nope": invalid CIDR prefix "nope": no '/')"},
        ParseCase{"EmptyArray", "[]", {}, ""},
        ParseCase{"ArrayWithNulls", R"([null, "1.2.0.0/16"])", {"1.2.0.0/16"}, ""},
        ParseCase{"IPv6Entry",
                  R"(["1.0.0.0/8", "2a00::/16"])",
                  {},
                  R"(entry 1: "2a00::/16": expected IPv4 prefix)"},
        ParseCase{"TextList",
                  "# comment\r\n; other comment\r\n\r\n  5.3.3.3/16  \r\n77.88.0.0/18\r\n",
                  {"5.3.0.0/16", "77.88.0.0/18"},
                  ""},
        ParseCase{"TextWithoutFinalNewline", "1.2.3.4/32", {"1.2.3.4/32"}, ""},
        ParseCase{"TextZeroLength", "8.8.8.8/0", {"0.0.0.0/0"}, ""},
        ParseCase{
            "TextTrailingRemarkIsNotAComment",
            "# x\n1.2.0.0/16 ; moscow\n",
            {},
            R"(line 2: "1.2.0.0/16 ; moscow": invalid CIDR prefix "1.2.0.0/16 ; moscow": bad prefix length "16 ; moscow")"},
        ParseCase{"TextIPv6",
                  "1.0.0.0/8\n\n::ffff:1.2.3.4/128\n",
                  {},
                  R"(line 3: "::ffff:1.2.3.4/128": expected IPv4 prefix)"},
        ParseCase{"TextBareAddress",
                  "1.2.3.4\n",
                  {},
                  R"(line 1: "1.2.3.4": invalid CIDR prefix "1.2.3.4": no '/')"},
        ParseCase{
            "TextLengthOutOfRange",
            "1.2.3.4/33\n",
            {},
            R"(line 1: "1.2.3.4/33": invalid CIDR prefix "1.2.3.4/33": bad prefix length "33")"},
        ParseCase{
            "TextOctetOutOfRange",
            "1.2.256.4/24\n",
            {},
            R"(line 1: "1.2.256.4/24": invalid CIDR prefix "1.2.256.4/24": bad IPv4 address "1.2.256.4")"},
        ParseCase{
            "TextLeadingZeroOctet",
            "01.2.3.4/24\n",
            {},
            R"(line 1: "01.2.3.4/24": invalid CIDR prefix "01.2.3.4/24": bad IPv4 address "01.2.3.4")"},
        ParseCase{"LineTooLong", "# a\n" + kLong + "\n", {}, "scan: token too long"},
        ParseCase{"Empty", "", {}, "empty body"},
        ParseCase{"OnlyBlanks", " \r\n\t\n", {}, "empty body"}),
    [](const auto& info) { return std::string(info.param.name); });

// Error texts that come from the JSON reader: only their framing is ours.
TEST(ParsePrefixList, ArrayOfObjectsWithoutHostnameFailsOnTheTextShape) {
  // Objects without "hostname" give an error framed as a single-shape "json array: " failure, not
  // the combined report that numbers give below.
  auto got = routing::ParsePrefixList(R"([{"cidr": "1.0.0.0/8"}])");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("json array: ")) << got.error().Text();
  EXPECT_EQ(got.error().Text().find("both shapes"), std::string::npos);
}

TEST(ParsePrefixList, ArrayOfNumbersFailsBothShapes) {
  // Numbers fit neither the entries shape nor the texts shape, so both reasons are reported,
  // entries first and then strings.
  auto got = routing::ParsePrefixList("[1, 2]");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("json array (both shapes failed): entries="))
      << got.error().Text();
  EXPECT_NE(got.error().Text().find(" strings="), std::string::npos);
}

TEST(ParsePrefixList, BrokenObjectIsAJsonObjectError) {
  // A "prefixes" value that is not a list and a truncated object are both reported under the "json
  // object: " framing.
  auto got = routing::ParsePrefixList(R"({"prefixes": "1.0.0.0/8"})");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("json object: ")) << got.error().Text();
  got = routing::ParsePrefixList("{");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("json object: ")) << got.error().Text();
}

// The bundled list keeps its CRLF line ends, so this also runs the text shape with carriage
// returns. It must give at least 30 prefixes, each between /13 and /22.
TEST(ParsePrefixList, BundledSnapshotParses) {
  auto snap = routing::BundledSnapshot();
  EXPECT_NE(snap.find("\r\n"), std::string_view::npos) << "snapshot keeps its CRLF line ends";
  auto got = routing::ParsePrefixList(snap);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_GE(got->size(), 30u);
  for (auto& p : *got) {
    EXPECT_GE(p.bits, 13);
    EXPECT_LE(p.bits, 22);
  }
}

// Complement --------------------------------------------------------------------------------

// Total addresses covered, and whether the list is sorted and non-overlapping.
uint64_t coverage(const std::vector<routing::Prefix>& ps, bool* disjointSorted) {
  uint64_t total = 0, next = 0;
  *disjointSorted = true;
  for (auto& p : ps) {
    // A /bits block holds 2^(32-bits) addresses, so /24 is 256 and /0 is 2^32, which needs 64
    // bits.
    uint64_t size = uint64_t{1} << (32 - p.bits);
    // A block starting before the previous end means overlap or wrong order, and the total then
    // overcounts.
    if (p.addr < next) *disjointSorted = false;
    next = uint64_t{p.addr} + size;
    total += size;
  }
  return total;
}

// Linear membership test comparing the masked address with p.addr as stored, so it only matches
// prefixes whose host bits are clear.
bool covers(const std::vector<routing::Prefix>& ps, uint32_t ip) {
  for (auto& p : ps) {
    // A /0 mask is set to 0 directly because shifting a 32-bit value by 32 is undefined.
    uint32_t mask = p.bits ? ~uint32_t{0} << (32 - p.bits) : 0;
    if ((ip & mask) == p.addr) return true;
  }
  return false;
}

TEST(Complement, EmptyInputIsEverythingButTheReservedRanges) {
  auto got = routing::Complement({});
  bool ok = false;
  // The sum is three /8 blocks, one /10, two /16, one /12 and two /4 blocks, the ranges the sample
  // addresses below fall in; the complement of nothing must cover exactly the rest.
  uint64_t reserved =
      (3ull << 24) + (1ull << 22) + (1ull << 16) + (1ull << 20) + (1ull << 16) + (2ull << 28);
  EXPECT_EQ(coverage(got, &ok), (1ull << 32) - reserved);
  EXPECT_TRUE(ok);
  EXPECT_EQ(texts(got).front(), "1.0.0.0/8");
  EXPECT_EQ(texts(got).back(), "208.0.0.0/4");
  for (const char* ip :
       {"0.1.2.3", "10.9.9.9", "100.127.255.255", "127.0.0.1", "169.254.1.1", "172.31.0.1",
        "192.168.7.7", "224.0.0.1", "239.1.1.1", "255.255.255.255"}) {
    unsigned a, b, c, d;
    // sscanf splits the dotted text, and the four parts are packed high byte first into one 32-bit
    // address.
    ASSERT_EQ(sscanf(ip, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    EXPECT_FALSE(covers(got, a << 24 | b << 16 | c << 8 | d)) << ip;
  }
  for (uint32_t ip : {0x01000000u, 0x64000000u, 0x64800000u, 0xC0A70000u, 0xDFFFFFFFu})
    EXPECT_TRUE(covers(got, ip)) << std::hex << ip;
  // The shortest list: no two neighbours that would merge into one block.
  for (size_t i = 1; i < got.size(); ++i) {
    auto& a = got[i - 1];
    auto& b = got[i];
    bool mergeable = a.bits == b.bits && a.bits > 0 &&
                     (a.addr >> (32 - a.bits + 1)) == (b.addr >> (32 - b.bits + 1)) &&
                     a.addr != b.addr;
    EXPECT_FALSE(mergeable) << a.String() << " " << b.String();
  }
}

TEST(Complement, RemovesInputIncludingOverlapsAndUnmaskedPrefixes) {
  std::vector<routing::Prefix> in = {
      {0x05880000, 13},  // 5.136.0.0/13
      {0x058A0000, 15},  // inside the previous one
      {0x0A000000, 8},   // already reserved
      {0x01020304, 24},  // host bits set: 1.2.3.0/24
  };
  auto got = routing::Complement(in);
  bool ok = false;
  auto base = coverage(routing::Complement({}), &ok);
  EXPECT_EQ(coverage(got, &ok), base - (1ull << 19) - 256);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(covers(got, 0x05890001));
  EXPECT_FALSE(covers(got, 0x010203FF));
  EXPECT_TRUE(covers(got, 0x01020400));
  EXPECT_TRUE(covers(got, 0x05900000));
}

TEST(Complement, WholeSpaceLeavesNothing) {
  // A /0 input removes the whole space, so the result is an empty list rather than an error.
  EXPECT_TRUE(routing::Complement({{0, 0}}).empty());
}

}  // namespace

/*
 * Tests RewriteAllowedIPs, which replaces the AllowedIPs lines of every [Peer] section of a config
 * with lines built from the given IPv4 prefixes, optionally followed by an ::/0 line. The table
 * cases each feed one config with the same two prefixes, IPv6 on and 200 per line, and compare the
 * whole output. The separate tests cover line splitting and the two error texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing/routing.h"

namespace {

std::vector<routing::Prefix> many(size_t n) {
  std::vector<routing::Prefix> out;
  for (size_t i = 0; i < n; ++i) out.push_back({static_cast<uint32_t>(0x01000000 + (i << 8)), 24});
  return out;
}

const std::vector<routing::Prefix> kTwo = {{0x01000000, 8}, {0x02000000, 7}};

struct RewriteCase {
  const char* name;
  std::string in;
  std::string want;
};

class RewriteAllowedIPsTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteAllowedIPsTest, Rewrites) {
  // The arguments after the config are the prefixes, whether to add the ::/0 line, and how many
  // prefixes go on one line.
  auto got = routing::RewriteAllowedIPs(GetParam().in, kTwo, true, 200);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, GetParam().want);
}

// Section headers match case-insensitively after trimming, and the trimmed header is written out.
// Old AllowedIPs lines in a peer are dropped, whatever their key case or spacing, and the new
// lines go right after the header. [Interface] lines and keys such as AllowedIPsX are kept. Every
// written line ends in \n, but untouched body lines keep their \r. "[]" is not a header.
INSTANTIATE_TEST_SUITE_P(
    Configs, RewriteAllowedIPsTest,
    ::testing::Values(
        RewriteCase{"TwoPeersInterfaceLineKept",
                    "[Interface]\nPrivateKey = k\nAllowedIPs = 9.9.9.9/32\n\n"
                    "[Peer]\nPublicKey = a\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = e:1\n"
                    "[peer]\n  allowedips=0.0.0.0/0\nPublicKey = b\n",
                    "[Interface]\nPrivateKey = k\nAllowedIPs = 9.9.9.9/32\n\n"
                    "[Peer]\nAllowedIPs = 1.0.0.0/8, 2.0.0.0/7\nAllowedIPs = ::/0\n"
                    "PublicKey = a\nEndpoint = e:1\n"
                    "[peer]\nAllowedIPs = 1.0.0.0/8, 2.0.0.0/7\nAllowedIPs = ::/0\n"
                    "PublicKey = b\n"},
        RewriteCase{"LinesBeforeFirstHeaderAndTrimmedHeaders",
                    "# generated\n  [ Peer ]  \nAllowedIPs\t =1.1.1.1/32\nAllowedIPsX = y\n",
                    "# generated\n[ Peer ]\nAllowedIPs = 1.0.0.0/8, 2.0.0.0/7\n"
                    "AllowedIPs = ::/0\nAllowedIPsX = y\n"},
        RewriteCase{"CRLFBodyLinesKeepTheirCarriageReturns",
                    "[Interface]\r\nAddress = 10.0.0.2/32\r\n[Peer]\r\nAllowedIPs = 0.0.0.0/0\r\n"
                    "PublicKey = a\r\n",
                    "[Interface]\nAddress = 10.0.0.2/32\r\n[Peer]\n"
                    "AllowedIPs = 1.0.0.0/8, 2.0.0.0/7\nAllowedIPs = ::/0\nPublicKey = a\r\n"},
        RewriteCase{"NoTrailingNewlineAndEmptyHeaderIsNotOne", "[]\n[Peer]\nPublicKey = a",
                    "[]\n[Peer]\nAllowedIPs = 1.0.0.0/8, 2.0.0.0/7\nAllowedIPs = ::/0\n"
                    "PublicKey = a\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RewriteAllowedIPs, SplitsLongListsAt200AndDefaultsNonPositiveToIt) {
  auto list = many(450);
  // 450 prefixes at 200 per line give lines of 200, 200 and 50, then the ::/0 line; perLine values
  // of 0 and -3 must behave like 200.
  for (int perLine : {200, 0, -3}) {
    auto got = routing::RewriteAllowedIPs("[Peer]\nPublicKey = a\n", list, true, perLine);
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<size_t> counts;
    size_t pos = 0;
    std::string last;
    while ((pos = got->find("AllowedIPs = ", pos)) != std::string::npos) {
      auto end = got->find('\n', pos);
      last = got->substr(pos, end - pos);
      // A line of k prefixes has k-1 commas.
      counts.push_back(std::count(last.begin(), last.end(), ',') + 1);
      // The search resumes at the line end so that the next find lands on the following line.
      pos = end;
    }
    EXPECT_EQ(counts, (std::vector<size_t>{200, 200, 50, 1})) << perLine;
    EXPECT_EQ(last, "AllowedIPs = ::/0");
    EXPECT_TRUE(got->starts_with("[Peer]\nAllowedIPs = 1.0.0.0/24, 1.0.1.0/24, "));
  }
}

TEST(RewriteAllowedIPs, WithoutIPv6AndSmallRuns) {
  // perLine 1 gives one prefix per line, and false drops the ::/0 line.
  auto got = routing::RewriteAllowedIPs("[Peer]\n", kTwo, false, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "[Peer]\nAllowedIPs = 1.0.0.0/8\nAllowedIPs = 2.0.0.0/7\n");
}

TEST(RewriteAllowedIPs, Failures) {
  // An empty prefix list is refused with its own error text.
  auto noList = routing::RewriteAllowedIPs("[Peer]\n", {}, true, 200);
  ASSERT_FALSE(noList);
  EXPECT_EQ(noList.error().Text(), "no V4Prefixes given");
  // An empty config, an [Interface] section alone, a [Peers] header and a bare Peer line all fail
  // as having no peer section.
  for (const char* text : {"", "[Interface]\nAllowedIPs = 1.1.1.1/32\n", "[Peers]\n", "Peer\n"}) {
    auto got = routing::RewriteAllowedIPs(text, kTwo, true, 200);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), "no [Peer] section found in config");
  }
}

}  // namespace

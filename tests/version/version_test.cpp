/*
 * Checks the version helpers against input tables: the build-stamped version and its dev flag,
 * dev-marker detection, splitting into integers and three-way comparison, where each comparison
 * row is also run swapped and must give the negated result.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

#include <limits>

TEST(Version, BuildVersionFromBuild) {
  EXPECT_EQ(version::BuildVersion, "1.1.0.75");
  EXPECT_FALSE(version::IsDevVersion());
}

TEST(Version, IsDevVersion) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},         {"0.0.0-dev", true},  {"1.2.DEV3", true},  {"2.0-Snapshot", true},
      {"SNAPSHOT", true}, {"devel", true},      {"1.1.0.75", false}, {"1.0-beta", false},
      {"d-e-v", false},   {"snap shot", false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(version::IsDevVersion(v), want) << v;
}

// As the rows show, empty fields before or between dots read as 0 (1..2, .5), a trailing dot adds
// none, letters and spaces separate numbers without adding one (V2.0, beta4, 1 2), 020 reads as
// 20, and a run too long for int64 becomes its maximum.
TEST(Version, SplitToInts) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const std::vector<std::pair<std::string, std::vector<int64_t>>> cases = {
      {"1.1.0.75", {1, 1, 0, 75}},
      {"V2.0", {2, 0}},
      {"1.2.3-beta4", {1, 2, 3, 4}},
      {"0.0.0-dev", {0, 0, 0}},
      {"1..2", {1, 0, 2}},
      {"", {}},
      {".", {0}},
      {"1.", {1}},
      {".5", {0, 5}},
      {"1-.2", {1, 0, 2}},
      {"v", {}},
      {"10.020", {10, 20}},
      {"1 2", {1, 2}},
      {"99999999999999999999999.1", {max, 1}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(version::splitToInts(text), want) << text;
}

// Missing trailing fields compare as zeros, so "1.2" equals "1.2.0" and "" equals "0.0", while
// beta4 counts as a fourth field of 4.
TEST(Version, CompareVersions) {
  struct tc {
    const char* a;
    const char* b;
    int want;
  };
  const std::vector<tc> cases = {
      {"1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},
      {"1.1.0.76", "1.1.0.75", 1},
      {"1.1.0.75", "1.1.1", -1},
      {"v1.1.0.75", "1.1.0.75", 0},
      {"", "0.0", 0},
      {"", "0.0.1", -1},
      {"2", "1.99.99", 1},
      {"1.2.3-beta4", "1.2.3.4", 0},
      {"1.2.3-beta4", "1.2.3", 1},
      {"99999999999999999999", "9223372036854775806", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version::compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(version::compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

#pragma once
// The application version fixed at build time and the rules for comparing version texts.

#include <cstdint>
#include <string_view>
#include <vector>

namespace version {

// The application version text ("1.1.0.75"), set by the build.
extern const std::string_view BuildVersion;

// True for a development build: an empty version, or one containing "dev" or "snapshot" in any
// letter case.
bool IsDevVersion();
bool IsDevVersion(std::string_view v);

// The numbers of a version text, read left to right: digits build a number, "." ends it (0 when
// no digit came since the last separator), any other character ends a pending number or is
// skipped. "1.2.3-beta4" gives 1, 2, 3, 4; "1..2" gives 1, 0, 2.
std::vector<int64_t> splitToInts(std::string_view text);

// 1 when a is the greater version, -1 when b is, 0 when equal; missing numbers count as 0, so
// "1.2" equals "1.2.0".
int compareVersions(std::string_view a, std::string_view b);

}  // namespace version

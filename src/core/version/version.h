#pragma once
// The application version fixed at build time and the rules for comparing version texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace version {

// The application version text ("1.1.0.75"), set by the build.
extern const std::string_view BuildVersion;

// The executable carries its version in one slot of this many bytes that starts with the marker
// below, followed by the version text and NUL bytes. Stamping another version into a copy of the
// executable changes what BuildVersion reads there.
inline constexpr size_t kVersionSlotSize = 80;
#define OSTREL_VERSION_SLOT_MARKER "OSTREL-VERSION-SLOT:"

// Writes v into the version slot of an executable's bytes. False when the bytes hold no slot or
// more than one, or when v does not fit.
bool StampVersion(std::string& executable, std::string_view v);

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

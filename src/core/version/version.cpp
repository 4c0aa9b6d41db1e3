#include "core/version/version.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <string>

#ifndef OSTREL_BUILD_VERSION
#error "OSTREL_BUILD_VERSION must be defined by the build"
#endif

// The version text lives in a marked, writable slot of fixed size rather than in a constant:
// the compiler cannot fold it, so a publisher can stamp a built executable with another version
// (and sign the result) without relinking. That is how the service simulator serves a real
// update made from the running build. The slot ends at its first NUL.
extern "C" {
__attribute__((used)) char ostrel_version_slot[version::kVersionSlotSize] =
    OSTREL_VERSION_SLOT_MARKER OSTREL_BUILD_VERSION;
}

namespace version {
namespace {

std::string_view slotVersion() {
  constexpr size_t marker = sizeof(OSTREL_VERSION_SLOT_MARKER) - 1;
  const char* text = ostrel_version_slot + marker;
  return std::string_view(text, ::strnlen(text, kVersionSlotSize - marker));
}

}  // namespace

const std::string_view BuildVersion = slotVersion();

bool IsDevVersion(std::string_view v) {
  if (v.empty()) return true;
  std::string lower(v);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return lower.find("dev") != std::string::npos || lower.find("snapshot") != std::string::npos;
}

bool StampVersion(std::string& executable, std::string_view v) {
  // The marker is put together at run time: as a literal here it would stand in the executable
  // a second time, and the slot would no longer be the only place it is found.
  std::string marker(":TOLS-NOISREV-LERTSO");
  std::reverse(marker.begin(), marker.end());
  size_t at = executable.find(marker);
  if (at == std::string::npos || executable.find(marker, at + 1) != std::string::npos) return false;
  if (v.size() + marker.size() >= kVersionSlotSize || at + kVersionSlotSize > executable.size() ||
      v.find('\0') != std::string_view::npos)
    return false;
  std::string slot(marker);
  slot += v;
  slot.resize(kVersionSlotSize, '\0');
  executable.replace(at, kVersionSlotSize, slot);
  return true;
}

bool IsDevVersion() {
  return IsDevVersion(BuildVersion);
}

std::vector<int64_t> splitToInts(std::string_view text) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::vector<int64_t> out;
  int64_t cur = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      int d = c - '0';
      // An absurdly long number stays at the largest value instead of wrapping around.
      cur = cur > (kMax - d) / 10 ? kMax : cur * 10 + d;
      digits = true;
    } else if (c == '.') {
      out.push_back(digits ? cur : 0);
      cur = 0;
      digits = false;
    } else if (digits) {
      out.push_back(cur);
      cur = 0;
      digits = false;
    }
  }
  if (digits) out.push_back(cur);
  return out;
}

int compareVersions(std::string_view a, std::string_view b) {
  auto x = splitToInts(a);
  auto y = splitToInts(b);
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t p = i < x.size() ? x[i] : 0;
    int64_t q = i < y.size() ? y[i] : 0;
    if (p > q) return 1;
    if (p < q) return -1;
  }
  return 0;
}

}  // namespace version

#include "core/version/version.h"

#include <algorithm>
#include <limits>
#include <string>

#ifndef OSTREL_BUILD_VERSION
#error "OSTREL_BUILD_VERSION must be defined by the build"
#endif

namespace version {

const std::string_view BuildVersion = OSTREL_BUILD_VERSION;

bool IsDevVersion(std::string_view v) {
  if (v.empty()) return true;
  std::string lower(v);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return lower.find("dev") != std::string::npos || lower.find("snapshot") != std::string::npos;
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

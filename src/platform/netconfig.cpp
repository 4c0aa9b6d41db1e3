/*
 * Value helpers for the network types: zero test, text form and comparison of addresses, and the
 * test of how much of a family's space a set of prefixes covers.
 */
#include "platform/netconfig.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/sockets.h"

namespace platform {

bool NetAddress::IsZero() const {
  for (size_t i = 0; i < Len(); ++i)
    if (bytes[i]) return false;
  return true;
}

std::string NetAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(family == NetFamily::kIPv4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool NetAddress::operator==(const NetAddress& o) const {
  // Only the family's own bytes are compared, so IPv4 bytes past the fourth never matter.
  return family == o.family && std::memcmp(bytes.data(), o.bytes.data(), Len()) == 0;
}

std::string NetPrefix::String() const {
  return address.String() + "/" + std::to_string(length);
}

bool CoversHalfTheSpace(const std::vector<NetPrefix>& prefixes) {
  if (prefixes.empty()) return false;
  using u128 = unsigned __int128;
  const bool v4 = prefixes[0].address.family == NetFamily::kIPv4;
  const unsigned bits = v4 ? 32 : 128;
  // Half the space, counted in addresses; IPv6 counts in units of /64 so that it fits.
  const unsigned unit = v4 ? 0 : 64;
  std::vector<std::pair<u128, u128>> spans;  // [first, last] in units
  for (const NetPrefix& p : prefixes) {
    // Prefixes of another family than the first, or longer than the family allows, are skipped.
    if (p.address.family != prefixes[0].address.family || p.length > bits) continue;
    u128 a = 0;
    for (size_t i = 0; i < p.address.Len(); ++i) a = (a << 8) | p.address.bytes[i];
    // IPv6 drops the low 64 bits, so a prefix longer than /64 counts as one whole /64.
    a >>= unit;
    const unsigned span = bits - unit;
    const unsigned hostBits = p.length >= span ? 0 : span - p.length;
    const u128 size = hostBits >= 128 ? ~u128(0) : (u128(1) << hostBits);
    // Clearing the host bits aligns the span to the prefix.
    a &= ~(size - 1);
    spans.push_back({a, a + (size - 1)});
  }
  std::sort(spans.begin(), spans.end());
  u128 covered = 0, end = 0;
  bool open = false;
  for (const auto& [first, last] : spans) {
    if (open && first <= end) {
      if (last > end) {
        covered += last - end;
        end = last;
      }
      continue;
    }
    covered += last - first + 1;
    end = last;
    open = true;
  }
  const u128 half = u128(1) << (bits - unit - 1);
  return covered >= half;
}

}  // namespace platform

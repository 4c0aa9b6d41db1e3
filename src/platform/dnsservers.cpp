/*
 * Parses resolv.conf text into upstream resolvers. Only lines whose first word is "nameserver"
 * count; the second word is parsed as IPv4, or else IPv6. Loopback addresses and repeats are
 * dropped, and the first-seen order is kept.
 */
#include "platform/dnsservers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/sockets.h"

namespace platform {

namespace {

bool loopback(const NetAddress& a) {
  if (a.family == NetFamily::kIPv4) return a.bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == kOne;
}

}  // namespace

std::vector<NetAddress> ResolvConfNameservers(std::string_view text) {
  std::vector<NetAddress> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Takes the next word off the front of line, so a second call gives the second word, or empty
    // when only blanks remain.
    auto word = [&line]() {
      const size_t b = line.find_first_not_of(" \t\r");
      if (b == std::string_view::npos) return std::string_view();
      const size_t e = std::min(line.find_first_of(" \t\r", b), line.size());
      std::string_view w = line.substr(b, e - b);
      line.remove_prefix(e);
      return w;
    };
    if (word() != "nameserver") continue;
    std::string addr(word());
    // "fe80::1%eth0" becomes "fe80::1".
    if (auto pct = addr.find('%'); pct != std::string::npos) addr.resize(pct);
    NetAddress a;
    if (inet_pton(AF_INET, addr.c_str(), a.bytes.data()) == 1) {
      a.family = NetFamily::kIPv4;
    } else if (inet_pton(AF_INET6, addr.c_str(), a.bytes.data()) == 1) {
      a.family = NetFamily::kIPv6;
    } else {
      continue;
    }
    if (!loopback(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace platform

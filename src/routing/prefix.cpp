#include "platform/sockets.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/format.h"
#include "routing/internal.h"
#include "routing/routing.h"

namespace routing {

Prefix Prefix::Masked(uint32_t addr, uint8_t bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return Prefix{addr & mask, bits};
}

std::string Prefix::String() const {
  return common::Sprintf("%d.%d.%d.%d/%d", (addr >> 24) & 255, (addr >> 16) & 255,
                         (addr >> 8) & 255, addr & 255, bits);
}

namespace internal {

namespace {

// A decimal number without sign or leading zeros, at most `max`.
bool parseDecimal(std::string_view s, unsigned max, unsigned& out) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool parseIPv4(std::string_view s, uint32_t& out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    auto dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    unsigned octet = 0;
    if (!parseDecimal(s.substr(0, dot), 255, octet)) return false;
    v = (v << 8) | octet;
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  out = v;
  return true;
}

}  // namespace

ParsedPrefix ParseCIDR(std::string_view s) {
  ParsedPrefix r;
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) {
    r.error = common::Sprintf("invalid CIDR prefix %q: no '/'", s);
    return r;
  }
  std::string_view addr = s.substr(0, slash), len = s.substr(slash + 1);
  if (addr.find(':') != std::string_view::npos) {
    // Accepted as a prefix, but of the other family; the caller rejects it.
    std::string a(addr);
    std::array<unsigned char, 16> buf{};
    unsigned bits = 0;
    if (a.find('%') == std::string::npos && inet_pton(AF_INET6, a.c_str(), buf.data()) == 1 &&
        parseDecimal(len, 128, bits)) {
      r.ipv6 = true;
      return r;
    }
    r.error = common::Sprintf("invalid CIDR prefix %q: bad IPv6 prefix", s);
    return r;
  }
  uint32_t v = 0;
  if (!parseIPv4(addr, v)) {
    r.error = common::Sprintf("invalid CIDR prefix %q: bad IPv4 address %q", s, addr);
    return r;
  }
  unsigned bits = 0;
  if (!parseDecimal(len, 32, bits)) {
    r.error = common::Sprintf("invalid CIDR prefix %q: bad prefix length %q", s, len);
    return r;
  }
  r.ok = true;
  r.prefix = Prefix::Masked(v, static_cast<uint8_t>(bits));
  return r;
}

}  // namespace internal

namespace {

// The ranges that never go into the tunnel's exclusion list, in this order.
constexpr std::array<std::pair<uint32_t, uint8_t>, 9> kReserved = {{
    {0x00000000, 8},   // 0.0.0.0/8 this network
    {0x0A000000, 8},   // 10.0.0.0/8 private
    {0x64400000, 10},  // 100.64.0.0/10 carrier-grade NAT shared space
    {0x7F000000, 8},   // 127.0.0.0/8 loopback
    {0xA9FE0000, 16},  // 169.254.0.0/16 link-local
    {0xAC100000, 12},  // 172.16.0.0/12 private
    {0xC0A80000, 16},  // 192.168.0.0/16 private
    {0xE0000000, 4},   // 224.0.0.0/4 multicast
    {0xF0000000, 4},   // 240.0.0.0/4 reserved
}};

struct Range {
  uint64_t first, last;  // inclusive
};

}  // namespace

std::vector<Prefix> Complement(const std::vector<Prefix>& prefixes) {
  std::vector<Range> removed;
  removed.reserve(prefixes.size() + kReserved.size());
  auto add = [&](uint32_t addr, uint8_t bits) {
    Prefix p = Prefix::Masked(addr, bits);
    uint64_t first = p.addr;
    uint64_t last = first + (uint64_t{1} << (32 - p.bits)) - 1;
    removed.push_back({first, last});
  };
  for (auto& [a, b] : kReserved) add(a, b);
  for (auto& p : prefixes) add(p.addr, std::min<uint8_t>(p.bits, 32));
  std::sort(removed.begin(), removed.end(),
            [](const Range& x, const Range& y) { return x.first < y.first; });

  // Walk the gaps between the merged removed ranges.
  std::vector<Range> kept;
  uint64_t next = 0;  // first address not yet accounted for
  for (auto& r : removed) {
    if (r.first > next) kept.push_back({next, r.first - 1});
    next = std::max(next, r.last + 1);
  }
  if (next <= 0xFFFFFFFFull) kept.push_back({next, 0xFFFFFFFFull});

  // Each gap as the fewest aligned blocks.
  std::vector<Prefix> out;
  for (auto& r : kept) {
    uint64_t cur = r.first;
    while (cur <= r.last) {
      int bits = 32;
      // Grow the block while it stays aligned and inside the gap.
      while (bits > 0) {
        uint64_t size = uint64_t{1} << (33 - bits);
        if (cur % size != 0 || cur + size - 1 > r.last) break;
        --bits;
      }
      out.push_back(Prefix{static_cast<uint32_t>(cur), static_cast<uint8_t>(bits)});
      cur += uint64_t{1} << (32 - bits);
    }
  }
  return out;
}

}  // namespace routing

/*
 * Converts between socket addresses and their text and byte forms for peer endpoints and
 * allowed-IP prefixes. Endpoints compare by family, length, address and port, the same bytes that
 * feed cookie generation. Prefixes are stored with host bits cleared, which Contains depends on.
 */
#include "device/netaddr.h"

#include "platform/sockets.h"

#include <charconv>
#include <cstring>

#include "common/format.h"

namespace device {

// Writes the address, then the port, both in network byte order: 6 bytes for IPv4, 18 otherwise.
// Any family other than AF_INET is read as IPv6.
size_t Endpoint::CookieBytes(uint8_t out[18]) const {
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    std::memcpy(out, &a->sin_addr, 4);
    std::memcpy(out + 4, &a->sin_port, 2);
    return 6;
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
  std::memcpy(out, &a->sin6_addr, 16);
  std::memcpy(out + 16, &a->sin6_port, 2);
  return 18;
}

// Only the family, the length, the address and the port count. Other sockaddr_in6 fields such as
// flow info and scope id are ignored.
bool Endpoint::operator==(const Endpoint& o) const {
  if (len != o.len || addr.ss_family != o.addr.ss_family) return false;
  uint8_t a[18], b[18];
  size_t n = CookieBytes(a);
  return o.CookieBytes(b) == n && std::memcmp(a, b, n) == 0;
}

// IPv6 is bracketed, as in "[::1]:51820", so ParseEndpoint reads it back. An unknown family gives
// "".
std::string Endpoint::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

common::Result<Endpoint> ParseEndpoint(std::string_view text) {
  // The last colon splits off the port, so a bracketed IPv6 host keeps its own colons. An
  // unbracketed host is tried only as IPv4, so "::1:80" fails, and names are not resolved.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return common::Fail(common::Sprintf("invalid endpoint %q: missing port", text));
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole port text must be digits, from 1 to 65535.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535)
    return common::Fail(common::Sprintf("invalid endpoint %q: bad port", text));
  Endpoint e;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.addr);
    if (inet_pton(AF_INET6, h.c_str(), &a->sin6_addr) != 1)
      return common::Fail(common::Sprintf("invalid endpoint %q: bad address", text));
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(p));
    e.len = sizeof(sockaddr_in6);
    return e;
  }
  std::string h(host);
  auto* a = reinterpret_cast<sockaddr_in*>(&e.addr);
  if (inet_pton(AF_INET, h.c_str(), &a->sin_addr) != 1)
    return common::Fail(common::Sprintf("invalid endpoint %q: bad address", text));
  a->sin_family = AF_INET;
  a->sin_port = htons(uint16_t(p));
  e.len = sizeof(sockaddr_in);
  return e;
}

// Assumes `addr` has its host bits zeroed, as ParsePrefix leaves it. `ip` must hold at least
// `bits` bits. For /20: full=2, rest=4, and the third byte is compared under mask 0xf0.
bool Prefix::Contains(const uint8_t* ip) const {
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(ip, addr.data(), full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (ip[full] & mask) == addr[full];
}

std::string Prefix::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(family, addr.data(), buf, sizeof(buf));
  return std::string(buf) + "/" + std::to_string(bits);
}

common::Result<Prefix> ParsePrefix(std::string_view text) {
  // With no slash, the whole text is the address and the prefix covers every bit.
  auto slash = text.find('/');
  std::string host(text.substr(0, slash));
  Prefix p;
  int maxBits;
  if (inet_pton(AF_INET, host.c_str(), p.addr.data()) == 1) {
    p.family = AF_INET;
    maxBits = 32;
  } else if (inet_pton(AF_INET6, host.c_str(), p.addr.data()) == 1) {
    p.family = AF_INET6;
    maxBits = 128;
  } else {
    return common::Fail(common::Sprintf("invalid allowed IP %q", text));
  }
  p.bits = maxBits;
  if (slash != std::string_view::npos) {
    std::string_view b = text.substr(slash + 1);
    auto [ptr, ec] = std::from_chars(b.data(), b.data() + b.size(), p.bits);
    if (b.empty() || ec != std::errc() || ptr != b.data() + b.size() || p.bits < 0 ||
        p.bits > maxBits)
      return common::Fail(common::Sprintf("invalid allowed IP %q: bad prefix length", text));
  }
  int full = p.bits / 8, rest = p.bits % 8;
  if (rest) p.addr[full++] &= uint8_t(0xff << (8 - rest));
  for (int i = full; i < 16; i++) p.addr[i] = 0;
  return p;
}

}  // namespace device

/*
 * Converts addresses between text, bytes and host-order integers, clears host bits when a prefix
 * is parsed, tests prefix membership and asks the system resolver for a name's addresses. An IPv4
 * address lives in the first four bytes of IP::bytes with v6 false. Text goes through inet_pton
 * and inet_ntop, and Parse tries the IPv4 form before the IPv6 form.
 */
#include "proxycore/netaddr.h"
#include "platform/sockets.h"

#include <algorithm>
#include <cstring>

namespace proxycore {

IP IP::V4(uint32_t hostOrder) {
  IP ip;
  ip.bytes[0] = uint8_t(hostOrder >> 24);
  ip.bytes[1] = uint8_t(hostOrder >> 16);
  ip.bytes[2] = uint8_t(hostOrder >> 8);
  ip.bytes[3] = uint8_t(hostOrder);
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // Nothing longer than 45 characters can be an address literal; this cap also guarantees that the
  // text plus its terminator fits in buf.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IP ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

uint32_t IP::V4HostOrder() const {
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string Endpoint::String() const {
  std::string host;
  if (!domain.empty())
    host = domain;
  else if (ip)
    host = ip->v6 ? "[" + ip->String() + "]" : ip->String();
  return host + ":" + std::to_string(port);
}

std::optional<CIDR> CIDR::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  // At most three digits, so bits cannot overflow before the range check; leading zeros such as
  // "/024" are accepted as 24.
  if (len.empty() || len.size() > 3) return std::nullopt;
  unsigned bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + unsigned(c - '0');
  }
  if (bits > (ip->v6 ? 128u : 32u)) return std::nullopt;
  CIDR c;
  c.ip = *ip;
  c.bits = uint8_t(bits);
  size_t n = ip->v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) {
    int keep = int(bits) - int(i * 8);
    if (keep >= 8) continue;
    c.ip.bytes[i] &= keep <= 0 ? 0 : uint8_t(0xff << (8 - keep));
  }
  return c;
}

bool CIDR::Contains(const IP& other) const {
  if (other.v6 != ip.v6) return false;
  // Whole bytes are compared first, then the partial byte of other is masked and compared with the
  // stored byte unmasked. This relies on host bits being cleared, as Parse leaves them.
  size_t full = bits / 8;
  if (std::memcmp(other.bytes.data(), ip.bytes.data(), full) != 0) return false;
  if (bits % 8 == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - bits % 8));
  return (other.bytes[full] & mask) == ip.bytes[full];
}

std::string CIDR::String() const {
  return ip.String() + "/" + std::to_string(bits);
}

SystemLookup LookupSystem(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM stops getaddrinfo from listing each address once per socket type; the find below
  // still drops any repeats.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  SystemLookup out;
  platform::InitSockets();
  // On a nonzero getaddrinfo code, out carries that code and no addresses.
  if ((out.error = getaddrinfo(host.c_str(), nullptr, &hints, &res)) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    IP ip;
    if (a->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(out.ips.begin(), out.ips.end(), ip) == out.ips.end()) out.ips.push_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace proxycore

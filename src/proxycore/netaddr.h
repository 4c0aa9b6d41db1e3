#pragma once
// Addresses as the proxy core passes them between its parts: an IP (v4 or v6) or a domain name,
// with a port.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxycore {

struct IP {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4

  static IP V4(uint32_t hostOrder);
  // Parses a dotted quad or an IPv6 literal (no brackets, no zone); nullopt otherwise.
  static std::optional<IP> Parse(std::string_view text);
  uint32_t V4HostOrder() const;  // IPv4 only
  std::string String() const;
  bool operator==(const IP&) const = default;
  auto operator<=>(const IP&) const = default;
};

// A destination: either `ip` is set, or `domain` names it (or both, when a domain was resolved).
struct Endpoint {
  std::optional<IP> ip;
  std::string domain;
  uint16_t port = 0;

  // "domain:port" when a domain is known, else "ip:port" ("[v6]:port").
  std::string String() const;
};

struct CIDR {
  IP ip;
  uint8_t bits = 0;
  // "a.b.c.d/n" or "v6/n"; host bits are cleared.
  static std::optional<CIDR> Parse(std::string_view text);
  bool Contains(const IP& ip) const;
  std::string String() const;
};

// The system resolver's (getaddrinfo) addresses for a name, each once, in its order. `error` is
// its error code when the lookup failed; an empty list with no error means no usable address.
struct SystemLookup {
  int error = 0;
  std::vector<IP> ips;
};
SystemLookup LookupSystem(const std::string& host);

}  // namespace proxycore

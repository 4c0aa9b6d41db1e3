#pragma once
// Addresses for the engine: UDP endpoints and the allowed-IP prefixes of cryptokey routing.

#include "platform/sockets.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace device {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool Valid() const { return len != 0; }
  int Family() const { return addr.ss_family; }
  // The address and port bytes that identify a sender for cookies.
  size_t CookieBytes(uint8_t out[18]) const;
  bool operator==(const Endpoint& o) const;
  std::string String() const;  // "1.2.3.4:5" or "[::1]:5"
};

// Parses a numeric "host:port" ("1.2.3.4:51820", "[fd00::1]:51820").
common::Result<Endpoint> ParseEndpoint(std::string_view text);

struct Prefix {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};
  int bits = 0;
  bool Contains(const uint8_t* ip) const;  // ip has the family's length
  bool operator==(const Prefix& o) const {
    return family == o.family && addr == o.addr && bits == o.bits;
  }
  std::string String() const;
};

// Parses "10.0.0.0/24" or "fd00::/64" (host bits are cleared).
common::Result<Prefix> ParsePrefix(std::string_view text);

}  // namespace device

#pragma once
// Name resolution by the system's resolver, and the two facts about the machine that decide
// whether a failed lookup is worth another try. Built into the common module.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/expected.h"

namespace platform {

struct LookupFailure {
  enum Kind { kTemporary, kHostNotFound, kOther } kind = kOther;
  int code = 0;      // the resolver's code: getaddrinfo's EAI_* on Linux, a Winsock code on Windows
  std::string text;  // the resolver's text for it
};

struct HostAddress {
  std::array<uint8_t, 16> bytes{};
  size_t len = 0;      // 4 or 16
  uint32_t scope = 0;  // the IPv6 scope identifier; 0 when none
};

// Asks the system's resolver once (any address family, datagram sockets, the UDP protocol):
// the addresses in the resolver's order. An answer without addresses is host-not-found.
common::expected<std::vector<HostAddress>, LookupFailure> LookupHost(const std::string& name);

// Seconds since the system started.
double SystemUptimeSeconds();

// Whether the machine has a way out (Linux: a default route in either family; Windows: what
// the system's Internet connection state says).
bool InternetConnected();

}  // namespace platform

#pragma once
// Split routing: the home country's IPv4 prefix list (from the network, the in-process cache or
// the snapshot carried in the program), its complement, and the rewriting of a tunnel
// configuration's [Peer] AllowedIPs lines so that only the complement enters the tunnel.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace httpclient {
class Client;
}

namespace routing {

// An IPv4 CIDR prefix, always with the host bits cleared.
struct Prefix {
  uint32_t addr = 0;  // host byte order
  uint8_t bits = 0;

  // Clears the host bits.
  static Prefix Masked(uint32_t addr, uint8_t bits);
  std::string String() const;  // "a.b.c.d/n"
  bool operator==(const Prefix&) const = default;
};

// Where a loaded list came from: "network", "cache" or "bundled".
using Source = std::string;

struct LoadResult {
  std::vector<Prefix> Prefixes;  // in the order read
  std::string Source;            // a Source text
};

// The sources used when none are given, in the order tried.
std::vector<std::string> DefaultSources();

// The prefix list of the first source that gives a non-empty list, served from the in-process
// cache when the same source list loaded before; the carried snapshot when every source fails.
// `client` may be null: a client with a 15-second time-out is used then.
common::Result<LoadResult> Load(const common::Context& ctx, std::vector<std::string> sources,
                                const httpclient::Client* client);

// A JSON object {"prefixes": [...]}, a JSON array of texts or of {"hostname": ...} entries, or a
// text list with one CIDR per line ("#" and ";" start whole-line comments).
common::Result<std::vector<Prefix>> ParsePrefixList(std::string_view body);

// 0.0.0.0/0 without the reserved ranges and without the given prefixes, as the shortest sorted
// list of prefixes.
std::vector<Prefix> Complement(const std::vector<Prefix>& prefixes);

// Replaces the AllowedIPs lines of every [Peer] section with the given prefixes, at most
// `perLine` on a line (200 when 0 or less), plus "AllowedIPs = ::/0" when includeIPv6.
common::Result<std::string> RewriteAllowedIPs(std::string_view config,
                                              const std::vector<Prefix>& v4, bool includeIPv6,
                                              int perLine);

// The carried snapshot's text, as built into the program.
std::string_view BundledSnapshot();

// Forgets every cached list (tests only).
void ResetCacheForTesting();

}  // namespace routing

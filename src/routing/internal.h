#pragma once
// Pieces of the routing module shared between its source files.

#include <string>
#include <string_view>

#include "routing/routing.h"

namespace routing::internal {

struct ParsedPrefix {
  bool ok = false;
  bool ipv6 = false;  // a well-formed prefix of the other family
  Prefix prefix;
  std::string error;  // why it is not a prefix at all
};

// Parses "address/length"; IPv4 results have their host bits cleared.
ParsedPrefix ParseCIDR(std::string_view s);

}  // namespace routing::internal

// Feeds arbitrary bodies to routing::ParsePrefixList. A list that parses must hold only IPv4
// prefixes with their host bits cleared, print back to a text list that parses to the same
// list, and go through Complement and RewriteAllowedIPs without trouble.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "routing/routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = routing::ParsePrefixList(body);
  if (!got) {
    if (got.error().Text().empty()) std::abort();
    return 0;
  }
  std::string text;
  for (const auto& p : *got) {
    if (p.bits > 32) std::abort();
    if (!(p == routing::Prefix::Masked(p.addr, p.bits))) std::abort();
    text += p.String();
    text += '\n';
  }
  if (got->empty()) return 0;
  auto again = routing::ParsePrefixList(text);
  if (!again || *again != *got) std::abort();

  auto allow = routing::Complement(*got);
  if (got->size() <= 64 && !allow.empty()) {
    auto cfg = routing::RewriteAllowedIPs("[Peer]\nAllowedIPs = 0.0.0.0/0\n", allow, true, 0);
    if (!cfg) std::abort();
  }
  return 0;
}

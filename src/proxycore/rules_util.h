#pragma once
// Small text helpers shared by the configuration reader, the rules and DNS.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace proxycore {

// The built-in that makes the rules go on with the next one.
inline constexpr const char* kPass = "PASS";

std::string AsciiLower(std::string_view s);

// "host", "host:port", "[v6]:port", "[v6]" or a bare IPv6 literal. nullopt when the port is
// not a number from 0 to 65535.
std::optional<std::pair<std::string, std::optional<uint16_t>>> SplitHostPort(std::string_view s);

// Letters, digits, '-', '_' and dots between non-empty labels of at most 63 characters, 253 in
// all, with an optional trailing dot.
bool ValidHostName(std::string_view s);

// `*` matches any run of characters, `?` one character; with `starWithinLabel` a `*` does not
// cross a dot. Both texts lower case.
bool WildcardMatch(std::string_view pattern, std::string_view name, bool starWithinLabel);

// `name` is `suffix` or a subdomain of it.
bool DomainHasSuffix(std::string_view name, std::string_view suffix);

}  // namespace proxycore

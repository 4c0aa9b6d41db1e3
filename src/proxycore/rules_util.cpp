/*
 * String helpers for rule parsing and matching: ASCII lower-casing, splitting host and port,
 * checking host names, wildcard matching and suffix matching on label boundaries. The functions
 * are independent and keep no state.
 */
#include "proxycore/rules_util.h"

namespace proxycore {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// "[::1]:443" gives host ::1 and port 443. Unbracketed text with more than one colon, such as ::1,
// is all host with no port. A port must be one to five digits and at most 65535.
std::optional<std::pair<std::string, std::optional<uint16_t>>> SplitHostPort(std::string_view s) {
  std::string_view host = s, port;
  bool hasPort = false;
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (auto colon = s.find(':'); colon != std::string_view::npos) {
    if (s.find(':', colon + 1) == std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
      hasPort = true;
    }
  }
  std::optional<uint16_t> p;
  if (hasPort) {
    if (port.empty() || port.size() > 5) return std::nullopt;
    uint32_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + uint32_t(c - '0');
    }
    if (n > 65535) return std::nullopt;
    p = uint16_t(n);
  }
  return std::make_pair(std::string(host), p);
}

// One trailing dot is allowed. Labels are 1 to 63 letters, digits, '-' or '_', and the whole name
// is at most 253, so a..b and a name ending in two dots fail.
bool ValidHostName(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// '?' takes any one character and '*' takes any run. With starWithinLabel set, a star cannot grow
// over a dot. For *.example.com against a.b.example.com the star must take a.b, so the match fails
// with the flag and succeeds without it.
bool WildcardMatch(std::string_view pattern, std::string_view name, bool starWithinLabel) {
  // Greedy matching with one backtrack point: linear in practice, never recursive.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos && !(starWithinLabel && name[starN] == '.')) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool DomainHasSuffix(std::string_view name, std::string_view suffix) {
  if (name.size() == suffix.size()) return name == suffix;
  return name.size() > suffix.size() && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

}  // namespace proxycore

/*
 * Rewrites a tunnel configuration so that each [Peer] section gets a new set of AllowedIPs lines.
 * splitSections cuts the text into lines grouped under trimmed bracket headers. RewriteAllowedIPs
 * then re-emits each section: in a Peer section the new lines come right after the header and the
 * old AllowedIPs lines are dropped, and every other line is copied unchanged. Every emitted line
 * ends in '\n', so a text without a final newline gains one.
 */
#include <cctype>

#include "routing/routing.h"

namespace routing {

namespace {

struct section {
  std::string_view header;  // trimmed, "" for the lines before the first header
  std::vector<std::string_view> body;
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n' || s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool isHeader(std::string_view trimmed) {
  // At least one character must sit between the brackets, so "[]" stays a body line.
  return trimmed.size() > 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

std::vector<section> splitSections(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // A trailing '\n' adds no empty last line, and a final line without one is still kept.
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  std::vector<section> out;
  out.push_back(section{});
  for (auto line : lines) {
    auto t = trimBlanks(line);
    if (isHeader(t)) {
      out.push_back(section{t, {}});
    } else {
      // Body lines stay untrimmed, so indentation and a CR before the newline survive. Only
      // headers lose their blanks.
      out.back().body.push_back(line);
    }
  }
  // The header-less section survives only if lines precede the first header. Empty input leaves no
  // sections and fails for lack of a [Peer].
  if (out.front().body.empty()) out.erase(out.begin());
  return out;
}

bool sectionIs(const section& s, std::string_view name) {
  if (s.header.size() < 2) return false;
  // Matching ignores ASCII case and inner blanks, so "[ peer ]" counts as Peer.
  return equalFoldASCII(trimBlanks(s.header.substr(1, s.header.size() - 2)), name);
}

bool isAllowedIPsLine(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // The key must be followed by '=' after optional spaces or tabs. "AllowedIPsX = ..." and "#
  // AllowedIPs = ..." are kept as they are.
  if (line.size() < 10 || !equalFoldASCII(line.substr(0, 10), "AllowedIPs")) return false;
  line.remove_prefix(10);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return !line.empty() && line.front() == '=';
}

void writeAllowedIPs(std::string& out, const std::vector<Prefix>& v4, bool includeIPv6,
                     size_t perLine) {
  // 450 prefixes with perLine 200 give lines of 200, 200 and 50 prefixes, and the IPv6 line comes
  // after them.
  for (size_t i = 0; i < v4.size(); i += perLine) {
    out += "AllowedIPs = ";
    for (size_t j = i; j < v4.size() && j < i + perLine; ++j) {
      if (j != i) out += ", ";
      out += v4[j].String();
    }
    out += '\n';
  }
  if (includeIPv6) out += "AllowedIPs = ::/0\n";
}

}  // namespace

common::Result<std::string> RewriteAllowedIPs(std::string_view config,
                                              const std::vector<Prefix>& v4, bool includeIPv6,
                                              int perLine) {
  if (v4.empty()) return common::Fail("no V4Prefixes given");
  size_t n = perLine <= 0 ? 200 : static_cast<size_t>(perLine);

  auto sections = splitSections(config);
  std::string out;
  out.reserve(config.size() + 8192);
  bool sawPeer = false;
  for (auto& s : sections) {
    if (!s.header.empty()) {
      out += s.header;
      out += '\n';
    }
    if (sectionIs(s, "Peer")) {
      sawPeer = true;
      // The new lines sit directly under the header, wherever the old AllowedIPs lines were.
      writeAllowedIPs(out, v4, includeIPv6, n);
      for (auto line : s.body) {
        if (isAllowedIPsLine(line)) continue;
        out += line;
        out += '\n';
      }
      continue;
    }
    for (auto line : s.body) {
      out += line;
      out += '\n';
    }
  }
  if (!sawPeer) return common::Fail("no [Peer] section found in config");
  return out;
}

}  // namespace routing

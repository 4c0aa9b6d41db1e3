/*
 * Turns a downloaded prefix-list body into IPv4 prefixes. ParsePrefixList picks the shape from the
 * first non-blank character: '[' goes to the array parser, '{' to the object parser, anything else
 * to the text parser. Each shape trims its elements, skips blank ones and passes the rest to
 * appendPrefix, which parses them with internal::ParseCIDR. The first bad element fails the whole
 * list, so a partial list is never returned.
 */
#include <optional>

#include "common/format.h"
#include "core/models/json.h"
#include "routing/internal.h"
#include "routing/routing.h"

namespace routing {

// The two JSON shapes a prefix list may come in.
struct jsonWrapped {
  std::optional<std::vector<std::string>> Prefixes;
};
OSTREL_RECORD(jsonWrapped, OSTREL_FIELD(Prefixes, "prefixes"))

// An array element; "hostname" holds a CIDR prefix despite its name.
struct jsonEntry {
  std::string Hostname;
};
OSTREL_RECORD(jsonEntry, OSTREL_FIELD(Hostname, "hostname"))

namespace {

// A text line longer than 1 MiB, after its CR is dropped, fails the whole parse instead of being
// skipped.
constexpr size_t kMaxLine = 1 << 20;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Element rules shared by entries and texts; `what` is "entry" or "line".
common::Status appendPrefix(std::vector<Prefix>& out, std::string_view raw, const char* what,
                            size_t pos) {
  auto p = internal::ParseCIDR(raw);
  // A well-formed IPv6 prefix gets its own message, apart from text that is no prefix at all. pos
  // is the 0-based index for JSON entries and the 1-based line number for text.
  if (p.ipv6)
    return common::Fail(common::Sprintf("%s %d: %q: expected IPv4 prefix", what, pos, raw));
  if (!p.ok)
    return common::Fail(
        common::Errorf("%s %d: %q: %w", what, pos, raw, common::Error(std::move(p.error))));
  out.push_back(p.prefix);
  return common::Ok();
}

common::Result<std::vector<Prefix>> prefixesFromStrings(const std::vector<std::string>& items) {
  std::vector<Prefix> out;
  for (size_t i = 0; i < items.size(); ++i) {
    auto s = trimSpace(items[i]);
    if (s.empty()) continue;
    if (auto st = appendPrefix(out, s, "entry", i); !st) return common::Fail(st.error());
  }
  return out;
}

common::Result<std::vector<Prefix>> prefixesFromEntries(const std::vector<jsonEntry>& entries) {
  std::vector<Prefix> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto s = trimSpace(entries[i].Hostname);
    if (s.empty()) continue;
    if (auto st = appendPrefix(out, s, "entry", i); !st) return common::Fail(st.error());
  }
  return out;
}

common::Result<std::vector<Prefix>> parseObjectJSON(std::string_view body) {
  auto w = models::Unmarshal<jsonWrapped>(body);
  if (!w) return common::Fail(common::Errorf("json object: %w", w.error()));
  // An object without a prefixes list yields an empty list, not an error.
  if (!w->Prefixes) return std::vector<Prefix>{};
  return prefixesFromStrings(*w->Prefixes);
}

common::Result<std::vector<Prefix>> parseArrayJSON(std::string_view body) {
  auto entries = models::Unmarshal<std::vector<jsonEntry>>(body);
  // The entry shape wins only if it decoded and at least one hostname is non-blank. Otherwise the
  // string shape is tried, and "[]" ends there as an empty list.
  if (entries) {
    for (auto& e : *entries)
      if (!trimSpace(e.Hostname).empty()) return prefixesFromEntries(*entries);
  }
  auto texts = models::Unmarshal<std::vector<std::string>>(body);
  if (!texts) {
    // Both errors are reported only when both shapes failed. When the entries decoded but were all
    // blank, the string error alone is returned.
    if (!entries)
      return common::Fail(common::Sprintf("json array (both shapes failed): entries=%v strings=%v",
                                          entries.error().Text(), texts.error().Text()));
    return common::Fail(common::Errorf("json array: %w", texts.error()));
  }
  return prefixesFromStrings(*texts);
}

common::Result<std::vector<Prefix>> parseTextList(std::string_view body) {
  std::vector<Prefix> out;
  size_t lineNo = 0;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return common::Fail("scan: token too long");
    auto s = trimSpace(line);
    if (s.empty() || s.front() == '#' || s.front() == ';') continue;
    if (auto st = appendPrefix(out, s, "line", lineNo); !st) return common::Fail(st.error());
  }
  return out;
}

}  // namespace

common::Result<std::vector<Prefix>> ParsePrefixList(std::string_view body) {
  size_t i = 0;
  while (i < body.size() &&
         (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n'))
    ++i;
  if (i == body.size()) return common::Fail("empty body");
  if (body[i] == '[') return parseArrayJSON(body);
  if (body[i] == '{') return parseObjectJSON(body);
  return parseTextList(body);
}

}  // namespace routing

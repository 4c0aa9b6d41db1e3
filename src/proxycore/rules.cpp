// Rule texts and their matching. A rule is "TYPE,VALUE,TARGET[,no-resolve]"; AND/OR/NOT take a
// parenthesised list of rules without targets in place of the value.

#include <array>

#include "proxycore/rules_internal.h"
#include "proxycore/rules_util.h"

namespace proxycore::rules_internal {
namespace {

// Logical rules nest; deeper than this is not a real configuration.
constexpr int kMaxNesting = 16;

// Strips spaces and tabs from both ends and a trailing carriage return, so lines with CRLF endings
// parse the same.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Always gives at least one field: "" gives one empty field, and "a,,b" gives a, an empty field
// and b, each trimmed.
std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto c = s.find(',');
    out.push_back(Trim(s.substr(0, c)));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

// Index of the parenthesis closing the one at s[0], or npos.
size_t MatchingParen(std::string_view s) {
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    // Assumes s[0] is '('. For "(a,(b))x" the depth goes 1, 2, 1, 0 and the result is 6.
    if (s[i] == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

std::optional<uint16_t> Port(std::string_view s) {
  s = Trim(s);
  // A limit of five digits keeps n within uint32 before the range test, so 65536 and 99999 are
  // rejected while 00080 reads as 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint32_t(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return uint16_t(n);
}

// "80/8000-9000" appends [80,80] and [8000,9000]. A reversed range such as 9000-8000, or an empty
// piece, fails, and ranges appended before the failure stay in out.
bool ParsePorts(std::string_view s, std::vector<std::pair<uint16_t, uint16_t>>& out) {
  // "80", "8000-9000", and several joined by "/".
  while (true) {
    auto slash = s.find('/');
    std::string_view one = s.substr(0, slash);
    auto dash = one.find('-');
    auto a = Port(one.substr(0, dash));
    auto b = dash == std::string_view::npos ? a : Port(one.substr(dash + 1));
    if (!a || !b || *a > *b) return false;
    out.emplace_back(*a, *b);
    if (slash == std::string_view::npos) return true;
    s.remove_prefix(slash + 1);
  }
}

struct TypeName {
  const char* name;
  RuleType type;
};
// Names are matched exactly after upper-casing. IP-CIDR6 is a second name for IpCidr, and the
// prefix parser decides the address family.
constexpr std::array<TypeName, 15> kTypes{{
    {"DOMAIN", RuleType::Domain},
    {"DOMAIN-SUFFIX", RuleType::DomainSuffix},
    {"DOMAIN-KEYWORD", RuleType::DomainKeyword},
    {"DOMAIN-WILDCARD", RuleType::DomainWildcard},
    {"IP-CIDR", RuleType::IpCidr},
    {"IP-CIDR6", RuleType::IpCidr},
    {"SRC-IP-CIDR", RuleType::SrcIpCidr},
    {"DST-PORT", RuleType::DstPort},
    {"SRC-PORT", RuleType::SrcPort},
    {"NETWORK", RuleType::Network},
    {"GEOIP", RuleType::GeoIP},
    {"AND", RuleType::And},
    {"OR", RuleType::Or},
    {"NOT", RuleType::Not},
    {"MATCH", RuleType::Match},
}};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

common::Error Bad(std::string_view text, const std::string& why) {
  return common::Error("rule \"" + std::string(text) + "\": " + why);
}

// Parses `text` (a whole rule, or a sub-rule without target when !withTarget) into `r`.
// Returns false with `unknown` set for an unknown type.
common::Result<bool> ParseInto(std::string_view text, bool withTarget, int depth, Rule& r,
                               std::string* unknown, std::string_view whole) {
  // whole is the top-level text, so errors from sub-rules still quote the full rule; depth rises
  // by one per parenthesised level.
  if (depth > kMaxNesting) return common::Fail(Bad(whole, "nested too deeply"));
  text = Trim(text);
  auto comma = text.find(',');
  std::string typeName = Upper(Trim(text.substr(0, comma)));
  std::string_view rest = comma == std::string_view::npos ? "" : text.substr(comma + 1);
  const TypeName* t = nullptr;
  for (const auto& k : kTypes)
    if (typeName == k.name) t = &k;
  // An unknown type is not an error: false lets the caller skip the rule, and an unknown type
  // inside AND/OR/NOT makes the whole rule unknown.
  if (!t) {
    *unknown = typeName;
    return false;
  }
  r.type = t->type;

  std::vector<std::string_view> tail;  // target and options
  if (r.type == RuleType::And || r.type == RuleType::Or || r.type == RuleType::Not) {
    rest = Trim(rest);
    // For "AND,((DOMAIN,a.com),(NETWORK,udp)),Proxy", rest starts at the outer '(', list holds the
    // two sub-rules and after is ",Proxy".
    size_t close = rest.empty() || rest[0] != '(' ? std::string_view::npos : MatchingParen(rest);
    if (close == std::string_view::npos)
      return common::Fail(Bad(whole, "expected a parenthesised list of rules"));
    std::string_view list = rest.substr(1, close - 1);
    std::string_view after = Trim(rest.substr(close + 1));
    while (true) {
      list = Trim(list);
      if (list.empty()) break;
      size_t end = list[0] == '(' ? MatchingParen(list) : std::string_view::npos;
      if (end == std::string_view::npos)
        return common::Fail(Bad(whole, "expected a parenthesised rule"));
      Rule sub;
      // Sub-rules parse without a target, so a third field inside one, as in (DOMAIN,a.com,Proxy),
      // is read as an option and rejected.
      auto ok = ParseInto(list.substr(1, end - 1), false, depth + 1, sub, unknown, whole);
      if (!ok) return ok;
      if (!*ok) return false;
      r.subs.push_back(std::move(sub));
      list = Trim(list.substr(end + 1));
      if (!list.empty()) {
        if (list[0] != ',') return common::Fail(Bad(whole, "expected ',' between rules"));
        list.remove_prefix(1);
      }
    }
    if (r.subs.empty()) return common::Fail(Bad(whole, "no rules inside"));
    if (r.type == RuleType::Not && r.subs.size() != 1)
      return common::Fail(Bad(whole, "NOT takes exactly one rule"));
    if (!after.empty()) {
      if (after[0] != ',') return common::Fail(Bad(whole, "unexpected text after the rules"));
      tail = SplitCommas(after.substr(1));
    }
  } else if (r.type == RuleType::Match) {
    // A top-level MATCH reads its target from rest; a sub-rule (MATCH) with nothing after the type
    // has no tail.
    if (!rest.empty() || withTarget) tail = SplitCommas(rest);
  } else {
    // Field types need a comma and a non-empty value, so "DOMAIN" and "DOMAIN,,Proxy" both fail.
    if (comma == std::string_view::npos) return common::Fail(Bad(whole, "value is missing"));
    auto fields = SplitCommas(rest);
    std::string_view value = fields[0];
    tail.assign(fields.begin() + 1, fields.end());
    if (value.empty()) return common::Fail(Bad(whole, "value is missing"));
    switch (r.type) {
      case RuleType::Domain:
      case RuleType::DomainSuffix:
      case RuleType::DomainKeyword:
      case RuleType::DomainWildcard: {
        // Stored lower case without trailing dots, and DOMAIN-SUFFIX also without its leading dot,
        // so .example.com and example.com are the same rule. Route normalises the flow's domain
        // the same way.
        r.value = AsciiLower(value);
        while (r.value.ends_with('.')) r.value.pop_back();
        if (r.type == RuleType::DomainSuffix && r.value.starts_with('.')) r.value.erase(0, 1);
        break;
      }
      case RuleType::IpCidr:
      case RuleType::SrcIpCidr: {
        auto c = CIDR::Parse(value);
        // A bare address becomes a single-address prefix, /32 for IPv4 and /128 for IPv6.
        if (!c) {
          // A bare address means the address alone.
          if (auto ip = IP::Parse(value)) c = CIDR{*ip, uint8_t(ip->v6 ? 128 : 32)};
        }
        if (!c) return common::Fail(Bad(whole, "\"" + std::string(value) + "\" is not a prefix"));
        r.cidr = *c;
        break;
      }
      case RuleType::DstPort:
      case RuleType::SrcPort:
        if (!ParsePorts(value, r.ports))
          return common::Fail(Bad(whole, "\"" + std::string(value) + "\" is not a port or range"));
        break;
      case RuleType::Network: {
        std::string n = AsciiLower(value);
        if (n == "tcp")
          r.network = proxycore::Network::Tcp;
        else if (n == "udp")
          r.network = proxycore::Network::Udp;
        else
          return common::Fail(Bad(whole, "\"" + std::string(value) + "\" is not tcp or udp"));
        break;
      }
      case RuleType::GeoIP:
        // Upper-cased so SetGeo can compare it with LAN, PRIVATE and the home code.
        r.value = Upper(value);
        break;
      default:
        break;
    }
  }

  size_t opts = 0;
  if (withTarget) {
    // The target is the first tail field; every field after it must be no-resolve, in any letter
    // case.
    if (tail.empty() || tail[0].empty()) return common::Fail(Bad(whole, "target is missing"));
    r.target = std::string(tail[0]);
    opts = 1;
  }
  for (size_t i = opts; i < tail.size(); ++i) {
    if (AsciiLower(tail[i]) == "no-resolve")
      r.noResolve = true;
    else
      return common::Fail(Bad(whole, "option \"" + std::string(tail[i]) + "\" is not supported"));
  }
  return true;
}

const std::vector<CIDR>& PrivateRanges() {
  // Built once on first use and shared by all routers afterwards.
  static const std::vector<CIDR> ranges = [] {
    std::vector<CIDR> v;
    for (const char* s : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                          "169.254.0.0/16", "100.64.0.0/10", "::1/128", "fc00::/7", "fe80::/10"})
      v.push_back(*CIDR::Parse(s));
    return v;
  }();
  return ranges;
}

// An IPv4 address written as IPv4-mapped IPv6 matches as IPv4.
IP Unmapped(const IP& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!ip.v6 || !std::equal(kPrefix, kPrefix + 12, ip.bytes.begin())) return ip;
  IP v4;
  std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
  return v4;
}

template <class Pred>
bool AnyDestinationIP(const Rule& r, MatchInput& in, Pred pred) {
  // A known destination address is used alone and the domain is not resolved.
  if (in.md.dst.ip) return pred(Unmapped(*in.md.dst.ip));
  if (in.domain.empty() || r.noResolve || !in.resolve) return false;
  // The lookup result is cached in in.resolved so later rules in the same Route call reuse it. A
  // no-resolve rule or a missing resolver leaves a domain-only flow unmatched.
  if (!in.resolved) in.resolved = in.resolve(in.domain);
  for (const IP& ip : *in.resolved)
    if (pred(Unmapped(ip))) return true;
  return false;
}

bool InPorts(const Rule& r, uint16_t port) {
  // Ranges are inclusive at both ends; an empty list matches no port.
  for (auto [a, b] : r.ports)
    if (port >= a && port <= b) return true;
  return false;
}

}  // namespace

common::Result<std::optional<Rule>> ParseRule(std::string_view text, std::string* unknown) {
  Rule r;
  // The trimmed text is kept for error messages and passed down as whole.
  r.text = std::string(Trim(text));
  auto ok = ParseInto(text, true, 0, r, unknown, r.text);
  if (!ok) return common::Fail(ok.error());
  // An empty optional marks an unknown type, with its name left in unknown.
  if (!*ok) return std::optional<Rule>();
  return std::optional<Rule>(std::move(r));
}

bool Matches(const Rule& r, MatchInput& in) {
  switch (r.type) {
    case RuleType::Domain:
      // Domain rules never match a flow known only by its address.
      return !in.domain.empty() && in.domain == r.value;
    case RuleType::DomainSuffix:
      return !in.domain.empty() && DomainHasSuffix(in.domain, r.value);
    case RuleType::DomainKeyword:
      return !in.domain.empty() && in.domain.find(r.value) != std::string::npos;
    case RuleType::DomainWildcard:
      return !in.domain.empty() && WildcardMatch(r.value, in.domain, false);
    case RuleType::IpCidr:
      return AnyDestinationIP(r, in, [&](const IP& ip) { return r.cidr.Contains(ip); });
    case RuleType::SrcIpCidr:
      return r.cidr.Contains(Unmapped(in.md.srcIP));
    case RuleType::DstPort:
      return InPorts(r, in.md.dst.port);
    case RuleType::SrcPort:
      return InPorts(r, in.md.srcPort);
    case RuleType::Network:
      return in.md.network == r.network;
    case RuleType::GeoIP:
      // Checked before AnyDestinationIP, so a GEOIP code without a list never triggers a lookup.
      if (r.geo == Rule::Geo::Never) return false;
      return AnyDestinationIP(r, in, [&](const IP& ip) {
        // Private uses the fixed list from PrivateRanges; Home uses the prefixes given to
        // NewRouter.
        const auto& set = r.geo == Rule::Geo::Private ? PrivateRanges() : in.home;
        for (const CIDR& c : set)
          if (c.Contains(ip)) return true;
        return false;
      });
    case RuleType::And:
      // AND and OR stop at the first sub-rule that decides, so later sub-rules, and any lookup
      // they would need, may not run.
      for (const Rule& s : r.subs)
        if (!Matches(s, in)) return false;
      return true;
    case RuleType::Or:
      for (const Rule& s : r.subs)
        if (Matches(s, in)) return true;
      return false;
    case RuleType::Not:
      // The parser accepts NOT only with exactly one sub-rule.
      return !Matches(r.subs[0], in);
    case RuleType::Match:
      return true;
  }
  // Reached only for a type value outside the listed enumerators.
  return false;
}

}  // namespace proxycore::rules_internal

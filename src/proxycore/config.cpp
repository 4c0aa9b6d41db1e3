// Reading the configuration document. Unknown keys are logged and skipped so that a richer server
// configuration still loads; a known key whose value we cannot honour fails the whole document,
// because silently doing something else with the user's traffic is worse than not connecting.

#include "proxycore/config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <set>

#include "proxycore/router.h"
#include "proxycore/rules_util.h"

namespace proxycore {
namespace {

using Json = nlohmann::ordered_json;

// Thrown inside this file only; ParseConfig turns it into an error value.
struct Refusal {
  // The message carried out of the Reader; ParseConfig prefixes it with "config: " and returns it
  // as the failure text.
  std::string text;
};

// Documents larger or deeper than any real configuration are refused before parsing: the JSON
// parser recurses per nesting level.
constexpr size_t kMaxDocument = 16 << 20;
// The longest name the system gives a TUN's interface (Linux: IFNAMSIZ - 1; Windows: an
// adapter's friendly name), set by the build for the system.
constexpr size_t kMaxDeviceName = OSTREL_MAX_TUN_NAME;
// Checked by TooDeep on the raw text before parsing, so a document with a 65th nested bracket is
// refused without ever reaching the parser.
constexpr int kMaxDepth = 64;

// Every validation failure in this file leaves through here. The first failure unwinds the whole
// Read, so a partly filled Config is never returned.
[[noreturn]] void Refuse(std::string text) {
  throw Refusal{std::move(text)};
}

// The value as the document wrote it, cut short for error texts.
std::string Shown(const Json& v) {
  // Compact dump with the replace error handler, so a value holding invalid UTF-8 still prints and
  // never throws while an error text is being built.
  std::string s = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Keeps error texts bounded: a longer dump becomes 77 characters plus "...", which is exactly
  // 80.
  if (s.size() > 80) s = s.substr(0, 77) + "...";
  return s;
}

std::string Quoted(std::string_view s) {
  // Wraps the text in a JSON string before dumping it, so it shows up quoted, with quotes and
  // control characters escaped, and cut short like any other value.
  return Shown(Json(std::string(s)));
}

std::string Lower(std::string s) {
  // ASCII only; other bytes pass through unchanged. Keywords, modes and host names are compared
  // after this.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

bool IsNull(const Json* v) {
  // Treats an absent key and an explicit null the same, which is how every section here reads
  // null: as not given.
  return v == nullptr || v->is_null();
}

// Walks one parsed document and builds a Config from it. Refusal aborts the walk. The fields at
// the end hold state for a single document, so ParseConfig makes a new Reader for each call.
class Reader {
 public:
  // Only a reference to the sink is kept, so the sink must outlive the Reader. ParseConfig
  // guarantees this because its Reader lives only for the call.
  explicit Reader(const LogSink& log) : log_(log) {}

  void Info(const std::string& text) const {
    // An empty sink drops the message; logging never affects parsing.
    if (log_) log_(LogLevel::Info, text);
  }

  void Unknown(const std::string& path) const {
    Info("config: ignoring unknown key " + Quoted(path));
  }

  static bool Bool(const std::string& key, const Json& v) {
    // Accepts JSON booleans, and also the strings "true" and "false" in any case, such as "TRUE".
    // Numbers like 0 or 1 are refused.
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
      std::string s = Lower(v.get<std::string>());
      if (s == "true") return true;
      if (s == "false") return false;
    }
    Refuse(key + ": expected true or false, got " + Shown(v));
  }

  // Accepts four spellings of a number and then applies one range check. Examples: 8080 and "8080"
  // give 8080; 3.0 gives 3; -1, 3.5 and "80x" are refused.
  static uint64_t Uint(const std::string& key, const Json& v, uint64_t min, uint64_t max) {
    uint64_t n = 0;
    bool ok = false;
    if (v.is_number_unsigned()) {
      n = v.get<uint64_t>();
      ok = true;
    } else if (v.is_number_integer()) {
      // A negative signed value fails here rather than wrapping around into a huge unsigned one.
      ok = v.get<int64_t>() >= 0;
      n = ok ? uint64_t(v.get<int64_t>()) : 0;
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      // The float must be whole and at most 1e18, so the cast back to double reproduces it
      // exactly. Fractions and out-of-range values fail.
      ok = d >= 0 && d <= 1e18 && double(uint64_t(d)) == d;
      n = ok ? uint64_t(d) : 0;
    } else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      // from_chars takes digits only, so a sign, a leading space or trailing text fails. A value
      // too large for 64 bits fails through ec.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      // The empty check makes "" fail rather than count as zero.
      ok = !s.empty() && ec == std::errc() && p == s.data() + s.size();
    }
    if (!ok || n < min || n > max)
      Refuse(key + ": expected a whole number from " + std::to_string(min) + " to " +
             std::to_string(max) + ", got " + Shown(v));
    return n;
  }

  static std::string String(const std::string& key, const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    // Whole numbers are rendered with dump, so a name or host written as 443 becomes "443".
    // Floats, booleans and objects are refused.
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    Refuse(key + ": expected a text, got " + Shown(v));
  }

  // A list of texts; a single text counts as a list of one, as YAML writers produce it.
  static std::vector<std::string> Strings(const std::string& key, const Json& v) {
    // Each element goes through String, so a list may mix texts and whole numbers, but it may not
    // nest lists.
    std::vector<std::string> out;
    if (v.is_string()) {
      out.push_back(v.get<std::string>());
      return out;
    }
    if (!v.is_array()) Refuse(key + ": expected a list of texts, got " + Shown(v));
    for (const Json& e : v) out.push_back(String(key, e));
    return out;
  }

  static const Json& Object(const std::string& key, const Json& v) {
    if (!v.is_object()) Refuse(key + ": expected an object, got " + Shown(v));
    // Returns the same reference, so callers can check the type and use the value in one
    // expression.
    return v;
  }

  static CIDR Cidr(const std::string& key, const Json& v, bool v4Only) {
    std::string s = String(key, v);
    auto c = CIDR::Parse(s);
    // v4Only refuses IPv6 prefixes. It is set for the fake-IP pool and the TUN's own address, and
    // clear for the route lists.
    if (!c || (v4Only && c->ip.v6)) Refuse(key + ": " + Quoted(s) + " is not a valid prefix");
    return *c;
  }

  // Keys are handled in document order, since ordered_json keeps insertion order. Any check that
  // needs two sections is left until after the loop, because dns may come before or after tun.
  Config Read(const Json& doc) {
    if (!doc.is_object()) Refuse("the document is not a JSON object");
    Config cfg;
    const Json* tunJ = nullptr;
    // Set by Tun only when inet4-address is given. It decides below whether an overlap is trimmed
    // or refused.
    bool tunInet4Given = false;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const std::string& k = it.key();
      const Json& v = it.value();
      // A null top-level value is treated as if the key were absent, so it keeps Config's default.
      if (v.is_null()) continue;
      if (k == "mode") {
        std::string m = Lower(String(k, v));
        if (m == "rule")
          cfg.mode = Mode::Rule;
        else if (m == "global")
          cfg.mode = Mode::Global;
        else if (m == "direct")
          cfg.mode = Mode::Direct;
        else
          Refuse("mode: " + Shown(v) + " is not supported");
      } else if (k == "log-level") {
        std::string l = Lower(String(k, v));
        if (l == "debug")
          cfg.logLevel = LogLevel::Debug;
        else if (l == "info")
          cfg.logLevel = LogLevel::Info;
        else if (l == "warning")
          cfg.logLevel = LogLevel::Warning;
        else if (l == "error")
          cfg.logLevel = LogLevel::Error;
        else if (l == "silent")
          cfg.logLevel = LogLevel::Silent;
        else
          Refuse("log-level: " + Shown(v) + " is not supported");
      } else if (k == "ipv6") {
        cfg.ipv6 = Bool(k, v);
      } else if (k == "proxies") {
        if (!v.is_array()) Refuse("proxies: expected a list, got " + Shown(v));
        // Each element is parsed with its index, so an error before its name is known can still
        // say where it is, for example "proxies[2]: name is missing".
        for (size_t i = 0; i < v.size(); ++i) cfg.proxies.push_back(Proxy(i, v[i]));
      } else if (k == "proxy-groups") {
        if (!v.is_array()) Refuse("proxy-groups: expected a list, got " + Shown(v));
        for (size_t i = 0; i < v.size(); ++i) cfg.groups.push_back(Group(i, v[i]));
      } else if (k == "rules") {
        if (!v.is_array()) Refuse("rules: expected a list, got " + Shown(v));
        for (const Json& r : v) {
          // Rule texts are only type-checked here; their content is stored as written.
          if (!r.is_string()) Refuse("rules: expected a list of texts, got " + Shown(r));
          cfg.rules.push_back(r.get<std::string>());
        }
      } else if (k == "dns") {
        cfg.dns = Dns(Object(k, v));
      } else if (k == "tun") {
        tunJ = &Object(k, v);
        // The pointer to the tun object is kept alongside the parsed result.
        cfg.tun = Tun(*tunJ, &tunInet4Given);
      } else if (k == "hosts") {
        Hosts(Object(k, v), cfg.hosts);
      } else {
        Unknown(k);
      }
    }
    // Names can only be checked once both the proxies and proxy-groups lists have been read,
    // whichever came first.
    CheckNames(cfg);
    // The pool hands out addresses that the TUN inbound must see as destinations; an overlap
    // with the adapter's own subnet would make some of them its own addresses.
    // A defaulted adapter subnet inside the range is left out of the pool instead: a server
    // that asks for fake-IP without naming the adapter's address must still load.
    if (cfg.dns.enable && cfg.dns.enhancedMode == DnsConfig::EnhancedMode::FakeIP &&
        Overlap(cfg.dns.fakeIPRange, cfg.tun.inet4Address) && !tunInet4Given &&
        cfg.dns.fakeIPRange.bits < cfg.tun.inet4Address.bits && cfg.dns.fakeIPRange.bits <= 28)
      cfg.dns.fakeIPExclude = cfg.tun.inet4Address;
    else if (cfg.dns.enable && cfg.dns.enhancedMode == DnsConfig::EnhancedMode::FakeIP &&
             Overlap(cfg.dns.fakeIPRange, cfg.tun.inet4Address))
      Refuse("dns.fake-ip-range " + Quoted(fakeRangeText_) + " overlaps tun.inet4-address " +
             Quoted(tunInet4Given ? tunInet4Text_ : cfg.tun.inet4Address.String()));
    // The value is moved into the Result by ParseConfig's return.
    return cfg;
  }

 private:
  // Two prefixes overlap exactly when one contains the other's address; CIDR prefixes cannot
  // partly overlap.
  static bool Overlap(const CIDR& a, const CIDR& b) { return a.Contains(b.ip) || b.Contains(a.ip); }

  static void CheckNames(const Config& cfg) {
    // Proxies and groups share one namespace, so a group named like a proxy is refused as used
    // twice, just like two proxies with the same name.
    std::set<std::string> seen;
    auto add = [&](const std::string& name, const char* what) {
      // Built-in target names cannot be taken by a user entry, whatever the entry is.
      if (name == kDirect || name == kReject || name == kRejectDrop || name == kPass)
        Refuse(std::string(what) + " name " + Quoted(name) + " is reserved for a built-in");
      if (!seen.insert(name).second)
        Refuse(std::string(what) + " name " + Quoted(name) + " is used twice");
    };
    for (const auto& p : cfg.proxies) add(p.name, "proxy");
    for (const auto& g : cfg.groups) add(g.name, "proxy group");
  }

  // Colons are stripped wherever they appear, so both "AB:CD:..." and a plain run of 64 hex digits
  // are read. Exactly 32 bytes must come out.
  static std::vector<uint8_t> Fingerprint(const std::string& key, const std::string& text) {
    std::vector<uint8_t> out;
    std::string hex;
    for (char c : text)
      if (c != ':') hex += c;
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Any length other than 64 leaves out empty, and the check below refuses it.
    if (hex.size() == 64) {
      for (size_t i = 0; i < 64; i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) {
          // One bad digit empties the partial result, so the size check below fails.
          out.clear();
          break;
        }
        // Each pair of hex digits becomes one byte, high digit first; for example "1f" gives 0x1f.
        out.push_back(uint8_t(hi << 4 | lo));
      }
    }
    if (out.size() != 32)
      Refuse(key + ": " + Quoted(text) + " is not a SHA-256 fingerprint in hex");
    return out;
  }

  // Name and type are read first, so every later error names the proxy instead of its index. The
  // remaining keys are then checked in one pass.
  VlessProxy Proxy(size_t index, const Json& v) {
    std::string where = "proxies[" + std::to_string(index) + "]";
    Object(where, v);
    VlessProxy p;
    // const operator[] is used only after contains has confirmed the key exists.
    const Json* name = v.contains("name") ? &v["name"] : nullptr;
    if (IsNull(name)) Refuse(where + ": name is missing");
    p.name = String(where + ".name", *name);
    if (p.name.empty()) Refuse(where + ": name is empty");
    where = "proxy " + Quoted(p.name);
    const Json* type = v.contains("type") ? &v["type"] : nullptr;
    if (IsNull(type)) Refuse(where + ": type is missing");
    std::string t = Lower(String(where + ": type", *type));
    // Only VLESS is handled; any other type fails the document instead of being skipped.
    if (t != "vless") Refuse(where + ": type " + Shown(*type) + " is not supported");

    // Checked after the loop, so server, port and uuid may appear in any order.
    bool haveServer = false, havePort = false, haveUuid = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      const Json& val = it.value();
      std::string key = where + ": " + k;
      if (k == "name" || k == "type") continue;
      // A present refusal is refused even when empty: the server meant something by it.
      if (k == "reality-opts") Refuse(key + " is not supported");
      if (val.is_null()) continue;
      if (k == "server") {
        p.server = String(key, val);
        // An empty server string leaves haveServer false, so it is reported as missing.
        haveServer = !p.server.empty();
      } else if (k == "port") {
        p.port = uint16_t(Uint(key, val, 1, 65535));
        havePort = true;
      } else if (k == "udp") {
        p.udp = Bool(key, val);
      } else if (k == "uuid") {
        std::string u = String(key, val);
        auto uuid = ParseUUID(u);
        if (!uuid) Refuse(key + ": " + Quoted(u) + " is not a UUID");
        p.uuid = *uuid;
        haveUuid = true;
      } else if (k == "flow" || k == "packet-encoding") {
        std::string f = String(key, val);
        // Only an empty value is accepted for these keys; any setting at all is refused.
        if (!f.empty()) Refuse(key + " " + Quoted(f) + " is not supported");
      } else if (k == "encryption") {
        std::string e = String(key, val);
        // "none" and the empty string both mean no VLESS encryption; anything else is refused.
        if (!e.empty() && e != "none") Refuse(key + " " + Quoted(e) + " is not supported");
      } else if (k == "tls") {
        p.tls = Bool(key, val);
      } else if (k == "servername") {
        p.servername = String(key, val);
      } else if (k == "alpn") {
        p.alpn = Strings(key, val);
      } else if (k == "skip-cert-verify") {
        p.skipCertVerify = Bool(key, val);
      } else if (k == "fingerprint") {
        std::string f = String(key, val);
        // An empty fingerprint leaves the field unset instead of being refused.
        if (!f.empty()) p.fingerprint = Fingerprint(key, f);
      } else if (k == "client-fingerprint") {
        p.clientFingerprint = String(key, val);
        // The notice is logged once per document, at the first proxy that sets a non-empty value.
        if (!p.clientFingerprint.empty() && !clientFingerprintLogged_) {
          clientFingerprintLogged_ = true;
          Info("config: client-fingerprint " + Quoted(p.clientFingerprint) +
               " accepted; the TLS ClientHello is OpenSSL's own");
        }
      } else if (k == "network") {
        std::string n = Lower(String(key, val));
        if (n == "tcp")
          p.network = VlessProxy::Network::Tcp;
        else if (n == "ws")
          p.network = VlessProxy::Network::Ws;
        else
          Refuse(key + " " + Shown(val) + " is not supported");
      } else if (k == "ws-opts") {
        // ws-opts are parsed whether or not network is ws.
        p.ws = Ws(key, Object(key, val));
      } else {
        Unknown(where + "." + k);
      }
    }
    if (!haveServer) Refuse(where + ": server is missing");
    if (!havePort) Refuse(where + ": port is missing");
    if (!haveUuid) Refuse(where + ": uuid is missing");
    return p;
  }

  // Reads ws-opts. Keys are prefixed with the caller's key, so errors read like proxy "a":
  // ws-opts.path.
  WsOptions Ws(const std::string& where, const Json& v) {
    WsOptions ws;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      const Json& val = it.value();
      std::string key = where + "." + k;
      if (val.is_null()) continue;
      if (k == "path") {
        ws.path = String(key, val);
        // An empty path is replaced by "/", the root, rather than refused.
        if (ws.path.empty()) ws.path = "/";
      } else if (k == "headers") {
        Object(key, val);
        for (auto h = val.begin(); h != val.end(); ++h) {
          // Header values go through String, so a number is accepted and written as its decimal
          // text.
          std::string value = String(key + "." + h.key(), h.value());
          // A header line is written as given; a line break in it would inject more lines.
          if (h.key().find_first_of("\r\n:") != std::string::npos || h.key().empty() ||
              value.find_first_of("\r\n") != std::string::npos)
            Refuse(key + ": " + Quoted(h.key()) + " is not a valid header");
          // Headers keep document order; a repeated key is kept twice, not merged.
          ws.headers.emplace_back(h.key(), value);
        }
      } else if (k == "max-early-data") {
        // The limit is 0 to 1<<20, that is 1048576 bytes.
        ws.maxEarlyData = uint32_t(Uint(key, val, 0, 1 << 20));
      } else if (k == "early-data-header-name") {
        ws.earlyDataHeaderName = String(key, val);
        // An empty name falls back to the standard WebSocket subprotocol header.
        if (ws.earlyDataHeaderName.empty()) ws.earlyDataHeaderName = "Sec-WebSocket-Protocol";
      } else if (k == "v2ray-http-upgrade") {
        ws.v2rayHttpUpgrade = Bool(key, val);
      } else {
        Unknown(where + "." + k);
      }
    }
    return ws;
  }

  // Same order as Proxy: name, then type, then the other keys. Member names in proxies are kept as
  // written and are not matched against the proxy list here.
  ProxyGroup Group(size_t index, const Json& v) {
    std::string where = "proxy-groups[" + std::to_string(index) + "]";
    Object(where, v);
    ProxyGroup g;
    if (!v.contains("name") || v["name"].is_null()) Refuse(where + ": name is missing");
    g.name = String(where + ".name", v["name"]);
    if (g.name.empty()) Refuse(where + ": name is empty");
    where = "proxy group " + Quoted(g.name);
    if (!v.contains("type") || v["type"].is_null()) Refuse(where + ": type is missing");
    std::string t = Lower(String(where + ": type", v["type"]));
    if (t == "select")
      g.type = ProxyGroup::Type::Select;
    else if (t == "url-test")
      g.type = ProxyGroup::Type::UrlTest;
    else if (t == "fallback")
      g.type = ProxyGroup::Type::Fallback;
    else
      Refuse(where + ": type " + Shown(v["type"]) + " is not supported");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      const Json& val = it.value();
      std::string key = where + ": " + k;
      // A null value for any key is skipped like an absent one.
      if (k == "name" || k == "type" || val.is_null()) continue;
      if (k == "proxies") {
        g.proxies = Strings(key, val);
      } else if (k == "url") {
        g.url = String(key, val);
      } else if (k == "interval") {
        // The interval runs from 1 second up to 604800, which is one week.
        g.intervalSeconds = uint32_t(Uint(key, val, 1, 7 * 24 * 3600));
      } else if (k == "tolerance") {
        // Tolerance runs from 0 to 600000 ms, which is ten minutes.
        g.toleranceMs = uint32_t(Uint(key, val, 0, 600000));
      } else {
        Unknown(where + "." + k);
      }
    }
    // This also catches an explicit empty list, not only a missing key.
    if (g.proxies.empty()) Refuse(where + ": it has no proxies");
    // Select groups are switched by hand; url-test and fallback need a URL to probe their members.
    if (g.type != ProxyGroup::Type::Select && g.url.empty())
      Refuse(where + ": url is missing (needed to check its members)");
    return g;
  }

  static DnsUpstream Upstream(const std::string& key, const std::string& text) {
    DnsUpstream u;
    u.text = text;
    std::string_view rest = text;
    // Refuse never returns, so bad() only gives the early returns a type.
    auto bad = [&]() -> DnsUpstream { Refuse(key + ": " + Quoted(text) + " is not supported"); };
    // Fragments and query strings are refused outright rather than dropped.
    if (text.find_first_of("#?") != std::string::npos) return bad();
    auto scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
      std::string s = Lower(std::string(rest.substr(0, scheme)));
      rest = rest.substr(scheme + 3);
      if (s == "udp") {
        u.kind = DnsUpstream::Kind::Udp;
      } else if (s == "tcp") {
        u.kind = DnsUpstream::Kind::Tcp;
      } else if (s == "tls") {
        u.kind = DnsUpstream::Kind::Tls;
        u.port = 853;
      } else if (s == "https") {
        u.kind = DnsUpstream::Kind::Https;
        u.port = 443;
        // The HTTPS defaults can be replaced by a port or path written in the text.
        u.path = "/dns-query";
      } else {
        return bad();
      }
    }
    if (u.kind == DnsUpstream::Kind::Https) {
      auto slash = rest.find('/');
      if (slash != std::string_view::npos) {
        u.path = std::string(rest.substr(slash));
        rest = rest.substr(0, slash);
      }
    } else if (rest.find('/') != std::string_view::npos) {
      return bad();
    }
    auto hp = SplitHostPort(rest);
    if (!hp) return bad();
    u.host = hp->first;
    // An explicit port replaces the scheme's default. A port of 0, or no port when the default is
    // 0, is refused just below.
    if (hp->second) u.port = *hp->second;
    if (u.host.empty() || u.port == 0) return bad();
    if (!IP::Parse(u.host) && !ValidHostName(u.host)) return bad();
    return u;
  }

  // Reads the dns section. It also records the range text for the overlap message built in Read.
  DnsConfig Dns(const Json& v) {
    DnsConfig d;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      const Json& val = it.value();
      std::string key = "dns." + k;
      if (val.is_null()) continue;
      if (k == "enable") {
        d.enable = Bool(key, val);
      } else if (k == "ipv6") {
        d.ipv6 = Bool(key, val);
      } else if (k == "enhanced-mode") {
        std::string m = Lower(String(key, val));
        if (m == "fake-ip")
          d.enhancedMode = DnsConfig::EnhancedMode::FakeIP;
        else if (m == "redir-host" || m == "normal")
          d.enhancedMode = DnsConfig::EnhancedMode::Normal;
        else
          Refuse(key + ": " + Shown(val) + " is not supported");
      } else if (k == "fake-ip-range") {
        // The text is kept as written, because Read's error shows it rather than the parsed
        // prefix.
        fakeRangeText_ = String(key, val);
        d.fakeIPRange = Cidr(key, val, true);
        // The pool leaves out the network, broadcast and first addresses.
        if (d.fakeIPRange.bits > 29) Refuse(key + ": " + Shown(val) + " is too small a range");
      } else if (k == "fake-ip-filter") {
        // A fake-ip-filter replaces any earlier list instead of adding to it. Entries are
        // lowercased so they match lowercased names.
        d.fakeIPFilter.clear();
        for (auto& s : Strings(key, val)) d.fakeIPFilter.push_back(Lower(s));
      } else if (k == "default-nameserver") {
        for (auto& s : Strings(key, val)) {
          std::string_view a = s;
          if (a.starts_with("udp://")) a.remove_prefix(6);
          auto hp = SplitHostPort(a);
          std::optional<IP> ip = hp ? IP::Parse(hp->first) : std::nullopt;
          if (!ip || (hp->second && *hp->second != 53))
            Refuse(key + ": " + Quoted(s) + " is not a plain address");
          d.defaultNameserver.push_back(*ip);
        }
      } else if (k == "nameserver") {
        for (auto& s : Strings(key, val)) d.nameserver.push_back(Upstream(key, s));
      } else if (k == "proxy-server-nameserver") {
        for (auto& s : Strings(key, val)) d.proxyServerNameserver.push_back(Upstream(key, s));
      } else {
        Unknown(key);
      }
    }
    // If no range was given, the error text falls back to this default text.
    if (fakeRangeText_.empty()) fakeRangeText_ = "198.18.0.1/16";
    return d;
  }

  static DnsHijack Hijack(const std::string& key, const std::string& text) {
    DnsHijack h;
    std::string_view rest = text;
    auto bad = [&]() -> DnsHijack { Refuse(key + ": " + Quoted(text) + " is not supported"); };
    auto scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
      std::string s = Lower(std::string(rest.substr(0, scheme)));
      if (s == "tcp")
        h.tcp = true;
      else if (s != "udp")
        return bad();
      rest = rest.substr(scheme + 3);
    }
    auto hp = SplitHostPort(rest);
    // A port is required and must not be 0; a host without a port is refused.
    if (!hp || !hp->second || *hp->second == 0) return bad();
    h.port = *hp->second;
    // "any" in any case leaves ip unset, which matches every address.
    if (Lower(hp->first) != "any") {
      h.ip = IP::Parse(hp->first);
      if (!h.ip) return bad();
    }
    return h;
  }

  // Reads the tun section. inet4Given tells Read whether the adapter address came from the
  // document or is the default.
  TunConfig Tun(const Json& v, bool* inet4Given) {
    TunConfig t;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      const Json& val = it.value();
      std::string key = "tun." + k;
      if (val.is_null()) continue;
      if (k == "enable") {
        t.enable = Bool(key, val);
      } else if (k == "device") {
        t.device = String(key, val);
        // An empty device is allowed. A name longer than the system limit, or one holding a slash,
        // whitespace or colon, is refused.
        if (t.device.size() > kMaxDeviceName ||
            t.device.find_first_of("/ \t\n:") != std::string::npos)
          Refuse(key + ": " + Shown(val) + " is not a valid interface name");
      } else if (k == "stack") {
        std::string s = Lower(String(key, val));
        if (s != "system" && s != "gvisor" && s != "mixed")
          Refuse(key + ": " + Shown(val) + " is not supported");
        // Stored lowercased, and only after it has passed the three-way check.
        t.stack = s;
      } else if (k == "mtu") {
        t.mtu = uint32_t(Uint(key, val, 576, 65535));
      } else if (k == "inet4-address") {
        std::vector<std::string> list = Strings(key, val);
        // A single text counts as a one-element list here, but two or more prefixes are refused.
        if (list.size() != 1) Refuse(key + ": " + Shown(val) + " must hold exactly one prefix");
        // Cidr validates the prefix first, so the Parse below sees an address that has already
        // parsed once.
        t.inet4Address = Cidr(key, Json(list[0]), true);
        t.inet4Host = *IP::Parse(list[0].substr(0, list[0].find('/')));
        // Kept so Read's overlap error can quote the address exactly as the user wrote it.
        tunInet4Text_ = list[0];
        *inet4Given = true;
      } else if (k == "auto-route") {
        t.autoRoute = Bool(key, val);
      } else if (k == "auto-detect-interface") {
        t.autoDetectInterface = Bool(key, val);
      } else if (k == "dns-hijack") {
        for (auto& s : Strings(key, val)) t.dnsHijack.push_back(Hijack(key, s));
      } else if (k == "route-address") {
        // Route lists accept both IPv4 and IPv6 prefixes, unlike inet4-address.
        for (auto& s : Strings(key, val)) t.routeAddress.push_back(Cidr(key, Json(s), false));
      } else if (k == "route-exclude-address") {
        for (auto& s : Strings(key, val))
          t.routeExcludeAddress.push_back(Cidr(key, Json(s), false));
      } else if (k == "udp-timeout") {
        // Allowed from 1 second to 86400, which is one day.
        t.udpTimeoutSeconds = uint32_t(Uint(key, val, 1, 24 * 3600));
      } else {
        Unknown(key);
      }
    }
    // Logged every time a tun section is read, even one that never names a stack; in that case the
    // default value is shown.
    Info("config: tun.stack " + Quoted(t.stack) + " asked; one stack serves all");
    return t;
  }

  // Writes into the caller's map. Names are lowercased and stripped of trailing dots, so
  // "Host.LAN." and "host.lan" are the same entry and the later one wins.
  static void Hosts(const Json& v, std::map<std::string, IP>& out) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string key = "hosts." + it.key();
      const Json& val = it.value();
      if (val.is_null()) continue;
      std::vector<std::string> list = Strings(key, val);
      if (list.size() != 1) Refuse(key + ": " + Shown(val) + " must hold exactly one address");
      auto ip = IP::Parse(list[0]);
      if (!ip) Refuse(key + ": " + Quoted(list[0]) + " is not an IP address");
      std::string name = Lower(it.key());
      while (!name.empty() && name.back() == '.') name.pop_back();
      // A key made only of dots, such as ".", becomes empty here and is refused.
      if (name.empty()) Refuse(key + ": the name is empty");
      out[name] = *ip;
    }
  }

  // Only a reference is held; see the constructor.
  const LogSink& log_;
  // Limits the client-fingerprint notice to one line per document.
  bool clientFingerprintLogged_ = false;
  // Set by Dns; read by the overlap check in Read.
  std::string fakeRangeText_;
  // Set by Tun when inet4-address is given; read by the overlap check in Read.
  std::string tunInet4Text_;
};

// Nesting depth of the document outside strings; the parser is not asked to go deeper.
bool TooDeep(std::string_view text) {
  // Counts bracket nesting outside strings, without parsing. Closing brackets lower the count, so
  // "[[]][[]]" never goes deeper than 2.
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // A backslash escapes the next character, so \" does not end the string and a bracket inside
      // a string is not counted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Stops at the first bracket that goes past kMaxDepth, without scanning the rest of the
      // text.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// Reads the 8-4-4-4-12 text form into 16 bytes. Case is ignored, and hyphens are required at
// exactly the four separator positions.
std::optional<std::array<uint8_t, 16>> ParseUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> out{};
  size_t n = 0;
  for (size_t i = 0; i < 36; ++i) {
    char c = text[i];
    // Positions 8, 13, 18 and 23 are the hyphens, so the other 32 characters are hex digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    // An even digit count fills the high nibble of the next byte and an odd count fills its low
    // nibble, so "1f" becomes 0x1f.
    if (n % 2 == 0)
      out[n / 2] = uint8_t(d << 4);
    else
      out[n / 2] |= uint8_t(d);
    ++n;
  }
  return out;
}

// Cheap checks on the raw text run first, then the parse, then the Reader. Every error, whatever
// its kind, comes back as a Fail text starting with "config: ".
common::Result<Config> ParseConfig(std::string_view json, const LogSink& log) {
  // kMaxDocument is 16 << 20 bytes, so the message reads 16 MiB.
  if (json.size() > kMaxDocument)
    return common::Fail("config: the document is larger than " +
                        std::to_string(kMaxDocument >> 20) + " MiB");
  // Runs before Json::parse so the parser never recurses deeper than kMaxDepth.
  if (TooDeep(json))
    return common::Fail("config: the document nests deeper than " + std::to_string(kMaxDepth) +
                        " levels");
  try {
    Json doc = Json::parse(json);
    // A new Reader for each call, so per-document state such as the fingerprint notice starts
    // fresh.
    Reader r(log);
    return r.Read(doc);
  } catch (const Refusal& r) {
    return common::Fail("config: " + r.text);
  } catch (const nlohmann::json::parse_error& e) {
    return common::Fail(std::string("config: not valid JSON: ") + e.what());
  } catch (const std::exception& e) {
    // Catches any other library exception, such as a nlohmann type error, so none escapes the
    // Result interface.
    return common::Fail(std::string("config: ") + e.what());
  }
}

}  // namespace proxycore

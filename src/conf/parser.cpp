/*
 * Parses wg-quick style text into a Config. Lines are split on newlines, '#' starts a comment, and
 * section headers are matched case-insensitively. Each key=value line goes to interfaceKey or
 * peerKey, which check the value with the small parse helpers and store it. A Peer is built in an
 * optional and is appended to Config::Peers when the next header or the end of input arrives.
 * Errors carry a ParseError payload holding the reason and the offending text, except raw
 * number-syntax errors, which pass through as ParseInt produced them.
 */
#include <algorithm>
#include <cstring>
#include <set>

#include "conf/config.h"
#include "conf/internal.h"

namespace conf {

namespace {

using common::Fail;
using common::Result;
using common::Status;

// The hook through which every parse message passes; no translations are shipped, so the
// messages read as written.
std::string tr(std::string msg) {
  return msg;
}

// Builds an error whose text is the reason followed by the quoted offender, and attaches the same
// pair as a ParseError payload so callers can inspect the parts separately.
common::Error parseError(std::string why, std::string_view offender) {
  ParseError pe{tr(std::move(why)), std::string(offender)};
  std::string text = pe.Text();
  return common::Error::WithPayload(std::move(text), std::move(pe));
}

bool contains(std::string_view s, char c) {
  return s.find(c) != std::string_view::npos;
}

Result<std::vector<std::string_view>> splitList(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string_view part = internal::TrimSpace(
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (part.empty()) return Fail(parseError("Two commas in a row", s));
    out.push_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<IPCidr> parseIPCidr(std::string_view s) {
  std::string_view addrText = s, prefixText;
  bool hasPrefix = false;
  if (size_t slash = s.find('/'); slash != std::string_view::npos) {
    addrText = s.substr(0, slash);
    prefixText = s.substr(slash + 1);
    hasPrefix = true;
  }
  auto addr = IPAddr::Parse(addrText);
  if (!addr) return Fail(parseError("Invalid IP address", s));
  IPCidr r;
  if (auto v4 = addr->To4())
    r.IP = *v4;
  else
    r.IP = *addr;
  int maxPrefix = r.IP.Len() == 4 ? 32 : 128;
  r.Cidr = static_cast<uint8_t>(maxPrefix);
  if (hasPrefix) {
    auto n = internal::ParseInt(prefixText);
    if (!n || *n < 0 || *n > 128 || *n > maxPrefix)
      return Fail(parseError("Invalid network prefix length", s));
    r.Cidr = static_cast<uint8_t>(*n);
  }
  return r;
}

// Syntax and overflow errors come back as ParseInt's own error, not a ParseError. Only a parsed
// value outside 0..65535 is reported as an invalid port.
Result<uint16_t> parsePort(std::string_view s) {
  auto n = internal::ParseInt(s);
  if (!n) return Fail(n.error());
  if (*n < 0 || *n > 65535) return Fail(parseError("Invalid port", s));
  return static_cast<uint16_t>(*n);
}

// Accepts 576 through 65535 inclusive, so 575 and 65536 are both rejected as an invalid MTU.
Result<uint16_t> parseMTU(std::string_view s) {
  auto n = internal::ParseInt(s);
  if (!n) return Fail(n.error());
  if (*n < 576 || *n > 65535) return Fail(parseError("Invalid MTU", s));
  return static_cast<uint16_t>(*n);
}

// The name goes into the error text, as in "Invalid junkPacketCount"; syntax errors still pass
// through from ParseInt unchanged.
Result<uint16_t> parseUint16(std::string_view s, const char* name) {
  auto n = internal::ParseInt(s);
  if (!n) return Fail(n.error());
  if (*n < 0 || *n > 65535) return Fail(parseError(std::string("Invalid ") + name, s));
  return static_cast<uint16_t>(*n);
}

// Same shape as parseUint16, with the bound 4294967295, the largest uint32.
Result<uint32_t> parseUint32(std::string_view s, const char* name) {
  auto n = internal::ParseInt(s);
  if (!n) return Fail(n.error());
  if (*n < 0 || *n > 4294967295LL) return Fail(parseError(std::string("Invalid ") + name, s));
  return static_cast<uint32_t>(*n);
}

// Quiet variant for the magic-header checks: any failure, including bad syntax, becomes nullopt so
// the caller chooses the message.
std::optional<uint32_t> asUint32(std::string_view s) {
  auto n = internal::ParseInt(s);
  if (!n || *n < 0 || *n > 4294967295LL) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// A magic header is one number or a range "min-max"; it is kept as written.
Result<std::string> parseMagicHeader(std::string_view s, const char* name) {
  // The first '-' splits the range, so a leading minus sign is read as an empty min and fails.
  // Example: "100-200" is kept as written, while "200-100" fails with the min > max message.
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) {
    if (!asUint32(s)) return Fail(parseError(std::string("Invalid ") + name, s));
    return std::string(s);
  }
  auto lo = asUint32(s.substr(0, dash));
  if (!lo) return Fail(parseError(std::string("Invalid ") + name + " min value", s));
  auto hi = asUint32(s.substr(dash + 1));
  if (!hi) return Fail(parseError(std::string("Invalid ") + name + " max value", s));
  if (*hi < *lo) return Fail(parseError(std::string("Invalid ") + name + " range: min > max", s));
  return std::string(s);
}

Result<uint16_t> parsePersistentKeepalive(std::string_view s) {
  // "off" yields 0, the same value as writing 0.
  if (s == "off") return uint16_t{0};
  auto n = internal::ParseInt(s);
  if (!n) return Fail(n.error());
  if (*n < 0 || *n > 65535) return Fail(parseError("Invalid persistent keepalive", s));
  return static_cast<uint16_t>(*n);
}

// Yields true only for "off". The words "auto" and "main", and any decimal number that fits in 32
// bits, all mean the table is not off, and the number itself is not kept.
Result<bool> parseTableOff(std::string_view s) {
  if (s == "off") return true;
  if (s == "auto" || s == "main") return false;
  auto n = internal::ParseUint(s, 32);
  if (!n) return Fail(n.error());
  return false;
}

// Decodes with the strict Base64 rules and requires exactly 32 bytes, so a 44-character padded
// string is the usual valid form.
Result<Key> parseKeyBase64(std::string_view s) {
  auto raw = internal::Base64Decode(s);
  if (!raw) return Fail(parseError("Invalid key: " + raw.error().Text(), s));
  if (raw->size() != 32) return Fail(parseError("Keys must decode to exactly 32 bytes", s));
  Key k;
  std::memcpy(k.Bytes.data(), raw->data(), 32);
  return k;
}

// The last colon separates the port, so IPv6 hosts must be bracketed. A host that starts with '[',
// ends with ']' or has a colon after its first character must be "[...]" holding a parsable IPv6
// address. A zone after '%' is ignored for that check but kept in Host. Example:
// "[fe80::1%eth0]:51820" yields host "fe80::1%eth0", while "fe80::1:51820" fails.
Result<Endpoint> parseEndpoint(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Fail(parseError("Missing port from endpoint", s));
  std::string_view host = s.substr(0, colon), portText = s.substr(colon + 1);
  if (host.empty()) return Fail(parseError("Invalid endpoint host", host));
  auto port = parsePort(portText);
  if (!port) return Fail(port.error());
  size_t hostColon = host.find(':');
  bool maybeV6 = host.front() == '[' || host.back() == ']' ||
                 (hostColon != std::string_view::npos && hostColon > 0);
  if (maybeV6) {
    bool ok = host.size() >= 4 && host.front() == '[' && host.back() == ']';
    std::string_view inner;
    if (ok) {
      inner = host.substr(1, host.size() - 2);
      ok = contains(inner, ':');
    }
    if (ok) {
      std::string_view addr = inner;
      if (size_t pct = inner.rfind('%'); pct != std::string_view::npos && pct > 0)
        addr = inner.substr(0, pct);
      ok = IPAddr::Parse(addr).has_value();
    }
    if (!ok) return Fail(parseError("Brackets must contain an IPv6 address", host));
    host = inner;
  }
  return Endpoint{std::string(host), *port};
}

// Keys that may appear with an empty value; such a line is accepted and leaves the config
// untouched.
const std::set<std::string, std::less<>>& exemptKeys() {
  static const std::set<std::string, std::less<>> keys = {"i1", "i2", "i3", "i4",   "i5",
                                                          "j1", "j2", "j3", "itime"};
  return keys;
}

enum class Section { kNone, kInterface, kPeer };

// Applies one [Interface] line.
Status interfaceKey(Interface& ifc, bool& havePrivateKey, const std::string& key,
                    std::string_view val) {
  // Each numeric and magic-header key returns straight from its setter, bypassing the shared
  // success return at the end.
  auto setU16 = [&](uint16_t& field, const char* name) -> Status {
    auto v = parseUint16(val, name);
    if (!v) return Fail(v.error());
    field = *v;
    return {};
  };
  auto setMagic = [&](std::string& field, const char* name) -> Status {
    auto v = parseMagicHeader(val, name);
    if (!v) return Fail(v.error());
    field = *v;
    return {};
  };
  if (key == "privatekey") {
    auto k = parseKeyBase64(val);
    if (!k) return Fail(k.error());
    ifc.PrivateKey = *k;
    havePrivateKey = true;
  } else if (key == "listenport") {
    auto p = parsePort(val);
    if (!p) return Fail(p.error());
    ifc.ListenPort = *p;
  } else if (key == "mtu") {
    auto m = parseMTU(val);
    if (!m) return Fail(m.error());
    ifc.MTU = *m;
  } else if (key == "address") {
    auto list = splitList(val);
    if (!list) return Fail(list.error());
    // Values accumulate, so repeated Address lines append to the list rather than replace it.
    for (auto item : *list) {
      auto c = parseIPCidr(item);
      if (!c) return Fail(c.error());
      ifc.Addresses.push_back(*c);
    }
  } else if (key == "dns") {
    auto list = splitList(val);
    if (!list) return Fail(list.error());
    // Entries that parse as IP addresses become DNS servers; anything else is kept verbatim as a
    // search domain.
    for (auto item : *list) {
      if (auto ip = IPAddr::Parse(item))
        ifc.DNS.push_back(*ip);
      else
        ifc.DNSSearch.emplace_back(item);
    }
  } else if (key == "preup") {
    ifc.PreUp = std::string(val);
  } else if (key == "postup") {
    ifc.PostUp = std::string(val);
  } else if (key == "predown") {
    ifc.PreDown = std::string(val);
  } else if (key == "postdown") {
    ifc.PostDown = std::string(val);
  } else if (key == "table") {
    auto t = parseTableOff(val);
    if (!t) return Fail(t.error());
    ifc.TableOff = *t;
  } else if (key == "jc") {
    return setU16(ifc.JunkPacketCount, "junkPacketCount");
  } else if (key == "jmin") {
    return setU16(ifc.JunkPacketMinSize, "junkPacketMinSize");
  } else if (key == "jmax") {
    return setU16(ifc.JunkPacketMaxSize, "junkPacketMaxSize");
  } else if (key == "s1") {
    return setU16(ifc.InitPacketJunkSize, "initPacketJunkSize");
  } else if (key == "s2") {
    return setU16(ifc.ResponsePacketJunkSize, "responsePacketJunkSize");
  } else if (key == "s3") {
    return setU16(ifc.CookieReplyPacketJunkSize, "cookieReplyPacketJunkSize");
  } else if (key == "s4") {
    return setU16(ifc.TransportPacketJunkSize, "transportPacketJunkSize");
  } else if (key == "h1") {
    return setMagic(ifc.InitPacketMagicHeader, "initPacketMagicHeader");
  } else if (key == "h2") {
    return setMagic(ifc.ResponsePacketMagicHeader, "responsePacketMagicHeader");
  } else if (key == "h3") {
    return setMagic(ifc.UnderloadPacketMagicHeader, "underloadPacketMagicHeader");
  } else if (key == "h4") {
    return setMagic(ifc.TransportPacketMagicHeader, "transportPacketMagicHeader");
  } else if (key == "i1" || key == "i2" || key == "i3" || key == "i4" || key == "i5") {
    // The map is created on first use, so an absent map means no such key was given. Keys arrive
    // lower-cased, and a repeated key overwrites the earlier value.
    if (!ifc.IPackets) ifc.IPackets.emplace();
    (*ifc.IPackets)[key] = std::string(val);
  } else if (key == "j1" || key == "j2" || key == "j3") {
    if (!ifc.JPackets) ifc.JPackets.emplace();
    (*ifc.JPackets)[key] = std::string(val);
  } else if (key == "itime") {
    auto v = parseUint32(val, "itime");
    // Unlike the other numeric keys, this error is wrapped with an "itime parse uint32:" prefix
    // around the original.
    if (!v) return Fail(common::Errorf("itime parse uint32: %w", v.error()));
    ifc.ITime = *v;
  } else if (key == "obfspsk") {
    auto k = parseKeyBase64(val);
    if (!k) return Fail(k.error());
    ifc.ObfsPsk = *k;
  } else {
    // Unknown keys are fatal and are reported with the lower-cased key as the offender.
    return Fail(parseError("Invalid key for [Interface] section", key));
  }
  return {};
}

// Applies one [Peer] line.
Status peerKey(Peer& peer, const std::string& key, std::string_view val) {
  if (key == "endpoint") {
    auto e = parseEndpoint(val);
    if (!e) return Fail(e.error());
    peer.Endpoint = *e;
  } else if (key == "publickey") {
    auto k = parseKeyBase64(val);
    if (!k) return Fail(k.error());
    peer.PublicKey = *k;
  } else if (key == "allowedips") {
    auto list = splitList(val);
    if (!list) return Fail(list.error());
    for (auto item : *list) {
      auto c = parseIPCidr(item);
      if (!c) return Fail(c.error());
      peer.AllowedIPs.push_back(*c);
    }
  } else if (key == "presharedkey") {
    auto k = parseKeyBase64(val);
    if (!k) return Fail(k.error());
    peer.PresharedKey = *k;
  } else if (key == "persistentkeepalive") {
    auto p = parsePersistentKeepalive(val);
    if (!p) return Fail(p.error());
    peer.PersistentKeepalive = *p;
  } else {
    return Fail(parseError("Invalid key for [Peer] section", key));
  }
  return {};
}

}  // namespace

// Rejects empty names, the reserved device names in any letter case, control characters and the
// listed punctuation, and names longer than 32 bytes. It also rejects any byte other than letters,
// digits and _=+.-. Example: "wg0" passes, while "nul" and "a b" fail.
bool TunnelNameIsValid(std::string_view name) {
  if (name.empty()) return false;
  static const char* const reserved[] = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (const char* r : reserved)
    if (upper == r) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || std::strchr("/\\<>:\"|?*$", c) != nullptr) return false;
  }
  if (name.size() > 32) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '=' || c == '+' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The name is checked first, then lines are applied in order. After the whole text has been read,
// a private key and every peer's public key are required. Repeated [Interface] headers keep
// filling the same Interface.
Result<Config> FromWgQuick(std::string_view s, std::string_view name) {
  if (!TunnelNameIsValid(name)) return Fail(parseError("Tunnel name is not valid", name));
  Config conf;
  conf.Name = std::string(name);
  // Default used until an MTU line overrides it.
  conf.Interface.MTU = 1420;
  Section section = Section::kNone;
  bool havePrivateKey = false;
  std::optional<Peer> peer;
  auto closePeer = [&] {
    if (peer) {
      conf.Peers.push_back(std::move(*peer));
      peer.reset();
    }
  };

  size_t pos = 0;
  for (;;) {
    size_t nl = s.find('\n', pos);
    std::string_view line =
        s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Setting pos past the end on the last segment lets the body run once for that segment and
    // then stop at the check below. For example, "a\n" processes "a" and then an empty final line.
    pos = nl == std::string_view::npos ? s.size() + 1 : nl + 1;
    // Everything from the first '#' onward is dropped, including a '#' inside a value.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = internal::TrimSpace(line);
    if (!line.empty()) {
      // Only headers and keys are compared in lower case; values keep their case.
      std::string lower = internal::ToLower(line);
      if (lower == "[interface]") {
        // Closing the open peer before switching sections keeps peers in file order.
        closePeer();
        section = Section::kInterface;
      } else if (lower == "[peer]") {
        closePeer();
        peer.emplace();
        section = Section::kPeer;
      } else {
        if (section == Section::kNone)
          return Fail(parseError("Line must occur in a section", line));
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
          return Fail(parseError("Config key is missing an equals separator", line));
        std::string key = internal::ToLower(internal::TrimSpace(line.substr(0, eq)));
        std::string_view val = internal::TrimSpace(line.substr(eq + 1));
        // Empty values are an error except for exempt keys, which are skipped without touching the
        // config.
        if (val.empty()) {
          if (exemptKeys().count(key) == 0) return Fail(parseError("Key must have a value", line));
        } else {
          // In the peer section the optional is always engaged, since only a [Peer] header, right
          // after emplace, selects kPeer.
          Status st = section == Section::kInterface
                          ? interfaceKey(conf.Interface, havePrivateKey, key, val)
                          : peerKey(*peer, key, val);
          if (!st) return Fail(st.error());
        }
      }
    }
    if (pos > s.size()) break;
  }
  closePeer();

  if (!havePrivateKey)
    return Fail(parseError("An interface must have a private key", "[none specified]"));
  // Runs after all peers are collected; a peer whose public key has only zero bytes is rejected.
  for (const Peer& p : conf.Peers)
    if (p.PublicKey.IsZero())
      return Fail(parseError("All peers must have public keys", "[none specified]"));
  return conf;
}

// The raw text is tried first. On failure it is re-decoded as lossy UTF-8, then as UTF-16
// big-endian honouring a byte-order mark, then as UTF-16 big- and little-endian ignoring any mark;
// the first parse that succeeds wins. When every attempt fails, the error from the raw text is
// returned, not a later one.
Result<Config> FromWgQuickWithUnknownEncoding(std::string_view s, std::string_view name) {
  auto first = FromWgQuick(s, name);
  if (first) return first;
  using internal::ByteOrder;
  const std::string attempts[] = {
      internal::DecodeUTF8Lossy(s),
      internal::DecodeUTF16(s, ByteOrder::kBig, true),
      internal::DecodeUTF16(s, ByteOrder::kBig, false),
      internal::DecodeUTF16(s, ByteOrder::kLittle, false),
  };
  for (const std::string& text : attempts) {
    auto c = FromWgQuick(text, name);
    if (c) return c;
  }
  return first;
}

void Config::DeduplicateNetworkEntries() {
  auto dedupCidrs = [](std::vector<IPCidr>& list) {
    std::set<std::string> seen;
    std::vector<IPCidr> kept;
    for (const IPCidr& c : list)
      if (seen.insert(c.String()).second) kept.push_back(c);
    list = std::move(kept);
  };
  dedupCidrs(Interface.Addresses);
  std::set<std::string> seen;
  std::vector<IPAddr> dns;
  for (const IPAddr& a : Interface.DNS)
    if (seen.insert(a.String()).second) dns.push_back(a);
  Interface.DNS = std::move(dns);
  for (Peer& p : Peers) dedupCidrs(p.AllowedIPs);
}

}  // namespace conf

/*
 * Produces the key=value text form of a Config, one setting per line, resolving each peer's
 * endpoint host to a numeric address along the way. Resolution goes through resolveHostnameWith,
 * which takes its lookup, sleep, uptime and connectivity functions from a ResolverHooks value.
 * resolveHostname wires in the platform versions, while other callers can pass their own.
 */
#include <thread>

#include "conf/config.h"
#include "core/logger/logger.h"
#include "platform/hostlookup.h"

namespace conf {

// Platform failure kinds map onto ResolveFailure so the retry loop can tell temporary and
// not-found errors from the rest; any other kind leaves f.kind at its default.
common::Result<std::string> resolveHostnameOnce(const std::string& name) {
  auto found = platform::LookupHost(name);
  if (!found) {
    ResolveFailure f;
    f.code = found.error().code;
    if (found.error().kind == platform::LookupFailure::kTemporary)
      f.kind = ResolveFailure::kTemporary;
    else if (found.error().kind == platform::LookupFailure::kHostNotFound)
      f.kind = ResolveFailure::kHostNotFound;
    return common::Fail(common::Error::WithPayload(found.error().text, f));
  }
  // The first IPv4 address; else the first IPv6 one. An answer has at least one address.
  const platform::HostAddress* v6 = nullptr;
  for (const auto& a : *found) {
    if (a.len == 4) return IPAddr::From4(a.bytes.data()).String();
    if (!v6) v6 = &a;
  }
  std::string text = IPAddr::From16(v6->bytes.data()).String();
  // A non-zero scope id is kept as a "%n" suffix.
  if (v6->scope != 0) text += "%" + std::to_string(v6->scope);
  return text;
}

common::Result<std::string> resolveHostnameWith(const std::string& name,
                                                const ResolverHooks& hooks) {
  // After 240 seconds of uptime, 10 attempts are made, otherwise 40, with 4 seconds between
  // attempts: at most 36 or 156 seconds of sleeping.
  const bool upLong = hooks.uptimeSeconds() > 240;
  const int attempts = upLong ? 10 : 40;
  common::Error last;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) hooks.sleep(std::chrono::seconds(4));
    auto r = hooks.lookup(name);
    if (r) return r;
    last = r.error();
    const ResolveFailure* f = last.As<ResolveFailure>();
    if (f && f->kind == ResolveFailure::kTemporary) {
      logger::Printf("Temporary DNS error when resolving %s, sleeping for 4 seconds", name);
      continue;
    }
    // Not-found is retried only soon after boot while there is no Internet connection. Any other
    // error, and not-found in other cases, returns at once.
    if (f && f->kind == ResolveFailure::kHostNotFound && !upLong && !hooks.internetConnected()) {
      logger::Printf(
          "Host not found when resolving %s, but no Internet connection available, sleeping for "
          "4 seconds",
          name);
      continue;
    }
    return common::Fail(last);
  }
  return common::Fail(last);
}

common::Result<std::string> resolveHostname(const std::string& name) {
  ResolverHooks hooks;
  hooks.lookup = resolveHostnameOnce;
  hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  hooks.uptimeSeconds = platform::SystemUptimeSeconds;
  hooks.internetConnected = platform::InternetConnected;
  return resolveHostnameWith(name, hooks);
}

common::Result<std::string> Config::ToUAPI() const {
  std::string out;
  auto line = [&out](std::string_view k, std::string_view v) {
    out.append(k);
    out += '=';
    out.append(v);
    out += '\n';
  };
  // Zero-valued numbers are left out entirely.
  auto num = [&line](std::string_view k, uint64_t v) {
    if (v != 0) line(k, std::to_string(v));
  };
  const conf::Interface& ifc = Interface;
  // The private key is always written, even when it is zero.
  line("private_key", ifc.PrivateKey.HexString());
  num("listen_port", ifc.ListenPort);
  if (!ifc.ObfsPsk.IsZero()) line("obfs_psk", ifc.ObfsPsk.HexString());
  num("jc", ifc.JunkPacketCount);
  num("jmin", ifc.JunkPacketMinSize);
  num("jmax", ifc.JunkPacketMaxSize);
  num("s1", ifc.InitPacketJunkSize);
  num("s2", ifc.ResponsePacketJunkSize);
  num("s3", ifc.CookieReplyPacketJunkSize);
  num("s4", ifc.TransportPacketJunkSize);
  if (!ifc.InitPacketMagicHeader.empty()) line("h1", ifc.InitPacketMagicHeader);
  if (!ifc.ResponsePacketMagicHeader.empty()) line("h2", ifc.ResponsePacketMagicHeader);
  if (!ifc.UnderloadPacketMagicHeader.empty()) line("h3", ifc.UnderloadPacketMagicHeader);
  if (!ifc.TransportPacketMagicHeader.empty()) line("h4", ifc.TransportPacketMagicHeader);
  if (ifc.IPackets)
    for (const auto& [k, v] : *ifc.IPackets) line(k, v);
  if (ifc.JPackets)
    for (const auto& [k, v] : *ifc.JPackets) line(k, v);
  num("itime", ifc.ITime);
  // replace_peers is sent only when there is at least one peer.
  if (!Peers.empty()) line("replace_peers", "true");
  for (const Peer& p : Peers) {
    line("public_key", p.PublicKey.HexString());
    if (!p.PresharedKey.IsZero()) line("preshared_key", p.PresharedKey.HexString());
    if (!p.Endpoint.IsEmpty()) {
      // Endpoints are resolved at this point, so a single failed lookup aborts the whole output.
      auto addr = resolveHostname(p.Endpoint.Host);
      if (!addr) return common::Fail(addr.error());
      line("endpoint", conf::Endpoint{*addr, p.Endpoint.Port}.String());
    }
    // Written for every peer, including a value of 0.
    line("persistent_keepalive_interval", std::to_string(p.PersistentKeepalive));
    if (!p.AllowedIPs.empty()) {
      line("replace_allowed_ips", "true");
      for (const IPCidr& a : p.AllowedIPs) line("allowed_ip", a.String());
    }
  }
  return out;
}

}  // namespace conf

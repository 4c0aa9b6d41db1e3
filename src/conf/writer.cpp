#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "conf/config.h"
#include "core/logger/logger.h"

namespace conf {

namespace {

double systemUptimeSeconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Whether the machine has a way out: a default route in either family.
bool internetConnected() {
  std::ifstream v4("/proc/net/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream in(line);
    std::string iface, dest;
    in >> iface >> dest;
    if (dest == "00000000") return true;
  }
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream in(line);
    std::string dest, plen, src, splen, next, metric, ref, use, flags, dev;
    in >> dest >> plen >> src >> splen >> next >> metric >> ref >> use >> flags >> dev;
    if (dest == std::string(32, '0') && plen == "00" && dev != "lo") return true;
  }
  return false;
}

}  // namespace

common::Result<std::string> resolveHostnameOnce(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    ResolveFailure f;
    f.code = rc;
    if (rc == EAI_AGAIN)
      f.kind = ResolveFailure::kTemporary;
    else if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY)
      f.kind = ResolveFailure::kHostNotFound;
    std::string text = rc == EAI_SYSTEM ? std::string(gai_strerror(rc)) + ": " + strerror(errno)
                                        : std::string(gai_strerror(rc));
    return common::Fail(common::Error::WithPayload(text, f));
  }
  std::string v6;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      std::string text =
          IPAddr::From4(reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr)).String();
      freeaddrinfo(res);
      return text;
    }
    if (a->ai_family == AF_INET6 && a->ai_addr && v6.empty()) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      v6 = IPAddr::From16(sin6->sin6_addr.s6_addr).String();
      if (sin6->sin6_scope_id != 0) v6 += "%" + std::to_string(sin6->sin6_scope_id);
    }
  }
  freeaddrinfo(res);
  if (v6.empty()) {
    ResolveFailure f{ResolveFailure::kHostNotFound, EAI_NONAME};
    return common::Fail(common::Error::WithPayload(gai_strerror(EAI_NONAME), f));
  }
  return v6;
}

common::Result<std::string> resolveHostnameWith(const std::string& name,
                                                const ResolverHooks& hooks) {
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
  hooks.uptimeSeconds = systemUptimeSeconds;
  hooks.internetConnected = internetConnected;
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
  auto num = [&line](std::string_view k, uint64_t v) {
    if (v != 0) line(k, std::to_string(v));
  };
  const conf::Interface& ifc = Interface;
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
  if (!Peers.empty()) line("replace_peers", "true");
  for (const Peer& p : Peers) {
    line("public_key", p.PublicKey.HexString());
    if (!p.PresharedKey.IsZero()) line("preshared_key", p.PresharedKey.HexString());
    if (!p.Endpoint.IsEmpty()) {
      auto addr = resolveHostname(p.Endpoint.Host);
      if (!addr) return common::Fail(addr.error());
      line("endpoint", conf::Endpoint{*addr, p.Endpoint.Port}.String());
    }
    line("persistent_keepalive_interval", std::to_string(p.PersistentKeepalive));
    if (!p.AllowedIPs.empty()) {
      line("replace_allowed_ips", "true");
      for (const IPCidr& a : p.AllowedIPs) line("allowed_ip", a.String());
    }
  }
  return out;
}

}  // namespace conf

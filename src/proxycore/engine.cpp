/*
 * Assembles and runs the proxy engine around a router, a DNS server and a set of outbounds. Build
 * wires them together: the DNS server's upstream dials go back through this runtime's router and
 * outbounds, and the proxy outbounds resolve their server names through the DNS server's
 * proxy-server path. Route turns fake addresses back into domains before rule matching; DialTCP
 * and DialUDP resolve names only for the direct outbound; Probe measures a proxy for the router.
 * The home prefix sources are process-wide state written by SetHomePrefixSources and read by
 * engineHomePrefixes.
 */
#include "proxycore/engine_runtime.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/format.h"
#include "proxycore/core.h"
#include "routing/routing.h"

namespace proxycore {

namespace {

// gSourcesMu guards gSources.
std::mutex gSourcesMu;
std::vector<std::string> gSources;  // empty: the local route's defaults

constexpr auto kHomeListDeadline = std::chrono::seconds(3);
constexpr auto kRuleResolveDeadline = std::chrono::seconds(5);

// Every prefix is taken as IPv4.
std::vector<CIDR> toCIDRs(const std::vector<routing::Prefix>& in) {
  std::vector<CIDR> out;
  out.reserve(in.size());
  for (const auto& p : in) {
    CIDR c;
    c.ip = IP::V4(p.addr);
    c.bits = p.bits;
    out.push_back(c);
  }
  return out;
}

}  // namespace

void SetHomePrefixSources(std::vector<std::string> sources) {
  std::lock_guard lk(gSourcesMu);
  gSources = std::move(sources);
}

// The sources are copied under the lock, so the network load runs without holding it; the load
// gets three seconds.
std::vector<CIDR> engineHomePrefixes(const LogSink& log) {
  std::vector<std::string> sources;
  {
    std::lock_guard lk(gSourcesMu);
    sources = gSources;
  }
  auto ctx = common::Context::WithTimeout(common::Context::Background(), kHomeListDeadline);
  auto got = routing::Load(ctx, sources, nullptr);
  if (got) {
    log(LogLevel::Debug, common::Sprintf("GEOIP home list: %d prefixes from %s",
                                         int(got->Prefixes.size()), got->Source));
    return toCIDRs(got->Prefixes);
  }
  // Load falls back to the snapshot itself; this is for a deadline that cut it short.
  auto bundled = routing::ParsePrefixList(routing::BundledSnapshot());
  log(LogLevel::Warning,
      common::Sprintf("GEOIP home list not loaded (%v), using the bundled snapshot", got.error()));
  // If the snapshot cannot be parsed, the home list is empty.
  if (!bundled) return {};
  return toCIDRs(*bundled);
}

// Only a router that exists is stopped; Build can fail before router_ is set.
engineRuntime::~engineRuntime() {
  if (router_) router_->Stop();
}

common::Result<std::shared_ptr<engineRuntime>> engineRuntime::Build(
    Config cfg, std::vector<CIDR> homePrefixes, const std::string& bindInterface, LogSink log) {
  // self is a raw pointer captured by the callbacks below, while the shared_ptr owns the runtime.
  std::shared_ptr<engineRuntime> rt(new engineRuntime());
  engineRuntime* self = rt.get();
  rt->log_ = log;
  rt->cfg_ = std::move(cfg);
  const Config& c = rt->cfg_;

  auto router = NewRouter(c, "RU", std::move(homePrefixes), log);
  if (!router) return common::Fail(router.error());
  rt->router_ = std::move(*router);

  // Upstream queries follow the rules too (or the physical path for the servers' own names);
  // `self` stays valid: the DNS server belongs to the runtime.
  DnsDialer dialer;
  dialer.dialTCP = [self](const common::Context& ctx, const Endpoint& ep,
                          bool physical) -> common::Result<std::unique_ptr<Stream>> {
    std::string target = kDirect;
    if (!physical) {
      Metadata md;
      md.network = Network::Tcp;
      md.dst = ep;
      // The resolver callback returns no addresses, so routing an upstream's own connection never
      // calls back into the DNS server.
      target = self->router_->Route(md, [](const std::string&) { return std::vector<IP>{}; });
    }
    // Exchange passes an endpoint with an IP and no domain, so resolveForDirect hands it back
    // unchanged.
    return self->DialTCP(ctx, target, ep);
  };
  dialer.dialUDP = [self](const common::Context& ctx, const Endpoint& ep,
                          bool physical) -> common::Result<std::unique_ptr<PacketConn>> {
    std::string target = kDirect;
    if (!physical) {
      Metadata md;
      md.network = Network::Udp;
      md.dst = ep;
      target = self->router_->Route(md, [](const std::string&) { return std::vector<IP>{}; });
    }
    return self->DialUDP(ctx, target, ep);
  };
  // The DNS server must exist before env_->resolve below uses it.
  auto dns = NewDnsServer(c, std::move(dialer), log);
  if (!dns) return common::Fail(dns.error());
  rt->dns_ = std::move(*dns);

  rt->env_ = std::make_shared<DialEnv>();
  rt->env_->log = log;
  rt->env_->SetBindInterface(bindInterface);
  // Proxy outbounds resolve their server names here: literals directly, names through the
  // proxy-server path, so they do not get addresses from the fake-IP pool.
  rt->env_->resolve = [self](const common::Context& ctx,
                             const std::string& host) -> common::Result<std::vector<IP>> {
    if (auto ip = IP::Parse(host)) return std::vector<IP>{*ip};
    return self->dns_->ResolveProxyServer(ctx, host);
  };
  rt->outbounds_[kDirect] = NewDirectOutbound(rt->env_);
  for (const auto& p : c.proxies) {
    auto ob = NewVlessOutbound(p, rt->env_);
    if (!ob) return common::Fail(common::Errorf("proxy %q: %w", p.name, ob.error()));
    rt->outbounds_[p.name] = std::move(*ob);
  }
  // The router starts only after every outbound exists, because its probes dial through them.
  rt->router_->Start([self](const common::Context& ctx, const std::string& proxy,
                            const std::string& url) { return self->Probe(ctx, proxy, url); });
  return rt;
}

std::string engineRuntime::Route(Metadata& md) {
  // Only a bare fake IP is mapped back. When the pool no longer holds the name, the destination
  // stays the fake address.
  if (md.dst.ip && md.dst.domain.empty() && dns_->IsFakeIP(*md.dst.ip)) {
    if (auto d = dns_->DomainForFakeIP(*md.dst.ip)) {
      md.dst.domain = *d;
      md.dst.ip.reset();
    }
  }
  // Rules that need addresses resolve on the routed path with a five-second deadline, and a
  // failure counts as no addresses.
  return router_->Route(md, [this](const std::string& domain) {
    auto ctx = common::Context::WithTimeout(common::Context::Background(), kRuleResolveDeadline);
    auto got = dns_->Resolve(ctx, domain);
    return got ? *got : std::vector<IP>{};
  });
}

Outbound* engineRuntime::Find(const std::string& name) {
  auto it = outbounds_.find(name);
  return it == outbounds_.end() ? nullptr : it->second.get();
}

common::Result<Endpoint> engineRuntime::resolveForDirect(const common::Context& ctx, Endpoint dst) {
  if (dst.ip || dst.domain.empty()) return dst;
  auto ips = dns_->Resolve(ctx, dst.domain);
  if (!ips) return common::Fail(common::Errorf("resolve %s: %w", dst.domain, ips.error()));
  for (const auto& ip : *ips) {
    if (!ip.v6 || cfg_.ipv6) {
      dst.ip = ip;
      return dst;
    }
  }
  return common::Fail(common::Sprintf("resolve %s: no usable address", dst.domain));
}

common::Result<std::unique_ptr<Stream>> engineRuntime::DialTCP(const common::Context& ctx,
                                                               const std::string& target,
                                                               Endpoint dst) {
  Outbound* ob = Find(target);
  if (!ob) return common::Fail(common::Sprintf("%s refuses %s", target, dst.String()));
  // Only the direct outbound gets a resolved address; proxy outbounds receive the domain as it is.
  if (target == kDirect) {
    auto r = resolveForDirect(ctx, std::move(dst));
    if (!r) return common::Fail(r.error());
    dst = std::move(*r);
  }
  return ob->DialTCP(ctx, dst);
}

common::Result<std::unique_ptr<PacketConn>> engineRuntime::DialUDP(const common::Context& ctx,
                                                                   const std::string& target,
                                                                   Endpoint dst) {
  Outbound* ob = Find(target);
  if (!ob) return common::Fail(common::Sprintf("%s refuses %s", target, dst.String()));
  // Checked before resolving, so a proxy that does not carry UDP fails without a DNS lookup.
  if (!ob->SupportsUDP())
    return common::Fail(common::Sprintf("%s does not carry UDP (udp: false)", target));
  if (target == kDirect) {
    auto r = resolveForDirect(ctx, std::move(dst));
    if (!r) return common::Fail(r.error());
    dst = std::move(*r);
  }
  return ob->DialUDP(ctx, dst);
}

// Collects the addresses that must bypass the tunnel: the resolved proxy server addresses and the
// nameservers given as IP literals. std::set drops duplicates, and a server that fails to resolve
// is logged and left out.
std::vector<IP> engineRuntime::PhysicalHosts(const common::Context& ctx) {
  std::set<IP> out;
  for (auto& [name, ob] : outbounds_) {
    for (const auto& host : ob->ServerHosts()) {
      auto ips = env_->resolve(ctx, host);
      if (!ips) {
        log_(LogLevel::Warning, common::Sprintf("auto-route: cannot resolve server %s of %s: %v",
                                                host, name, ips.error()));
        continue;
      }
      out.insert(ips->begin(), ips->end());
    }
  }
  for (const auto& ip : cfg_.dns.defaultNameserver) out.insert(ip);
  for (const auto* list : {&cfg_.dns.nameserver, &cfg_.dns.proxyServerNameserver})
    for (const auto& u : *list)
      if (auto ip = IP::Parse(u.host)) out.insert(*ip);
  return {out.begin(), out.end()};
}

common::Result<std::chrono::milliseconds> engineRuntime::Probe(const common::Context& ctx,
                                                               const std::string& proxy,
                                                               const std::string& url) {
  // http://host[:port]/path or https://...; the answer's status line is the end of the probe.
  bool tls = url.starts_with("https://");
  if (!tls && !url.starts_with("http://"))
    return common::Fail(common::Sprintf("probe url %q", url));
  std::string rest = url.substr(tls ? 8 : 7);
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = hostport;
  uint16_t port = tls ? 443 : 80;
  // A ']' marks a bracketed IPv6 host, whose colons are not a port separator.
  if (size_t colon = hostport.rfind(':');
      colon != std::string::npos && hostport.find(']') == std::string::npos) {
    host = hostport.substr(0, colon);
    // atoi yields 0 for a port that is not numeric, and that is rejected below.
    port = uint16_t(std::atoi(hostport.c_str() + colon + 1));
  }
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty() || port == 0) return common::Fail(common::Sprintf("probe url %q", url));
  Endpoint dst;
  if (auto ip = IP::Parse(host))
    dst.ip = *ip;
  else
    dst.domain = host;
  dst.port = port;

  // The measured time covers the dial, the TLS handshake, the request and the first line of the
  // answer.
  auto start = std::chrono::steady_clock::now();
  auto s = DialTCP(ctx, proxy, dst);
  if (!s) return common::Fail(s.error());
  std::unique_ptr<Stream> stream = std::move(*s);
  if (tls) {
    TlsOptions o;
    o.serverName = host;
    auto t = NewTlsStream(ctx, std::move(stream), o);
    if (!t) return common::Fail(t.error());
    stream = std::move(*t);
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + hostport +
                    "\r\nUser-Agent: ostrel-probe\r\nConnection: close\r\n\r\n";
  if (auto st = stream->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}); !st)
    return common::Fail(st.error());
  std::string got;
  uint8_t buf[512];
  // Reads until the status line's CRLF appears or 4 KiB have arrived; any status code counts as a
  // successful probe.
  while (got.find("\r\n") == std::string::npos && got.size() < 4096) {
    auto n = stream->Read(buf);
    if (!n) return common::Fail(n.error());
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  stream->Close();
  if (!got.starts_with("HTTP/1.") || got.size() < 12)
    return common::Fail(common::Sprintf("probe %s: no HTTP answer", url));
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace proxycore

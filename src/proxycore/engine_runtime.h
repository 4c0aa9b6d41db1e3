#pragma once
// One applied configuration as the flows use it: the parsed records, the rules, DNS and the
// outbounds. A re-apply builds a new one and swaps it in; flows already running keep the one they
// started with until they end.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "proxycore/config.h"
#include "proxycore/dns.h"
#include "proxycore/log.h"
#include "proxycore/outbound.h"
#include "proxycore/router.h"

namespace proxycore {

class engineRuntime {
 public:
  ~engineRuntime();

  // Parses nothing: takes a parsed configuration and builds rules, DNS and outbounds.
  // `bindInterface`: the physical interface for outbound sockets (empty: unbound).
  static common::Result<std::shared_ptr<engineRuntime>> Build(Config cfg,
                                                              std::vector<CIDR> homePrefixes,
                                                              const std::string& bindInterface,
                                                              LogSink log);

  const Config& Cfg() const { return cfg_; }
  DialEnv& Env() { return *env_; }
  DnsServer& Dns() { return *dns_; }
  const LogSink& Log() const { return log_; }

  // The target of a flow (a proxy name or a built-in). Fills md.dst.domain from a fake address
  // (and clears md.dst.ip then) before the rules run.
  std::string Route(Metadata& md);
  // The outbound of a target name, or null (REJECT and the like).
  Outbound* Find(const std::string& name);

  // Dials a flow's destination through the named outbound. DIRECT gets a resolved address for a
  // domain-only destination.
  common::Result<std::unique_ptr<Stream>> DialTCP(const common::Context& ctx,
                                                  const std::string& target, Endpoint dst);
  common::Result<std::unique_ptr<PacketConn>> DialUDP(const common::Context& ctx,
                                                      const std::string& target, Endpoint dst);

  // Addresses that must stay on the physical path: the proxies' servers (resolved) and the DNS
  // servers given as addresses.
  std::vector<IP> PhysicalHosts(const common::Context& ctx);

  // The url-test probe: fetches `url` through the named proxy and times it.
  common::Result<std::chrono::milliseconds> Probe(const common::Context& ctx,
                                                  const std::string& proxy, const std::string& url);

 private:
  engineRuntime() = default;
  common::Result<Endpoint> resolveForDirect(const common::Context& ctx, Endpoint dst);

  Config cfg_;
  LogSink log_;
  std::shared_ptr<DialEnv> env_;
  std::map<std::string, std::unique_ptr<Outbound>> outbounds_;
  std::unique_ptr<DnsServer> dns_;
  std::unique_ptr<Router> router_;
};

// The home country's prefix list for GEOIP: the local route's list (network, cache, or the
// carried snapshot), with a short deadline.
std::vector<CIDR> engineHomePrefixes(const LogSink& log);

}  // namespace proxycore

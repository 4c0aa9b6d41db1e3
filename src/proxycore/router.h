#pragma once
// The rules: which outbound (or group, or built-in) a flow goes to. Groups are resolved to a
// member here too, so the caller gets the name of a proxy or of a built-in.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "proxycore/config.h"
#include "proxycore/log.h"
#include "proxycore/netaddr.h"

namespace proxycore {

enum class Network { Tcp, Udp };

// What is known of a flow when the rules run.
struct Metadata {
  Network network = Network::Tcp;
  IP srcIP;
  uint16_t srcPort = 0;
  Endpoint dst;  // dst.ip: the real destination (never a fake address); dst.domain when known
};

// The built-in targets.
inline constexpr const char* kDirect = "DIRECT";
inline constexpr const char* kReject = "REJECT";
inline constexpr const char* kRejectDrop = "REJECT-DROP";

// Measures a proxy for url-test/fallback: the delay of fetching `url` through the named proxy,
// or an error. Supplied by the core.
using ProbeFn = std::function<common::Result<std::chrono::milliseconds>(
    const common::Context&, const std::string& proxyName, const std::string& url)>;

// Resolves a domain for IP rules (no-resolve skips it). Supplied by the core.
using ResolveFn = std::function<std::vector<IP>(const std::string& domain)>;

class Router {
 public:
  virtual ~Router() = default;
  // The target for a flow: the name of a proxy, or kDirect, kReject, kRejectDrop. Never fails;
  // no matching rule gives kDirect. Follows `mode`.
  virtual std::string Route(const Metadata& md, const ResolveFn& resolve) const = 0;
  // Starts the url-test/fallback checks (a background thread) and stops them.
  virtual void Start(ProbeFn probe) = 0;
  virtual void Stop() = 0;
};

// Builds the router of a configuration: parses every rule (unknown types skipped with one
// warning naming them), checks that every target and group member exists (else an error), and
// takes the home country's prefix list for GEOIP (the same list as the local route; `homeCountry`
// is its code, e.g. "RU"). "LAN"/"private" match the private ranges.
common::Result<std::unique_ptr<Router>> NewRouter(const Config& cfg, const std::string& homeCountry,
                                                  std::vector<CIDR> homePrefixes, LogSink log);

}  // namespace proxycore

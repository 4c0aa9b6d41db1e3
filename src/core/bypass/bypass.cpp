/*
 * Picks the interface that bypass sockets leave through and builds the HTTP client that uses it.
 * SourceFromTunnelIndex makes an InterfaceSource that, for each socket, asks for the tunnel's
 * index and then finds the best physical default route that avoids it. bindSocket is the
 * per-socket hook: it marks the socket, binds it to that physical interface, and refuses the
 * socket when a tunnel is up but no physical route exists. newBypassHTTPClient connects this hook
 * and a stubResolver that shares the same source, so DNS sockets and HTTP sockets are bound the
 * same way.
 */
#include "core/bypass/bypass.h"

#include "core/logger/logger.h"
#include "platform/outsocket.h"

namespace bypass {

namespace {

// The process-wide rotation over the public resolvers.
std::atomic<uint64_t> resolverCounter{0};

}  // namespace

namespace internal {

uint32_t resolveBypassIfindex(uint32_t exclude, const routeTables& tables) {
  auto rows = tables.routes();
  // A route table that cannot be read yields 0, which leads bindSocket to use ordinary routing
  // when no tunnel is reported.
  if (!rows) {
    logger::Printf("[bypass] GetIPForwardTable2 failed: %v", rows.error());
    return 0;
  }
  uint32_t best = 0, bestMetric = 0;
  bool found = false;
  for (const auto& r : *rows) {
    // Only default routes, whose prefix length is 0, are considered.
    if (r.prefixLength != 0) continue;
    if (exclude != 0 && r.ifindex == exclude) continue;
    auto ifc = tables.interface(r.ifindex);
    if (!ifc || !ifc->operUp) continue;
    auto ipMetric = tables.ipInterfaceMetric(r.ifindex);
    if (!ipMetric) continue;
    uint32_t metric = r.metric + *ipMetric;  // unsigned 32-bit sum, as the system adds them
    // Ties keep the route seen first because the comparison is strict. Example: 0+25=25 against
    // 10+5=15 picks the second route.
    if (!found || metric < bestMetric) {
      found = true;
      best = r.ifindex;
      bestMetric = metric;
    }
  }
  return best;
}

common::Status bindSocket(int fd, const InterfaceSource& source) {
  // Without the right to mark, no table of this run is in place either.
  (void)platform::MarkClientSocket(fd);
  auto indexes = source ? source() : std::pair<uint32_t, uint32_t>{0, 0};
  uint32_t physical = indexes.first, tunnel = indexes.second;
  if (physical != 0) {
    bool optionFailed = false;
    auto st = platform::BindSocketToInterface(fd, physical, &optionFailed);
    // The failure is logged only when setting the socket option itself failed, but the status is
    // returned in every case.
    if (!st && optionFailed)
      logger::Printf("[bypass] SetsockoptInt(IP_UNICAST_IF, %d) failed: %v", physical, st.error());
    return st;
  }
  // With a tunnel up and no physical route, the socket is refused rather than allowed to travel
  // through the tunnel.
  if (tunnel != 0) return common::Fail("bypass: no physical default route while tunnel is up");
  return common::Ok();  // no tunnel: ordinary routing
}

}  // namespace internal

uint32_t ResolveBypassIfindex(uint32_t exclude) {
  // Built once on first use, from the platform's table readers.
  static const internal::routeTables system{platform::IPv4RouteTable, platform::InterfaceByIndex,
                                            platform::IPv4InterfaceMetric};
  return internal::resolveBypassIfindex(exclude, system);
}

InterfaceSource SourceFromTunnelIndex(std::function<std::optional<uint32_t>()> tunnelIndex) {
  return [tunnelIndex = std::move(tunnelIndex)]() -> std::pair<uint32_t, uint32_t> {
    // A missing callback, or one that gives nothing, yields {0, 0}: no binding and ordinary
    // routing.
    auto t = tunnelIndex ? tunnelIndex() : std::nullopt;
    if (!t) return {0, 0};
    // The tunnel's own index is excluded from the search.
    return {ResolveBypassIfindex(*t), *t};
  };
}

std::shared_ptr<httpclient::Client> newBypassHTTPClient(InterfaceSource source,
                                                        std::chrono::milliseconds timeout) {
  // The counter is process-wide, so the resolver rotation carries on across every client built
  // here.
  auto resolver =
      std::make_shared<internal::stubResolver>(PublicResolvers(), &resolverCounter, source);
  httpclient::Options o;
  o.timeout = timeout;
  o.connectTimeout = std::chrono::seconds(10);
  // IPv4 only, which matches a resolver that asks only for A records; proxy settings from the
  // environment are not used.
  o.ipv4Only = true;
  o.environmentProxy = false;
  // The source is captured by value and called again for each socket, so a tunnel going up or down
  // takes effect on the next connection.
  o.socketHook = [source](int fd) { return internal::bindSocket(fd, source); };
  o.resolver = [resolver](const common::Context& ctx, const std::string& host) {
    return resolver->LookupA(ctx, host);
  };
  return std::make_shared<httpclient::Client>(std::move(o));
}

}  // namespace bypass

#include "core/bypass/bypass.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/logger/logger.h"

namespace bypass {

namespace {

// The process-wide rotation over the public resolvers.
std::atomic<uint64_t> resolverCounter{0};

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

namespace internal {

uint32_t resolveBypassIfindex(uint32_t exclude, const routeTables& tables) {
  auto rows = tables.routes();
  if (!rows) {
    logger::Printf("[bypass] GetIPForwardTable2 failed: %v", rows.error());
    return 0;
  }
  uint32_t best = 0, bestMetric = 0;
  bool found = false;
  for (const auto& r : *rows) {
    if (r.prefixLength != 0) continue;
    if (exclude != 0 && r.ifindex == exclude) continue;
    auto ifc = tables.interface(r.ifindex);
    if (!ifc || !ifc->operUp) continue;
    auto ipMetric = tables.ipInterfaceMetric(r.ifindex);
    if (!ipMetric) continue;
    uint32_t metric = r.metric + *ipMetric;  // unsigned 32-bit sum, as the system adds them
    if (!found || metric < bestMetric) {
      found = true;
      best = r.ifindex;
      bestMetric = metric;
    }
  }
  return best;
}

common::Status bindSocket(int fd, const InterfaceSource& source) {
  auto indexes = source ? source() : std::pair<uint32_t, uint32_t>{0, 0};
  uint32_t physical = indexes.first, tunnel = indexes.second;
  if (physical != 0) {
    char name[IF_NAMESIZE] = {0};
    if (!if_indextoname(physical, name)) {
      int err = errno;
      return common::Fail(common::Error::WithPayload(errnoText(err), common::SysErrno{err}));
    }
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::strlen(name))) != 0) {
      int err = errno;
      auto e = common::Error::WithPayload(errnoText(err), common::SysErrno{err});
      logger::Printf("[bypass] SetsockoptInt(IP_UNICAST_IF, %d) failed: %v", physical, e);
      return common::Fail(e);
    }
    return common::Ok();
  }
  if (tunnel != 0) return common::Fail("bypass: no physical default route while tunnel is up");
  return common::Ok();  // no tunnel: ordinary routing
}

}  // namespace internal

uint32_t ResolveBypassIfindex(uint32_t exclude) {
  static const internal::routeTables system{platform::IPv4RouteTable, platform::InterfaceByIndex,
                                            platform::IPv4InterfaceMetric};
  return internal::resolveBypassIfindex(exclude, system);
}

InterfaceSource SourceFromTunnelIndex(std::function<std::optional<uint32_t>()> tunnelIndex) {
  return [tunnelIndex = std::move(tunnelIndex)]() -> std::pair<uint32_t, uint32_t> {
    auto t = tunnelIndex ? tunnelIndex() : std::nullopt;
    if (!t) return {0, 0};
    return {ResolveBypassIfindex(*t), *t};
  };
}

std::shared_ptr<httpclient::Client> newBypassHTTPClient(InterfaceSource source,
                                                        std::chrono::milliseconds timeout) {
  auto resolver =
      std::make_shared<internal::stubResolver>(PublicResolvers(), &resolverCounter, source);
  httpclient::Options o;
  o.timeout = timeout;
  o.connectTimeout = std::chrono::seconds(10);
  o.ipv4Only = true;
  o.environmentProxy = false;
  o.socketHook = [source](int fd) { return internal::bindSocket(fd, source); };
  o.resolver = [resolver](const common::Context& ctx, const std::string& host) {
    return resolver->LookupA(ctx, host);
  };
  return std::make_shared<httpclient::Client>(std::move(o));
}

}  // namespace bypass

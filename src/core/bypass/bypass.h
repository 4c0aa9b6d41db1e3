#pragma once
// The HTTP client whose sockets leave through the physical interface that holds the best IPv4
// default route outside the tunnel, with names resolved by public DNS servers over that same
// interface. The background configuration check uses it so that it keeps working, and never
// leaks through the tunnel by accident, while a tunnel is up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "core/httpclient/httpclient.h"
#include "platform/defaultroutes.h"

namespace bypass {

// Gives (physical interface index to bind to or 0, the tunnel's interface index or 0). Asked
// anew for every socket.
using InterfaceSource = std::function<std::pair<uint32_t, uint32_t>()>;

// The index of the up interface with the smallest route metric plus interface metric among the
// IPv4 default routes not through `exclude` (0 excludes nothing); 0 when none qualifies.
uint32_t ResolveBypassIfindex(uint32_t exclude);

// The interface source built at start-up: `tunnelIndex` gives the active manager's tunnel
// interface index, or nothing when there is no manager.
InterfaceSource SourceFromTunnelIndex(std::function<std::optional<uint32_t>()> tunnelIndex);

// The client: `timeout` bounds every whole request.
std::shared_ptr<httpclient::Client> newBypassHTTPClient(InterfaceSource source,
                                                        std::chrono::milliseconds timeout);

// Public resolvers asked in rotation, one per DNS connection.
inline const std::vector<std::string>& PublicResolvers() {
  static const std::vector<std::string> list = {"1.1.1.1:53", "8.8.8.8:53", "77.88.8.8:53"};
  return list;
}

namespace internal {

// The choice of ResolveBypassIfindex over given tables (so that it can be tried on made-up ones).
struct routeTables {
  std::function<common::Result<std::vector<platform::IPv4RouteRow>>()> routes;
  std::function<common::Result<platform::InterfaceRow>(uint32_t)> interface;
  std::function<common::Result<uint32_t>(uint32_t)> ipInterfaceMetric;
};
uint32_t resolveBypassIfindex(uint32_t exclude, const routeTables& tables);

// The control step run on every socket before it connects.
common::Status bindSocket(int fd, const InterfaceSource& source);

// A DNS stub resolver for A records that opens its own sockets, bound by `source`, to the next
// server of `servers` for each connection (`counter` picks it).
class stubResolver {
 public:
  stubResolver(std::vector<std::string> servers, std::atomic<uint64_t>* counter,
               InterfaceSource source);

  // IPv4 addresses of `host` as texts.
  common::Result<std::vector<std::string>> LookupA(const common::Context& ctx,
                                                   const std::string& host) const;

  // The dial of the resolver: the network is mapped as the resolver's rules say and the
  // address asked for is ignored in favour of the next public server. Gives the connected,
  // bound socket and the server it went to.
  struct dialed {
    int fd = -1;
    std::string server;
  };
  common::Result<dialed> dial(const common::Context& ctx, const std::string& network) const;

 private:
  std::vector<std::string> servers_;
  std::atomic<uint64_t>* counter_;
  InterfaceSource source_;
};

}  // namespace internal

}  // namespace bypass

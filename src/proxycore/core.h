#pragma once
// The proxy core as the VLESS tunnel manager sees it: apply a configuration (which also creates
// or re-creates its TUN inbound), shut down, forget the last applied TUN settings, set its home
// folder, and a log stream. Everything else about the core stays behind this surface.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "proxycore/log.h"

namespace proxycore {

struct LogEvent {
  LogLevel level = LogLevel::Info;
  std::string text;
};

// One subscriber's view of the log stream: events in order, until the subscription is closed.
class LogSubscription {
 public:
  // Blocks until the next event; nullopt once the subscription is closed and drained.
  virtual std::optional<LogEvent> Next() = 0;
  virtual ~LogSubscription() = default;
};

class ProxyCore {
 public:
  virtual ~ProxyCore() = default;
  // Parses the configuration (JSON) and applies it: outbounds, rules, DNS and the TUN inbound.
  // With the same TUN settings as the last apply the running adapter is kept; otherwise it is
  // created anew. A failure leaves nothing half-applied running.
  virtual common::Status ApplyConfig(std::string_view config) = 0;
  // Stops every inbound and outbound, the TUN adapter and its routes included. The core can be
  // applied again afterwards.
  virtual void Shutdown() = 0;
  // Forgets the last applied TUN settings so that the next apply re-creates the adapter.
  virtual void ClearLastTunSettings() = 0;
  virtual void SetHomeDir(const std::string& dir) = 0;
  virtual std::shared_ptr<LogSubscription> SubscribeLogs() = 0;
  // Closes the subscription: its Next gives the remaining events, then nullopt.
  virtual void UnsubscribeLogs(const std::shared_ptr<LogSubscription>& sub) = 0;
};

// The process's proxy core (created on first use, lives for the process).
ProxyCore& DefaultCore();

// Where GEOIP takes the home country's prefix list from: the local route's sources (its
// `local_routing_link`); empty (the default) means the local route's default sources. Applies
// from the next ApplyConfig on.
void SetHomePrefixSources(std::vector<std::string> sources);

}  // namespace proxycore

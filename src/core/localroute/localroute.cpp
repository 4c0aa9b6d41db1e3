/*
 * Rewrites a connect's tunnel configuration so that the loaded prefix list stays outside the
 * tunnel. It finds the first connection whose key type matches and loads the prefixes from that
 * connection's link. It then takes their complement as the allowed set and rewrites the raw
 * configuration text with it. Every failure returns the configuration unchanged after a log line.
 */
#include "core/localroute/localroute.h"

#include <chrono>

#include "core/logger/logger.h"
#include "routing/routing.h"

namespace localroute {

models::AWGConfig applyLocalRoute(const common::Context& appCtx, const models::AppConfig& appConfig,
                                  models::AWGConfig cfg, const std::string& keyType,
                                  const models::ConnectOptions& opts) {
  if (!opts.LocalRoute) return cfg;
  const models::Connection* conn = nullptr;
  // The first connection whose KeyType matches wins; any later duplicates are ignored.
  for (const auto& c : appConfig.Connections) {
    if (c.KeyType == keyType) {
      conn = &c;
      break;
    }
  }
  if (!conn || !conn->IsLocalRoutingAvailable) return cfg;

  std::vector<std::string> sources;
  // An absent or empty link adds no source, so Load is then called with an empty list.
  if (conn->LocalRoutingLink && !conn->LocalRoutingLink->empty())
    sources.push_back(*conn->LocalRoutingLink);

  auto ctx = common::Context::WithTimeout(appCtx, std::chrono::seconds(30));
  auto loaded = routing::Load(ctx, sources, nullptr);
  if (!loaded) {
    logger::Printf("[ui] routing.Load failed, connecting without bypass: %v", loaded.error());
    return cfg;
  }
  // The tunnel keeps everything outside the loaded prefixes, so traffic to the loaded ranges
  // leaves locally.
  auto allow = routing::Complement(loaded->Prefixes);
  auto text = routing::RewriteAllowedIPs(cfg.RawConfig, allow, true, 200);
  if (!text) {
    logger::Printf("[ui] routing.RewriteAllowedIPs failed, connecting without bypass: %v",
                   text.error());
    return cfg;
  }
  logger::Printf("[ui] bypass_ru applied key_type=%s source=%s ru=%d allow=%d", keyType,
                 loaded->Source, loaded->Prefixes.size(), allow.size());
  // Only the raw text changes; every other field of cfg comes back as it came in.
  cfg.RawConfig = std::move(*text);
  return cfg;
}

}  // namespace localroute

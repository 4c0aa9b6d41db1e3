#pragma once
// The local route of a connect: when asked for and offered by the connection kind, the tunnel
// configuration's [Peer] AllowedIPs are replaced so that the home country's IPv4 space (and the
// private and reserved ranges) stays outside the tunnel.

#include <string>

#include "common/context.h"
#include "core/models/records.h"

namespace localroute {

// Gives `cfg` back, its raw_config rewritten when the local route applies. Never fails: a
// prefix list that cannot be loaded or a text that cannot be rewritten leaves the configuration
// as it came (the reason is logged). `appCtx` is the application context; loading is limited
// to 30 seconds of it.
models::AWGConfig applyLocalRoute(const common::Context& appCtx, const models::AppConfig& appConfig,
                                  models::AWGConfig cfg, const std::string& keyType,
                                  const models::ConnectOptions& opts);

}  // namespace localroute

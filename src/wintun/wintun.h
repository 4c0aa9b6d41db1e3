#pragma once
// Housekeeping of the tunnel adapters, shared by the AmneziaWG and VLESS managers: removing
// stale adapters left behind by an earlier run and waiting until an adapter is really gone.
// On Linux an adapter is a TUN link; nothing needs extracting.

#include <chrono>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace wintun {

// Makes the adapter driver library available. Linux has the TUN driver built in: succeeds at
// once with an empty path.
common::Result<std::string> EnsureExtracted();

// Whether a link name matches the adapter pattern name + "*" (ASCII case ignored, as the
// adapter names of the system compare).
bool matchesPattern(const std::string& linkName, const std::string& name);

// Deletes every link of the network namespace whose name matches name + "*". Nothing for an
// empty name; failures are ignored.
void CleanupStaleAdapters(const common::Context& ctx, const std::string& name);

// Waits (checking every 500 ms) until no link matches name + "*", at most `timeout`, leaving
// early when the context ends.
void WaitForAdapterRemoval(const common::Context& ctx, const std::string& name,
                           std::chrono::milliseconds timeout);

// Waits (checking every 100 ms) until no link has exactly this name; true when it is gone,
// false when the time-out passed or the context ended first.
bool WaitForInterfaceGone(const common::Context& ctx, const std::string& name,
                          std::chrono::milliseconds timeout);

}  // namespace wintun

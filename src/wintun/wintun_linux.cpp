// Adapter housekeeping on Linux: an adapter is a TUN link of the network namespace, removed
// through netlink; the TUN driver is part of the kernel.

#include "platform/tunnelhost.h"
#include "wintun/wintun.h"

namespace wintun {

using Clock = std::chrono::steady_clock;

common::Result<std::string> EnsureExtracted() {
  return std::string();
}

EmbeddedLibrary Embedded() {
  return {};
}

namespace {
bool anyMatching(const std::string& name) {
  auto links = platform::ListLinkNames();
  if (!links) return true;  // cannot tell: keep waiting, as a failed probe does
  for (const auto& l : *links)
    if (matchesPattern(l.name, name)) return true;
  return false;
}
}  // namespace

void CleanupStaleAdapters(const common::Context& ctx, const std::string& name) {
  if (name.empty() || ctx.Done()) return;
  auto links = platform::ListLinkNames();
  if (!links) return;
  for (const auto& l : *links)
    if (matchesPattern(l.name, name)) (void)platform::DeleteLink(l.name);
}

void WaitForAdapterRemoval(const common::Context& ctx, const std::string& name,
                           std::chrono::milliseconds timeout) {
  if (name.empty()) return;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && anyMatching(name)) {
    if (ctx.SleepFor(std::chrono::milliseconds(500))) return;
  }
}

}  // namespace wintun

#include "wintun/wintun.h"

#include <cctype>

#include "platform/linux/tunnelhost.h"

namespace wintun {

using Clock = std::chrono::steady_clock;

common::Result<std::string> EnsureExtracted() {
  return std::string();
}

bool matchesPattern(const std::string& linkName, const std::string& name) {
  if (linkName.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); i++)
    if (std::tolower(static_cast<unsigned char>(linkName[i])) !=
        std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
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

bool WaitForInterfaceGone(const common::Context& ctx, const std::string& name,
                          std::chrono::milliseconds timeout) {
  if (name.empty()) return true;
  const auto deadline = Clock::now() + timeout;
  while (platform::LinkIndexByName(name) != 0) {
    if (Clock::now() >= deadline) return false;
    if (ctx.SleepFor(std::chrono::milliseconds(100))) return false;
  }
  return true;
}

}  // namespace wintun

// Adapter housekeeping on Windows: stale Wintun adapters (absent ones included) and their
// network profiles are removed with PowerShell's PnP device commands; the results are ignored,
// as the scripts need administrator rights and PowerShell, and do nothing useful without them.

#include <filesystem>

#include "common/files.h"
#include "common/format.h"
#include "platform/paths.h"
#include "wintun/wintun.h"

namespace wintun {

using Clock = std::chrono::steady_clock;

common::Result<std::string> EnsureExtracted() {
  auto exe = platform::ExecutablePath();
  if (!exe) return common::Fail(common::Errorf("locate executable: %w", exe.error()));
  const std::string target = common::DirName(*exe) + "\\wintun.dll";
  // This build carries no copy of the driver library to write: one placed beside the
  // executable is used as it is (loading it checks it).
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::u8path(target), ec)) return target;
  return common::Fail(common::Errorf(
      "write %s: this build carries no wintun.dll to extract (place the signed x86-64 "
      "wintun.dll beside the executable)",
      target));
}

void CleanupStaleAdapters(const common::Context& ctx, const std::string& name) {
  if (name.empty()) return;
  (void)runHiddenPowerShell(ctx, cleanupScript(name));
}

void WaitForAdapterRemoval(const common::Context& ctx, const std::string& name,
                           std::chrono::milliseconds timeout) {
  if (name.empty()) return;
  const auto deadline = Clock::now() + timeout;
  const std::string probe = removalProbeScript(name);
  while (Clock::now() < deadline && !runHiddenPowerShell(ctx, probe)) {
    if (ctx.SleepFor(std::chrono::milliseconds(500))) return;
  }
}

}  // namespace wintun

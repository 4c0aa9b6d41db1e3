// Adapter housekeeping on Windows: stale Wintun adapters (absent ones included) and their
// network profiles are removed with PowerShell's PnP device commands; the results are ignored,
// as the scripts need administrator rights and PowerShell, and do nothing useful without them.

#include "common/files.h"
#include "common/format.h"
#include "platform/paths.h"
#include "wintun/wintun.h"

namespace wintun {

using Clock = std::chrono::steady_clock;

// The signed library, carried in read-only data (wintun_blob.cpp).
extern "C" const unsigned char ostrel_wintun_dll[];
extern "C" const unsigned long long ostrel_wintun_dll_size;

EmbeddedLibrary Embedded() {
  return {std::string_view(reinterpret_cast<const char*>(ostrel_wintun_dll),
                           size_t(ostrel_wintun_dll_size)),
          OSTREL_WINTUN_SHA256};
}

common::Result<std::string> EnsureExtracted() {
  auto exe = platform::ExecutablePath();
  if (!exe) return common::Fail(common::Errorf("locate executable: %w", exe.error()));
  return internal::extractInto(common::DirName(*exe), Embedded());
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

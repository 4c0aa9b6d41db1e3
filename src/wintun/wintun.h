#pragma once
// Housekeeping of the tunnel adapters, shared by the AmneziaWG and VLESS managers: making the
// adapter driver's library available, removing stale adapters left behind by an earlier run and
// waiting until an adapter is really gone. On Linux an adapter is a TUN link and nothing needs
// extracting; on Windows an adapter is a Wintun network device, removed through PowerShell's
// PnP device commands.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace wintun {

// Makes the adapter driver library available and gives its path. Linux has the TUN driver
// built in: succeeds at once with an empty path. Windows: the copy carried in the executable
// written as "wintun.dll" beside it, unless the file there already is that copy.
common::Result<std::string> EnsureExtracted();

// The driver library this build carries and the lower-case hex SHA-256 of its bytes (Linux:
// none, both empty).
struct EmbeddedLibrary {
  std::string_view bytes;
  std::string_view sha256;
};
EmbeddedLibrary Embedded();

// Whether the file at `path` is the carried library: false without an error when it does not
// exist or its size or digest differ; an error when it cannot be inspected or read (which
// callers take as "does not match").
common::Result<bool> onDiskMatches(const std::string& path);

// Loads the driver library and asks the running driver its version (major << 16 | minor);
// the error names what is missing ("wintun.dll not found ...", "Wintun driver is not
// installed"). Linux: 0 at once.
common::Result<uint32_t> RunningDriverVersion();

// Whether a link name matches the adapter pattern name + "*" (ASCII case ignored, as the
// adapter names of the system compare).
bool matchesPattern(const std::string& linkName, const std::string& name);

// Removes every adapter whose name matches name + "*" (Windows: also their network
// profiles). Nothing for an empty name; failures are ignored.
void CleanupStaleAdapters(const common::Context& ctx, const std::string& name);

// Waits (checking every 500 ms) until no adapter matches name + "*", at most `timeout`,
// leaving early when the context ends. A check that cannot run counts as "still there".
void WaitForAdapterRemoval(const common::Context& ctx, const std::string& name,
                           std::chrono::milliseconds timeout);

// Waits (checking every 100 ms) until no link has exactly this name; true when it is gone,
// false when the time-out passed or the context ended first.
bool WaitForInterfaceGone(const common::Context& ctx, const std::string& name,
                          std::chrono::milliseconds timeout);

// Runs a PowerShell script with a hidden window; fails when it cannot start or exits non-zero.
// Linux has no PowerShell (ENOSYS).
common::Status runHiddenPowerShell(const common::Context& ctx, const std::string& script);

namespace internal {
// The two steps above against a given library, so that both systems can test them.
common::Result<bool> onDiskMatches(const std::string& path, const EmbeddedLibrary& lib);
common::Result<std::string> extractInto(const std::string& dir, const EmbeddedLibrary& lib);
}  // namespace internal

// The scripts of the Windows housekeeping for an adapter name (exposed for tests).
std::string cleanupScript(const std::string& name);
std::string removalProbeScript(const std::string& name);

}  // namespace wintun

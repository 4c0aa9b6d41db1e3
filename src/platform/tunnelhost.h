#pragma once
// Host facilities of the tunnel service and the tunnel managers: the privilege check, the
// system's uptime and description, finding and deleting network links (adapters) by name, the
// TUN driver and the hidden PowerShell of the adapter
// housekeeping.

#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/process.h"  // IsElevated, the privilege check

namespace platform {

// Seconds since the system booted (suspended time included).
double UptimeSeconds();

// The system's name and version as the tunnel's user agent shows it ("Linux 6.1.0",
// "Windows 10.0.19045", "Windows Server 10.0.20348") and the machine's architecture in the
// user agent's words ("amd64", "arm64").
std::string OSDescription();
std::string MachineArch();

// One line per thread (and its stack where the system offers one), for the report of a
// tunnel teardown that hangs. May be empty.
std::vector<std::string> ThreadStacks();

struct LinkName {
  uint32_t ifindex = 0;
  std::string name;  // Windows: the adapter's friendly name
};
// The network links (adapters) of the system.
common::Result<std::vector<LinkName>> ListLinkNames();
// The index of the link with this name, or 0 when there is none.
uint32_t LinkIndexByName(const std::string& name);
// The index of the loopback link (Linux "lo"; Windows the loopback pseudo-interface, whose
// name is localised), or 0 when there is none.
uint32_t LoopbackLinkIndex();
// Deletes the link with this name (errno ENODEV when it does not exist). Windows removes
// adapters through their driver, never by name: ENOSYS there.
common::Status DeleteLink(const std::string& name);

// Loads the TUN driver's library and asks the running driver its version (major << 16 |
// minor). Linux has the driver in the kernel: 0 at once. Windows loads "wintun.dll" from the
// executable's folder or the system folder and fails with a text that names what is missing.
common::Result<uint32_t> TunDriverVersion();

// Runs "powershell -NoProfile -WindowStyle Hidden -Command <script>" with a hidden window and
// waits for it; fails when it cannot start or exits non-zero, and kills it when the context
// ends. Linux has no PowerShell: ENOSYS.
common::Status RunHiddenPowerShell(const common::Context& ctx, const std::string& script);

}  // namespace platform

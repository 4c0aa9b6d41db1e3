#pragma once
// Desktop integration of the Linux build: the launcher files that stand for the Windows desktop
// shortcut and the installed-programs entry, and the processes of the user's own executable.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform {

// The text of a ".desktop" launcher that starts exePath (icon and name from the product).
std::string DesktopEntryText(std::string_view product, const std::string& exePath);
// $XDG_DATA_HOME/applications (or ~/.local/share/applications): where the menu's entries live.
common::Result<std::string> ApplicationsDir();
// The launcher on the desktop and the menu entry of a product.
common::Result<std::string> DesktopLauncherPath(std::string_view product);
common::Result<std::string> MenuEntryPath(std::string_view product);

// Process ids of this user's processes whose executable is exactly exePath (the caller excluded).
std::vector<pid_t> ProcessesOfExe(const std::string& exePath);

// Starts argv[0] with the arguments in a new session, without waiting and without a terminal of
// its own; the child is not left as a zombie. Gives its process id.
common::Result<pid_t> StartDetached(const std::vector<std::string>& argv);

// File capabilities. True when this process may set them on a file (CAP_SETFCAP).
bool MaySetFileCapabilities();
// True when the process holds CAP_NET_ADMIN in its effective set (or runs as root).
bool HasNetAdmin();
// Gives the file the capabilities the tunnel needs (cap_net_admin,cap_net_raw=ep).
common::Status GrantTunnelCapabilities(const std::string& exePath);
// What the user must run once when the installer could not do it.
std::string GrantCommand(const std::string& exePath);

}  // namespace platform

#pragma once
// Desktop integration: the desktop shortcut and the installed-programs entry's companions, and
// the rights the tunnel needs. On Linux the shortcut is a ".desktop" launcher on the desktop and
// a menu entry stands beside the registry values; on Windows the shortcut is a ".lnk" made by
// PowerShell and the registry values are the whole entry.

#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/process.h"

namespace platform {

// Where the product's desktop shortcut lives: "%USERPROFILE%\Desktop\<product>.lnk" (error
// "USERPROFILE not set"); on Linux "<desktop folder>/<product>.desktop".
common::Result<std::string> ShortcutPath(std::string_view product);
// Creates the shortcut that starts exePath in its own folder (Windows: PowerShell without
// profile, hidden, through the WScript.Shell object; its failure or non-zero exit is the error).
common::Status CreateShortcut(std::string_view product, const std::string& exePath);
// The menu entry that accompanies the installed-programs entry (Linux); nothing on Windows,
// where the registry entry is the list's own.
common::Status RegisterMenuEntry(std::string_view product, const std::string& exePath);
// Removes it; a missing one is no failure.
common::Status RemoveMenuEntry(std::string_view product);

// The folder the per-user install goes below: the variable %APPDATA% itself on Windows, which
// the update and uninstall scripts name too; the application-data folder on Linux (AppData()).
// Unset or empty: "APPDATA not set".
common::Result<std::string> InstallRoot();

// Today's local date as eight digits, year, month, day.
std::string LocalDateDigits();

// File capabilities (Linux). True when this process may set them on a file (CAP_SETFCAP);
// always on Windows, where there is nothing to grant: rights come from the manifest's elevation.
bool MaySetFileCapabilities();
// True when the process may configure the network: CAP_NET_ADMIN in its effective set or root
// (Linux), an elevated token (Windows).
bool HasNetAdmin();
// Gives the file the capabilities the tunnel needs (cap_net_admin,cap_net_raw=ep). Nothing to do
// on Windows.
common::Status GrantTunnelCapabilities(const std::string& exePath);
// What the user must do once when the installer could not give the rights itself.
std::string GrantCommand(const std::string& exePath);

}  // namespace platform

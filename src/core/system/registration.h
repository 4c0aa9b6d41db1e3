#pragma once
// The installed program's registration: the uninstall entry (its registry values, plus a menu
// entry on Linux), the desktop shortcut and the program key.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/registry.h"

namespace core::system {

// "HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\<product>"
std::string UninstallKey(std::string_view productName);

// Writes the uninstall entry's values (failures of single values are ignored) and the menu
// entry. "InstallDate" is written only when the key has no non-empty one yet; "EstimatedSize"
// only when the folder's size could be computed.
common::Status RegisterUninstall(const std::string& productName, const std::string& version,
                                 const std::string& installDir, const std::string& exePath,
                                 platform::Registry& reg);
common::Status RegisterUninstall(const std::string& productName, const std::string& version,
                                 const std::string& installDir, const std::string& exePath);
// Removes the uninstall entry and the menu entry; a missing one is no failure.
common::Status UnregisterUninstall(const std::string& productName, platform::Registry& reg);
common::Status UnregisterUninstall(const std::string& productName);
// Removes "HKCU\SOFTWARE\<name>"; a missing key is no failure.
common::Status RemoveHWIDKey(const std::string& name, platform::Registry& reg);
common::Status RemoveHWIDKey(const std::string& name);
// The desktop shortcut that starts exePath ("%USERPROFILE%\Desktop\<product>.lnk" through
// PowerShell on Windows, "<desktop>/<product>.desktop" on Linux).
common::Status CreateDesktopShortcut(const std::string& productName, const std::string& exePath);
// Size of the files below dir in KiB, at most 0xFFFFFFFF.
common::Result<uint32_t> dirSizeKB(const std::string& dir);
// True for a missing file or key.
bool isNotFound(const common::Error& err);

}  // namespace core::system

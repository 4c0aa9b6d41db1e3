#pragma once
// The ".desktop" launcher files that stand for the Windows shortcut and installed-programs entry.

#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

// The text of a ".desktop" launcher that starts exePath (icon and name from the product).
std::string DesktopEntryText(std::string_view product, const std::string& exePath);
// $XDG_DATA_HOME/applications (or ~/.local/share/applications): where the menu's entries live.
common::Result<std::string> ApplicationsDir();
// The launcher on the desktop and the menu entry of a product.
common::Result<std::string> DesktopLauncherPath(std::string_view product);
common::Result<std::string> MenuEntryPath(std::string_view product);

}  // namespace platform

#pragma once
// The well-known folders of the Windows design, mapped to their Linux counterparts. Each
// Windows variable wins when it is set and not empty (tests set them); otherwise the XDG
// location stands in.

#include <string>

#include "common/error.h"

namespace platform {

// %APPDATA%: the variable, else $XDG_DATA_HOME, else ~/.local/share.
common::Result<std::string> AppData();
// %LOCALAPPDATA%: the variable, else $XDG_STATE_HOME, else ~/.local/state.
common::Result<std::string> LocalAppData();
// %USERPROFILE%: the variable, else $HOME.
common::Result<std::string> UserProfile();
// The temporary folder: %TEMP% / %TMP%, else $TMPDIR, else /tmp.
std::string TempDir();
// $XDG_CONFIG_HOME, else ~/.config.
common::Result<std::string> UserConfigDir();
// The user's desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop.
common::Result<std::string> DesktopDir();
// Full path of the running executable.
common::Result<std::string> ExecutablePath();

}  // namespace platform

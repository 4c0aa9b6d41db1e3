#pragma once
// The well-known folders of the Windows design. Each Windows variable wins when it is set and
// not empty (tests set them). Otherwise, on Windows the system's known folder stands in; on
// Linux the XDG location does.

#include <string>

#include "common/error.h"

namespace platform {

// %APPDATA%: the variable, else the roaming application-data known folder (Linux:
// $XDG_DATA_HOME, else ~/.local/share).
common::Result<std::string> AppData();
// %LOCALAPPDATA%: the variable, else the local application-data known folder (Linux:
// $XDG_STATE_HOME, else ~/.local/state).
common::Result<std::string> LocalAppData();
// %USERPROFILE%: the variable, else the profile known folder (Linux: $HOME).
common::Result<std::string> UserProfile();
// The temporary folder, without a trailing separator. Windows: GetTempPathW (which reads %TMP%,
// %TEMP%, %USERPROFILE%). Linux: %TEMP% / %TMP%, else $TMPDIR, else /tmp.
std::string TempDir();
// A folder for files only this user may see, created when missing.
// Windows: `name` in the temporary folder, which is the user's own; a link or a file in its
// place is passed over for a fresh "<name>-XXXXXX" beside it.
// Linux (/tmp is shared): mode 0700, `name` in $XDG_RUNTIME_DIR when that is a folder of this
// user that nobody else can enter, else "<name>-<uid>" in the temporary folder. A folder at that
// place that is not privately ours (another user made it first, a link) is never used: a fresh
// "<name>-<uid>-XXXXXX" beside it is made instead, so nobody can block it.
common::Result<std::string> PrivateTempDir(const std::string& name);
// Windows: %APPDATA% (as AppData). Linux: $XDG_CONFIG_HOME, else ~/.config.
common::Result<std::string> UserConfigDir();
// The user's desktop folder. Windows: %USERPROFILE%\Desktop, where the install flow's shortcut
// goes, else the desktop known folder. Linux: XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop.
common::Result<std::string> DesktopDir();
// Full path of the running executable.
common::Result<std::string> ExecutablePath();

}  // namespace platform

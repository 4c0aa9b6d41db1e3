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
// A folder for files only this user may see (the Windows temporary folder is per user; /tmp
// is shared), created when missing with mode 0700: `name` in $XDG_RUNTIME_DIR when that is a
// folder of this user that nobody else can enter, else "<name>-<uid>" in the temporary folder.
// A folder at that place that is not privately ours (another user made it first, a link) is
// never used: a fresh "<name>-<uid>-XXXXXX" beside it is made instead, so nobody can block it.
common::Result<std::string> PrivateTempDir(const std::string& name);
// $XDG_CONFIG_HOME, else ~/.config.
common::Result<std::string> UserConfigDir();
// The user's desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop.
common::Result<std::string> DesktopDir();
// Full path of the running executable.
common::Result<std::string> ExecutablePath();

}  // namespace platform

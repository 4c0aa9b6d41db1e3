#pragma once
// The scripts that finish an update and an uninstall after the program has ended: a batch file
// run by cmd on Windows, a POSIX sh script on Linux. Both wait while a process of the installed
// executable runs, then do the file work, then remove their temporary folder and themselves.

#include <string>
#include <vector>

#include "common/error.h"

namespace platform {

// "apply-update.bat" / "apply-update.sh"
extern const char* const kUpdateScriptName;
// "uninstall.bat" / "uninstall.sh"
extern const char* const kUninstallScriptName;

// The update script: wait, remove executables of another name from the install folder
// (%APPDATA%\<appName>), copy everything under source into it, renew the desktop shortcut (and
// the menu entry), start <install folder>\<exeName> with relaunchArgs, remove tempDir (after a
// few seconds, in the background) and the script.
common::Status WriteUpdateScript(const std::string& scriptPath, const std::string& source,
                                 const std::string& appName, const std::string& exeName,
                                 const std::string& tempDir,
                                 const std::vector<std::string>& relaunchArgs);

// The uninstall script: wait, remove the install folder with everything in it, then tempDir
// (in the background) and the script.
common::Status WriteUninstallScript(const std::string& scriptPath, const std::string& appName,
                                    const std::string& exeName, const std::string& tempDir);

// Starts a script written above without waiting for it and with no window ("cmd.exe /C start
// "" /B <script>" on Windows, /bin/sh in a new session on Linux).
common::Status StartScript(const std::string& scriptPath);

}  // namespace platform

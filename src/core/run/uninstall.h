#pragma once
// The uninstall flow started by "--uninstall".

#include <string>
#include <string_view>

#include "common/error.h"

namespace run {

// Removes the program and its data for the product; with silent, without asking first. Ends the
// process (exit code 0, or 1 when the removal script cannot be started).
[[noreturn]] void RunUninstall(std::string_view product, bool silent);

// The confirmation dialog; false without a display (said on the standard error stream).
bool confirmUninstall(std::string_view product);
// Writes the script that waits for the installed executable to stop and removes the install
// folder, then the given temporary folder and itself.
common::Status writeUninstallScript(const std::string& scriptPath, const std::string& appName,
                                    const std::string& exeName, const std::string& tempDir);

}  // namespace run

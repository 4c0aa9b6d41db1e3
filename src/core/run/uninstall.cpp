// The uninstall flow started by "--uninstall": ask, remove the adapters, the launchers, the
// registration and the program key, hand the removal of the install folder to a script, and
// end the running copies of the installed executable.

#include "core/run/uninstall.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "awg/manager.h"
#include "common/context.h"
#include "common/files.h"
#include "common/format.h"
#include "core/logger/logger.h"
#include "core/run/native_strings.h"
#include "core/system/registration.h"
#include "core/updater/updater.h"
#include "platform/desktop.h"
#include "platform/dialog.h"
#include "platform/fileops.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/scripts.h"
#include "vless/manager.h"
#include "wintun/wintun.h"

namespace run {
namespace {

[[noreturn]] void exitProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

bool confirmUninstall(std::string_view product) {
  const std::string caption(product);
  const std::string text = common::Sprintf(NativeStringsFor(product).UninstallPrompt, caption);
  // A text the dialog cannot carry is not asked about, as on the home platform.
  if (caption.find('\0') != std::string::npos || text.find('\0') != std::string::npos) return true;
  switch (platform::AskYesNo(caption, text)) {
    case platform::Answer::Yes:
      return true;
    case platform::Answer::No:
      return false;
    case platform::Answer::NoDisplay:
      break;
  }
  logger::Printf(
      "[uninstall] no display to ask for confirmation: not confirmed (--silent uninstalls "
      "without asking)");
  return false;
}

common::Status writeUninstallScript(const std::string& scriptPath, const std::string& appName,
                                    const std::string& exeName, const std::string& tempDir) {
  return platform::WriteUninstallScript(scriptPath, appName, exeName, tempDir);
}

common::Status launchUninstallScript(std::string_view product) {
  auto dir = platform::MakeTempDir(platform::TempDir(), "awg-uninstall-");
  if (!dir) return common::Fail(dir.error());
  const std::string script = *dir + platform::kPathSeparator + platform::kUninstallScriptName;
  const std::string app(product);
  if (auto st = writeUninstallScript(script, app, app + platform::ExecutableSuffix(), *dir); !st)
    return st;
  return platform::StartScript(script);
}

void RunUninstall(std::string_view product, bool silent) {
  const std::string name(product);
  logger::Printf("[uninstall] start product=%s silent=%v", name, silent);
  if (!silent && !confirmUninstall(product)) {
    logger::Printf("[uninstall] cancelled by user");
    exitProcess(0);
  }

  {
    auto ctx =
        common::Context::WithTimeout(common::Context::Background(), std::chrono::seconds(15));
    wintun::CleanupStaleAdapters(ctx, awg::sanitizeTunnelName(product));
    wintun::CleanupStaleAdapters(ctx, vless::sanitizeTunnelName(product));
  }

  if (auto shortcut = platform::ShortcutPath(product)) {
    if (auto st = platform::RemoveFile(*shortcut); !st && st.error().Errno() != ENOENT)
      logger::Printf("[uninstall] remove shortcut: %v", st.error());
  }
  if (auto st = core::system::UnregisterUninstall(name); !st)
    logger::Printf("[uninstall] arp cleanup: %v", st.error());
  if (auto st = core::system::RemoveHWIDKey(name); !st)
    logger::Printf("[uninstall] hwid cleanup: %v", st.error());
  if (auto st = launchUninstallScript(product); !st) {
    logger::Printf("[uninstall] launch script: %v", st.error());
    exitProcess(1);
  }
  logger::Printf("[uninstall] done, terminating");
  // Only this user's copies of the installed executable, found by its exact path.
  // The system names a running program by its resolved path, so the folder is resolved too.
  if (auto dir = updater::InstallDir(product)) {
    const std::string exe = platform::ResolvedPath(*dir) + platform::kPathSeparator + name +
                            platform::ExecutableSuffix();
    for (platform::Pid pid : platform::ProcessesOfExe(exe)) (void)platform::EndProcess(pid);
  }
  exitProcess(0);
}

}  // namespace run

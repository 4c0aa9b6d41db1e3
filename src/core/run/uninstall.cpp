// The uninstall flow started by "--uninstall": ask, remove the adapters, the launchers, the
// registration and the program key, hand the removal of the install folder to a shell script,
// and end the running copies of the installed executable.

#include "core/run/uninstall.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "platform/paths.h"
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
  if (!gtk_init_check(nullptr, nullptr)) {
    logger::Printf(
        "[uninstall] no display to ask for confirmation: not confirmed (--silent uninstalls "
        "without asking)");
    return false;
  }
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_YES_NO, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return response == GTK_RESPONSE_YES;
}

common::Status writeUninstallScript(const std::string& scriptPath, const std::string& appName,
                                    const std::string& exeName, const std::string& tempDir) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Removes the install folder once the program has stopped running.\n";
  s += "EXE_NAME=" + updater::shellQuote(exeName) + "\n";
  s += "APP_NAME=" + updater::shellQuote(appName) + "\n";
  s += "TEMP_DIR=" + updater::shellQuote(tempDir) + "\n";
  s += "DEST=\"${APPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}/$APP_NAME\"\n";
  s += "EXE=\"$DEST/$EXE_NAME\"\n";
  s += "RETRY_MS=500\n";
  s += R"SH(
)SH" + std::string(updater::waitFunctionShell()) +
       R"SH(while running; do
  sleep "$(awk "BEGIN { print $RETRY_MS / 1000 }")" 2>/dev/null || sleep 1
done

rm -rf "$DEST"
(sleep 2; rm -rf "$TEMP_DIR") </dev/null >/dev/null 2>&1 &
rm -f "$0"
)SH";
  return common::WriteFileAtomic(scriptPath, s, 0700);
}

common::Status launchUninstallScript(std::string_view product) {
  std::string pattern = platform::TempDir() + "/awg-uninstall-XXXXXX";
  if (!::mkdtemp(pattern.data()))
    return common::Fail(common::Error::FromErrno(errno, "mkdtemp", pattern));
  const std::string script = pattern + "/uninstall.sh";
  const std::string app(product);
  if (auto st = writeUninstallScript(script, app, app, pattern); !st) return st;
  auto pid = platform::StartDetached({"/bin/sh", script});
  if (!pid) return common::Fail(pid.error());
  return common::Ok();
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

  if (auto launcher = platform::DesktopLauncherPath(product)) {
    if (::unlink(launcher->c_str()) != 0 && errno != ENOENT)
      logger::Printf("[uninstall] remove shortcut: %v",
                     common::Error::FromErrno(errno, "remove", *launcher));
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
  if (auto dir = updater::InstallDir(product)) {
    for (pid_t pid : platform::ProcessesOfExe(*dir + "/" + name)) ::kill(pid, SIGKILL);
  }
  exitProcess(0);
}

}  // namespace run

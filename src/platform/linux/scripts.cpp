/*
 * Writes the shell scripts that apply a downloaded update or uninstall once the running program
 * has ended, and starts them detached. Each script fixes its inputs as shell-quoted variables,
 * computes the install folder from the environment when it runs, and waits with the shared
 * "running" function, retrying every RETRY_MS. It then acts, starts follow-up work in the
 * background and deletes itself. Scripts are written atomically with mode 0700, and StartScript
 * runs one under /bin/sh.
 */
#include "platform/scripts.h"

#include <string_view>

#include "common/files.h"
#include "platform/desktop.h"
#include "platform/linux/launchers.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace platform {

const char* const kUpdateScriptName = "apply-update.sh";
const char* const kUninstallScriptName = "uninstall.sh";

namespace {

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen); e.g. it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The shell function "running" of both scripts: true while one of this user's processes runs
// "$EXE" (exact path); it keeps a scratch file in "$TEMP_DIR".
constexpr std::string_view kWaitFunction =
    R"SH(# True while one of this user's processes runs the installed executable (matched by exact path).
# The system shows a program's path with its links resolved: the folder is resolved the same way.
running() {
  real="$(CDPATH= cd "$DEST" 2>/dev/null && pwd -P)/$EXE_NAME" || real="$EXE"
  LC_ALL=C ls -l /proc/[0-9]*/exe 2>"$TEMP_DIR/.unreadable" | awk -v exe="$real" '
    { i = index($0, " -> "); t = substr($0, i + 4) }
    i && (t == exe || t == exe " (deleted)") { found = 1 }
    END { exit !found }' && return 0
  # A copy that holds file capabilities hides its exe link; it is started by its full path,
  # which its first argument shows.
  for p in $(sed -n "s|.*'/proc/\([0-9]*\)/exe': Permission denied|\1|p" "$TEMP_DIR/.unreadable"); do
    [ -O "/proc/$p" ] || continue
    first="$(tr '\000' '\n' < "/proc/$p/cmdline" 2>/dev/null | head -n 1)"
    [ "$first" = "$EXE" ] || [ "$first" = "$real" ] && return 0
  done
  return 1
}
)SH";

}  // namespace

common::Status WriteUpdateScript(const std::string& scriptPath, const std::string& source,
                                 const std::string& appName, const std::string& exeName,
                                 const std::string& tempDir,
                                 const std::vector<std::string>& relaunchArgs) {
  auto appData = AppData();
  // The desktop entry needs the installed executable's path, which is built from this folder.
  if (!appData || appData->empty()) return common::Fail("APPDATA not set");
  const std::string exe = *appData + "/" + appName + "/" + exeName;
  std::string launchers;
  std::string entry = DesktopEntryText(appName, exe);
  std::string printfArgs;
  size_t pos = 0;
  // Splits the entry into lines, each a separate quoted printf argument, so printf '%s\n' writes
  // them back one per line; e.g. "A\nB\n" gives " 'A' 'B'".
  while (pos < entry.size()) {
    size_t nl = entry.find('\n', pos);
    printfArgs += " " + shellQuote(entry.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // A launcher whose path is unknown is left out; each known one is written with its folder
  // created and mode 755.
  for (auto path : {DesktopLauncherPath(appName), MenuEntryPath(appName)}) {
    if (!path) continue;
    launchers += "mkdir -p " + shellQuote(common::DirName(*path)) + " && printf '%s\\n'" +
                 printfArgs + " > " + shellQuote(*path) + " && chmod 755 " + shellQuote(*path) +
                 "\n";
  }
  std::string relaunch;
  for (const auto& a : relaunchArgs) relaunch += " " + shellQuote(a);

  std::string s;
  s += "#!/bin/sh\n";
  s += "# Puts a downloaded update in place once the running program has ended.\n";
  s += "SRC=" + shellQuote(source) + "\n";
  s += "APP_NAME=" + shellQuote(appName) + "\n";
  s += "EXE_NAME=" + shellQuote(exeName) + "\n";
  s += "TEMP_DIR=" + shellQuote(tempDir) + "\n";
  // Evaluated when the script runs: APPDATA, else XDG_DATA_HOME, else ~/.local/share.
  s += "DEST=\"${APPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}/$APP_NAME\"\n";
  s += "EXE=\"$DEST/$EXE_NAME\"\n";
  s += "RETRY_MS=500\n";
  // The wait sleeps RETRY_MS/1000 seconds (0.5) and falls back to whole seconds where a fractional
  // sleep fails.
  s += R"SH(
)SH" + std::string(kWaitFunction) +
       R"SH(while running; do
  sleep "$(awk "BEGIN { print $RETRY_MS / 1000 }")" 2>/dev/null || sleep 1
done

mkdir -p "$DEST"

# An executable under another name (a former development build's) goes, with its signature.
for f in "$DEST"/*; do
  [ -f "$f" ] && [ ! -L "$f" ] && [ -x "$f" ] || continue
  [ "${f##*/}" = "$EXE_NAME" ] && continue
  rm -f "$f" "$f.sig"
done

# Unlinked first, so that a copy still running keeps its file and the copy never writes into it.
rm -f "$EXE"
cp -R "$SRC"/. "$DEST"/
)SH";
  if (MaySetFileCapabilities())
    s += "setcap cap_net_admin,cap_net_raw=ep \"$EXE\" 2>/dev/null || true\n";
  s += launchers;
  // The updated program is started in the background with its relaunch arguments and stdin from
  // /dev/null.
  s += "\"$EXE\"" + relaunch + " </dev/null &\n";
  // Removes the temporary folder after a delay, in the background, with all output discarded.
  s += "(sleep 3; rm -rf \"$TEMP_DIR\") </dev/null >/dev/null 2>&1 &\n";
  // The script deletes its own file once everything is started.
  s += "rm -f \"$0\"\n";
  // Mode 0700 lets only the owner read, change or run the script.
  return common::WriteFileAtomic(scriptPath, s, 0700);
}

// Writes a script that waits like the update script, then deletes the whole install folder and,
// later, the temporary folder.
common::Status WriteUninstallScript(const std::string& scriptPath, const std::string& appName,
                                    const std::string& exeName, const std::string& tempDir) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Removes the install folder once the program has stopped running.\n";
  s += "EXE_NAME=" + shellQuote(exeName) + "\n";
  s += "APP_NAME=" + shellQuote(appName) + "\n";
  s += "TEMP_DIR=" + shellQuote(tempDir) + "\n";
  s += "DEST=\"${APPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}/$APP_NAME\"\n";
  s += "EXE=\"$DEST/$EXE_NAME\"\n";
  s += "RETRY_MS=500\n";
  s += R"SH(
)SH" + std::string(kWaitFunction) +
       R"SH(while running; do
  sleep "$(awk "BEGIN { print $RETRY_MS / 1000 }")" 2>/dev/null || sleep 1
done

rm -rf "$DEST"
(sleep 2; rm -rf "$TEMP_DIR") </dev/null >/dev/null 2>&1 &
rm -f "$0"
)SH";
  return common::WriteFileAtomic(scriptPath, s, 0700);
}

common::Status StartScript(const std::string& scriptPath) {
  // Runs the script through /bin/sh; the child's id is not kept.
  auto pid = StartDetached({"/bin/sh", scriptPath});
  if (!pid) return common::Fail(pid.error());
  return common::Ok();
}

}  // namespace platform

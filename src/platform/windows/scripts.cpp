// The batch files of the update and the uninstall. cmd reads a batch file in the console's code
// page, the OEM one of a new hidden console, so the file is written in that code page; a folder
// whose name it cannot spell is written by its short (8.3) name. Lines end in CR LF, which
// cmd's labels need.
#include "platform/scripts.h"

#include <windows.h>

#include <optional>

#include "common/files.h"
#include "common/format.h"
#include "platform/process.h"
#include "platform/windows/common/wide.h"

namespace platform {

const char* const kUpdateScriptName = "apply-update.bat";
const char* const kUninstallScriptName = "uninstall.bat";

namespace {

using win::Widen;

// The text in the OEM code page, or nothing when a character has no spelling there.
std::optional<std::string> toOEM(const std::wstring& w) {
  if (w.empty()) return std::string();
  BOOL usedDefault = FALSE;
  int n = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()),
                              nullptr, 0, nullptr, &usedDefault);
  if (n <= 0 || usedDefault) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()),
                      out.data(), n, nullptr, &usedDefault);
  if (usedDefault) return std::nullopt;
  return out;
}

// A value for `set "NAME=value"`: "/" becomes "\", "%" is doubled so that cmd keeps it.
common::Result<std::string> batchValue(std::string value, bool isPath) {
  if (isPath)
    for (char& c : value)
      if (c == '/') c = '\\';
  std::wstring w = Widen(value);
  auto oem = toOEM(w);
  if (!oem && isPath) {
    DWORD n = GetShortPathNameW(w.c_str(), nullptr, 0);
    if (n > 0) {
      std::wstring shortPath(n, L'\0');
      DWORD got = GetShortPathNameW(w.c_str(), shortPath.data(), n);
      if (got > 0 && got < n) {
        shortPath.resize(got);
        oem = toOEM(shortPath);
      }
    }
  }
  if (!oem) return common::Fail(common::Errorf("cannot write %q into a batch file", value));
  if (oem->find_first_of("\"\r\n") != std::string::npos)
    return common::Fail(common::Errorf("cannot write %q into a batch file", value));
  std::string out;
  for (char c : *oem) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The wait of both scripts: while tasklist lists a process of the image name, one ping.
constexpr const char* kWaitLoop =
    ":wait\n"
    "tasklist /FI \"IMAGENAME eq %EXE_NAME%\" /NH 2>NUL | find /I \"%EXE_NAME%\" >NUL\n"
    "if not errorlevel 1 (\n"
    "  ping 127.0.0.1 -n 1 -w %RETRY_MS% >NUL\n"
    "  goto wait\n"
    ")\n";

}  // namespace

common::Status WriteUpdateScript(const std::string& scriptPath, const std::string& source,
                                 const std::string& appName, const std::string& exeName,
                                 const std::string& tempDir,
                                 const std::vector<std::string>& relaunchArgs) {
  auto src = batchValue(source, true);
  if (!src) return common::Fail(src.error());
  auto app = batchValue(appName, false);
  if (!app) return common::Fail(app.error());
  auto exe = batchValue(exeName, false);
  if (!exe) return common::Fail(exe.error());
  auto tmp = batchValue(tempDir, true);
  if (!tmp) return common::Fail(tmp.error());
  std::string relaunch;
  for (const auto& a : relaunchArgs) {
    auto v = batchValue(a, false);
    if (!v) return common::Fail(v.error());
    relaunch += " \"" + *v + "\"";
  }

  std::string s;
  s += "@echo off\n";
  s += "setlocal\n";
  s += "set \"SRC=" + *src + "\"\n";
  s += "set \"APP_NAME=" + *app + "\"\n";
  s += "set \"EXE_NAME=" + *exe + "\"\n";
  s += "set \"TEMP_DIR=" + *tmp + "\"\n";
  s += "set \"DEST=%APPDATA%\\%APP_NAME%\"\n";
  s += "set \"EXE=%DEST%\\%EXE_NAME%\"\n";
  s += "set \"RETRY_MS=500\"\n";
  s += kWaitLoop;
  s += "if not exist \"%DEST%\\\" mkdir \"%DEST%\"\n";
  // Executables of another name (a former development build's) go; folders stay.
  s += "for /f \"delims=\" %%F in ('dir /b /a-d \"%DEST%\\*.exe\" 2^>NUL') do if /I not "
       "\"%%F\"==\"%EXE_NAME%\" del /F /Q \"%DEST%\\%%F\"\n";
  s += "xcopy \"%SRC%\" \"%DEST%\" /E /I /Y >NUL\n";
  // PowerShell reads the paths from the environment, so no quoting can break the command.
  s += "powershell -NoProfile -WindowStyle Hidden -Command \"$s = (New-Object -ComObject "
       "WScript.Shell).CreateShortcut((Join-Path ([Environment]::GetFolderPath('Desktop')) "
       "($env:APP_NAME + '.lnk'))); $s.TargetPath = $env:EXE; $s.Save()\" >NUL 2>&1\n";
  s += "start \"\" \"%EXE%\"" + relaunch + "\n";
  s += "start \"\" /B powershell -NoProfile -WindowStyle Hidden -Command \"Start-Sleep -Seconds "
       "3; Remove-Item -LiteralPath $env:TEMP_DIR -Recurse -Force\" >NUL 2>&1\n";
  s += "del \"%~f0\" & exit /b 0\n";
  return common::WriteFileAtomic(scriptPath, crlf(s), 0700);
}

common::Status WriteUninstallScript(const std::string& scriptPath, const std::string& appName,
                                    const std::string& exeName, const std::string& tempDir) {
  auto app = batchValue(appName, false);
  if (!app) return common::Fail(app.error());
  auto exe = batchValue(exeName, false);
  if (!exe) return common::Fail(exe.error());
  auto tmp = batchValue(tempDir, true);
  if (!tmp) return common::Fail(tmp.error());
  std::string s;
  s += "@echo off\n";
  s += "setlocal\n";
  s += "set \"EXE_NAME=" + *exe + "\"\n";
  s += "set \"APP_NAME=" + *app + "\"\n";
  s += "set \"TEMP_DIR=" + *tmp + "\"\n";
  s += "set \"DEST=%APPDATA%\\%APP_NAME%\"\n";
  s += "set \"RETRY_MS=500\"\n";
  s += kWaitLoop;
  s += "rmdir /S /Q \"%DEST%\"\n";
  s += "start \"\" /B powershell -NoProfile -WindowStyle Hidden -Command \"Start-Sleep -Seconds "
       "2; Remove-Item -LiteralPath $env:TEMP_DIR -Recurse -Force\" >NUL 2>&1\n";
  s += "del \"%~f0\" & exit /b 0\n";
  return common::WriteFileAtomic(scriptPath, crlf(s), 0700);
}

common::Status StartScript(const std::string& scriptPath) {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  std::string cmd = "cmd.exe";
  if (n > 0 && n < MAX_PATH) cmd = win::Narrow(std::wstring(sys, n)) + "\\cmd.exe";
  std::string path = scriptPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  auto pid = StartDetached({cmd, "/C", "start", "", "/B", path});
  if (!pid) return common::Fail(pid.error());
  return common::Ok();
}

}  // namespace platform

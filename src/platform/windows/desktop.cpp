// The desktop shortcut through PowerShell's WScript.Shell object; rights come from the token.
#include "platform/desktop.h"

#include <windows.h>

#include <cstdio>

#include "common/files.h"
#include "platform/windows/common/wide.h"

namespace platform {
namespace {

std::string envVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n <= 1) return "";
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return win::Narrow(v);
}

// A single-quoted PowerShell string. Single quotes are doubled; PowerShell reads the
// typographic single quotes as quotes too, so they are doubled as well.
std::string psQuote(const std::string& s) {
  std::wstring w = win::Widen(s), out = L"'";
  for (wchar_t c : w) {
    out += c;
    if (c == L'\'' || c == L'\u2018' || c == L'\u2019' || c == L'\u201A' || c == L'\u201B')
      out += c;
  }
  return win::Narrow(out + L"'");
}

std::string systemPowerShell() {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "powershell.exe";
  return win::Narrow(std::wstring(sys, n)) + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

}  // namespace

common::Result<std::string> ShortcutPath(std::string_view product) {
  std::string profile = envVar(L"USERPROFILE");
  if (profile.empty()) return common::Fail("USERPROFILE not set");
  return profile + "\\Desktop\\" + std::string(product) + ".lnk";
}

common::Status CreateShortcut(std::string_view product, const std::string& exePath) {
  auto link = ShortcutPath(product);
  if (!link) return common::Fail(link.error());
  const std::string command = "$s = (New-Object -ComObject WScript.Shell).CreateShortcut(" +
                              psQuote(*link) + "); $s.TargetPath = " + psQuote(exePath) +
                              "; $s.WorkingDirectory = " + psQuote(common::DirName(exePath)) +
                              "; $s.Save()";
  auto code =
      RunAndWait({systemPowerShell(), "-NoProfile", "-WindowStyle", "Hidden", "-Command", command});
  if (!code) return common::Fail(code.error());
  if (*code != 0) return common::Fail(common::Error("exit status " + std::to_string(*code)));
  return common::Ok();
}

common::Status RegisterMenuEntry(std::string_view, const std::string&) {
  return common::Ok();
}

common::Status RemoveMenuEntry(std::string_view) {
  return common::Ok();
}

common::Result<std::string> InstallRoot() {
  std::string appData = envVar(L"APPDATA");
  if (appData.empty()) return common::Fail("APPDATA not set");
  return appData;
}

std::string LocalDateDigits() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u%02u%02u", t.wYear, t.wMonth, t.wDay);
  return buf;
}

// Nothing is granted to a file on Windows: the executable's manifest asks for the rights at
// each start, so the installer has nothing to tell the user.
bool MaySetFileCapabilities() {
  return true;
}

bool HasNetAdmin() {
  return IsElevated();
}

common::Status GrantTunnelCapabilities(const std::string&) {
  return common::Ok();
}

std::string GrantCommand(const std::string& exePath) {
  return "start \"" + exePath + "\" as administrator";
}

}  // namespace platform

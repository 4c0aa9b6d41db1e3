// The well-known folders on Windows: the variables that the design reads (tests set them), and
// the system's known folders when a variable is unset.
#include "platform/paths.h"

#include <shlobj.h>

#include <knownfolders.h>

#include <cstdio>
#include <random>

#include "platform/environment.h"
#include "platform/windows/common/wide.h"

namespace platform {
namespace {

std::string env(const char* name) {
  return GetEnv(name).value_or(std::string());
}

common::Result<std::string> knownFolder(REFKNOWNFOLDERID id, const char* what) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::string path;
  if (SUCCEEDED(hr) && raw) path = win::Narrow(raw);
  CoTaskMemFree(raw);
  if (FAILED(hr) || path.empty()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    return common::Fail(std::string("the ") + what + " folder is unknown (" + code + ")");
  }
  return path;
}

// The variable when set, else the known folder.
common::Result<std::string> folder(const char* var, REFKNOWNFOLDERID id, const char* what) {
  if (std::string v = env(var); !v.empty()) return v;
  auto known = knownFolder(id, what);
  if (!known)
    return common::Fail(
        common::Error(std::string(var) + " is not defined and " + known.error().Text()));
  return known;
}

bool isPlainDirectory(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
         !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

common::Result<std::string> AppData() {
  return folder("APPDATA", FOLDERID_RoamingAppData, "application data");
}

common::Result<std::string> LocalAppData() {
  return folder("LOCALAPPDATA", FOLDERID_LocalAppData, "local application data");
}

common::Result<std::string> UserProfile() {
  return folder("USERPROFILE", FOLDERID_Profile, "user profile");
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  std::wstring path;
  if (n > MAX_PATH + 1) {
    path.resize(n);
    n = GetTempPathW(n, path.data());
    path.resize(n);
  } else {
    path.assign(buf, n);
  }
  // GetTempPathW ends the folder with a separator; the Linux side gives none.
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  if (path.empty()) return "C:\\Windows\\Temp";
  return win::Narrow(path);
}

common::Result<std::string> PrivateTempDir(const std::string& name) {
  // The temporary folder is the user's own on Windows (under the profile), so the folder needs
  // no further name part; a link or a file planted in its place is passed over.
  std::string dir = TempDir() + "\\" + name;
  std::wstring w = win::Widen(dir);
  if (CreateDirectoryW(w.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
    if (isPlainDirectory(w)) return dir;
  }
  std::random_device rd;
  const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string fresh = dir + "-";
    for (int i = 0; i < 6; ++i) fresh += alphabet[rd() % 36];
    if (CreateDirectoryW(win::Widen(fresh).c_str(), nullptr)) return fresh;
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return common::Fail(win::Win32Error(err, "mkdir", fresh));
  }
  return common::Fail("mkdir " + dir + "-XXXXXX: no free name");
}

common::Result<std::string> UserConfigDir() {
  return AppData();
}

common::Result<std::string> DesktopDir() {
  // The install flow puts its shortcut into %USERPROFILE%\Desktop; the known folder stands in
  // when the variable is unset.
  if (std::string v = env("USERPROFILE"); !v.empty()) return v + "\\Desktop";
  return knownFolder(FOLDERID_Desktop, "desktop");
}

common::Result<std::string> ExecutablePath() {
  // Long paths: grow the buffer until the whole name fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return common::Fail(win::Win32Error(GetLastError(), "GetModuleFileName", ""));
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    if (buf.size() >= 32768) return common::Fail("executable path is too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform

/*
 * Implements the runtime search: RuntimeKeys builds the three registry paths from the client id,
 * and SystemRuntimePlaces gathers the registry and the two base folders. FindRuntime walks the
 * keys in order. It checks each "pv" with IsRuntimeVersion before it becomes part of a path, then
 * builds the folder and library paths and looks for both on disk. It returns the first that
 * passes, or an error that joins one reason per key.
 */
#include "platform/windows/webview/runtime.h"

#include <windows.h>
// These need the types of windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include "common/format.h"
#include "platform/paths.h"
#include "platform/windows/common/wide.h"

namespace platform::webview {

namespace {

std::string clientKey(const std::string& software) {
  return software + "\\Microsoft\\EdgeUpdate\\Clients\\" + kRuntimeClientId;
}

// A path whose attributes cannot be read counts as neither a file nor a folder.
bool isFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(win::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool isFolder(const std::string& path) {
  DWORD attrs = GetFileAttributesW(win::Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

common::Result<std::string> programFilesX86() {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, KF_FLAG_DEFAULT, nullptr, &raw);
  // A failed call may still have set raw, so it is freed on both paths.
  if (FAILED(hr) || !raw) {
    if (raw) CoTaskMemFree(raw);
    return common::Fail(
        common::Sprintf("program files (x86) folder: error 0x%08x", static_cast<unsigned>(hr)));
  }
  std::string path = win::Narrow(raw);
  CoTaskMemFree(raw);
  return path;
}

}  // namespace

std::vector<std::string> RuntimeKeys() {
  return {clientKey("HKLM\\SOFTWARE\\WOW6432Node"), clientKey("HKLM\\SOFTWARE"),
          clientKey("HKCU\\Software")};
}

// Traced on "120.0.2210.91": each of the three dots closes a nonempty group, and the last group
// ends with 2 digits, so it passes. "1..2.3" fails at its second dot, "1.2.3" and "1.2.3.4." fail
// the final check, and a group longer than nine digits fails at once.
bool IsRuntimeVersion(const std::string& text) {
  int groups = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 9) return false;
    } else if (c == '.' && digits > 0) {
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  return digits > 0 && groups == 3;
}

common::Result<RuntimePlaces> SystemRuntimePlaces() {
  RuntimePlaces places;
  auto x86 = programFilesX86();
  if (!x86) return common::Fail(x86.error());
  places.programFilesX86 = *x86;
  auto local = LocalAppData();
  if (!local) return common::Fail(local.error());
  places.localAppData = *local;
  return places;
}

common::Result<Runtime> FindRuntime(const RuntimePlaces& places) {
  std::vector<std::string> keys = RuntimeKeys();
  std::string reasons;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    // HKCU registrations are per-user installs under local app data; both HKLM keys look in
    // Program Files (x86).
    const std::string& base =
        key.starts_with("HKCU") ? places.localAppData : places.programFilesX86;
    std::string why;
    auto pv = places.registry.GetString(key, "pv");
    if (!pv) {
      why = "not registered";
    } else if (pv->empty() || *pv == "0.0.0.0") {
      why = common::Sprintf("removed (pv %q)", *pv);
    } else if (!IsRuntimeVersion(*pv)) {
      why = common::Sprintf("pv %q is not a version", *pv);
    } else if (base.empty()) {
      why = "no folder to look in";
    } else {
      Runtime rt;
      rt.version = *pv;
      rt.key = key;
      rt.folder = base + "\\Microsoft\\EdgeWebView\\Application\\" + *pv;
      rt.library = rt.folder + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
      if (!isFolder(rt.folder)) {
        why = common::Sprintf("version %s has no folder %s", *pv, rt.folder);
      } else if (!isFile(rt.library)) {
        why = common::Sprintf("version %s has no %s", *pv, rt.library);
      } else {
        return rt;
      }
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += key + ": " + why;
  }
  return common::Fail("no WebView2 runtime: " + reasons);
}

}  // namespace platform::webview

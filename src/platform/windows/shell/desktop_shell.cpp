#include "platform/desktop_shell.h"

#include <windows.h>
// These need the types of windows.h.
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/format.h"
#include "platform/windows/common/wide.h"

namespace platform {

common::Status OpenURL(const std::string& url) {
  std::wstring wide = win::Widen(url);
  if (wide.empty()) return common::Fail(common::Sprintf("open %s: not valid UTF-8", url));
  // The shell may hand the URL to COM-based handlers: it wants an apartment of its own on the
  // calling thread, which a bridge thread must not be turned into, so the call gets a thread.
  DWORD err = 0;
  std::thread([&] {
    HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    HINSTANCE h = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // ShellExecute's result above 32 is success; below, GetLastError tells why.
    if (reinterpret_cast<INT_PTR>(h) <= 32)
      err = GetLastError() ? GetLastError() : ERROR_NO_ASSOCIATION;
    if (SUCCEEDED(co)) CoUninitialize();
  }).join();
  if (err) return common::Fail(win::Win32Error(err, "open", url));
  return common::Ok();
}

common::Status SetClipboardText(const std::string& text) {
  std::wstring wide = win::Widen(text);
  // Another program may hold the clipboard for a moment: a few short tries.
  bool opened = false;
  for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
    opened = OpenClipboard(nullptr);
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!opened) return common::Fail(win::Win32Error(GetLastError(), "open", "clipboard"));
  size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
  void* p = mem ? GlobalLock(mem) : nullptr;
  if (!p) {
    DWORD err = GetLastError();
    if (mem) GlobalFree(mem);
    CloseClipboard();
    return common::Fail(win::Win32Error(err, "allocate", "clipboard"));
  }
  std::memcpy(p, wide.c_str(), bytes);
  GlobalUnlock(mem);
  EmptyClipboard();
  if (!SetClipboardData(CF_UNICODETEXT, mem)) {
    DWORD err = GetLastError();
    GlobalFree(mem);  // still ours: the clipboard did not take it
    CloseClipboard();
    return common::Fail(win::Win32Error(err, "write", "clipboard"));
  }
  CloseClipboard();
  return common::Ok();
}

}  // namespace platform

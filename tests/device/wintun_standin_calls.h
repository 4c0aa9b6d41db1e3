#pragma once
// The test side of the stand-in Wintun library (wintun_standin.cpp, "wintun.dll" beside the
// test program): its extra entry points, and the calls it recorded as text, one per line.

#include <windows.h>

#include <string>

namespace wintun_standin {

template <typename Fn>
Fn standIn(const char* name) {
  HMODULE m = LoadLibraryExW(L"wintun.dll", nullptr,
                             LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

inline std::string recordedCalls() {
  auto get = standIn<DWORD (*)(char*, DWORD)>("StandInCalls");
  std::string s(get(nullptr, 0), '\0');
  get(s.data(), DWORD(s.size()));
  s.resize(s.size() - 1);
  return s;
}

// How often `what` occurs in `text`.
inline int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace wintun_standin

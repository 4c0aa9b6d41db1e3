// The part of Windows' tasklist that the program's batch scripts use, for Wine prefixes (Wine's
// own tasklist prints nothing): "tasklist [/FI "IMAGENAME eq NAME"] [/NH]" lists the running
// processes, or those of one image name (any letter case), in Windows' table form.

#include <windows.h>
// after windows.h, whose types it uses
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool sameText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// "IMAGENAME eq NAME" -> NAME; an empty result for any other filter.
std::wstring imageFilter(const std::wstring& filter) {
  const std::wstring key = L"IMAGENAME", op = L"eq";
  size_t i = 0;
  auto word = [&]() {
    while (i < filter.size() && filter[i] == L' ') ++i;
    size_t start = i;
    while (i < filter.size() && filter[i] != L' ') ++i;
    return filter.substr(start, i - start);
  };
  if (!sameText(word(), key) || !sameText(word(), op)) return {};
  while (i < filter.size() && filter[i] == L' ') ++i;
  return filter.substr(i);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring name;
  bool header = true;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (sameText(a, L"/NH")) {
      header = false;
    } else if (sameText(a, L"/FI") && i + 1 < argc) {
      name = imageFilter(argv[++i]);
      if (name.empty()) {
        std::fwprintf(stderr, L"ERROR: Invalid argument/option - '%ls'.\n", argv[i]);
        return 1;
      }
    } else {
      std::fwprintf(stderr, L"ERROR: Invalid argument/option - '%ls'.\n", argv[i]);
      return 1;
    }
  }
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) {
    std::fwprintf(stderr, L"ERROR: cannot list the processes (%lu).\n", GetLastError());
    return 1;
  }
  std::wstring rows;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    if (!name.empty() && !sameText(pe.szExeFile, name)) continue;
    wchar_t row[400];
    std::swprintf(row, 400, L"%-25ls %8lu Console                    1          0 K\n",
                  pe.szExeFile, pe.th32ProcessID);
    rows += row;
  }
  CloseHandle(snap);
  if (rows.empty()) {
    std::wprintf(L"INFO: No tasks are running which match the specified criteria.\n");
    return 0;
  }
  if (header)
    std::wprintf(
        L"\nImage Name                     PID Session Name        Session#    Mem Usage\n"
        L"========================= ======== ================ =========== ============\n");
  std::wprintf(L"%ls", rows.c_str());
  return 0;
}

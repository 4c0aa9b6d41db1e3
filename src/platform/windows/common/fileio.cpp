// Descriptors, folder listings and times on Windows. Descriptors are the C runtime's, over
// handles opened with the wide functions so that any path works.
#include "platform/fileio.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>

#include "platform/windows/common/wide.h"

namespace platform {

long long WriteFd(int fd, const char* p, size_t n) {
  unsigned chunk = n > INT_MAX ? INT_MAX : static_cast<unsigned>(n);
  return _write(fd, p, chunk);
}

bool FdIsOpen(int fd) {
  // A process without a console has the standard numbers, but with no handle behind them (-2).
  intptr_t h = _get_osfhandle(fd);
  return h != -1 && h != -2 && h != 0;
}

int CloseFd(int fd) {
  return _close(fd) != 0 ? errno : 0;
}

common::Result<int> CreateForWrite(const std::string& path, bool& regular) {
  // The link itself is opened (not what it points to), so that a planted one is seen and
  // refused before anything is written.
  HANDLE h =
      CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return common::Fail(win::Win32Error(GetLastError(), "open", path));
  regular = GetFileType(h) == FILE_TYPE_DISK;
  if (regular) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return common::Fail(win::Win32Error(e, "open", path));
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
      CloseHandle(h);
      return common::Fail(win::Win32Error(ERROR_CANT_ACCESS_FILE, "open", path));
    }
    if (!SetEndOfFile(h)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return common::Fail(win::Win32Error(e, "open", path));
    }
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return common::Fail(common::Error::FromErrno(EMFILE, "open", path));
  }
  return fd;
}

int WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
    int w = _write(fd, p, chunk);
    if (w < 0) return errno;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int SyncFd(int fd) {
  return _commit(fd) != 0 ? errno : 0;
}

common::Result<int> OpenForAppend(const std::string& path, unsigned /*mode*/) {
  // Append-only access makes every write land at the current end, also with several writers.
  // Readers, writers and deletion by others are allowed: pruning by a later start may remove it.
  HANDLE h = CreateFileW(win::Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return common::Fail(win::Win32Error(GetLastError(), "open", path));
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return common::Fail(common::Error::FromErrno(EMFILE, "open", path));
  }
  // The runtime hands out the lowest free number; move it above the standard ones.
  std::vector<int> low;
  while (fd >= 0 && fd <= 2) {
    low.push_back(fd);
    fd = _dup(fd);
  }
  for (int l : low) _close(l);
  if (fd < 0) return common::Fail(common::Error::FromErrno(EMFILE, "open", path));
  return fd;
}

common::Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  std::wstring pattern = win::Widen(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return common::Fail(win::Win32Error(GetLastError(), "open", dir));
  std::vector<DirEntry> out;
  for (;;) {
    std::wstring_view name = fd.cFileName;
    if (name != L"." && name != L"..") {
      DirEntry e;
      e.name = win::Narrow(name);
      e.isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      e.haveTime = true;
      // 100 ns ticks since 1601; only the order matters.
      uint64_t ticks = (static_cast<uint64_t>(fd.ftLastWriteTime.dwHighDateTime) << 32) |
                       fd.ftLastWriteTime.dwLowDateTime;
      e.mtimeNs = static_cast<int64_t>(ticks) * 100;
      out.push_back(std::move(e));
    }
    if (!FindNextFileW(h, &fd)) {
      DWORD err = GetLastError();
      FindClose(h);
      if (err != ERROR_NO_MORE_FILES) return common::Fail(win::Win32Error(err, "readdirent", dir));
      break;
    }
  }
  return out;
}

common::Status RestrictToOwner(const std::string& /*dir*/) {
  return common::Ok();
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

common::Result<std::string> RunningExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return common::Fail(win::Win32Error(GetLastError(), "GetModuleFileName", ""));
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform

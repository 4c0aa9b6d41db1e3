/*
 * Writes folders and files meant for the current user only. EnsurePrivateDir creates a folder and
 * reports whether the path is a real directory. WritePrivateFile writes to a temporary name,
 * flushes it and renames it over the target, so the target holds either the old or the new full
 * content. The mode argument and per-user naming have no effect on Windows.
 */
#include "platform/privatefiles.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/common/wide.h"

namespace platform {

using win::Widen;
using win::Win32Error;

// The mode is ignored; the folder takes its access from its parent.
common::Result<bool> EnsurePrivateDir(const std::string& dir, unsigned) {
  const std::wstring w = Widen(dir);
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return common::Fail(Win32Error(GetLastError(), "mkdir", dir));
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES)
    return common::Fail(Win32Error(GetLastError(), "lstat", dir));
  // Returns false when the path exists but is a file, a link or a junction, leaving the decision
  // to the caller.
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

common::Status WritePrivateFile(const std::string& path, std::string_view data) {
  // The suffix is the process id, for example "settings.tmp-4321". A stale file under that name is
  // deleted first so that CREATE_NEW can succeed.
  const std::string tmp = path + ".tmp-" + std::to_string(GetCurrentProcessId());
  const std::wstring wtmp = Widen(tmp), wpath = Widen(path);
  DeleteFileW(wtmp.c_str());
  // CREATE_NEW never opens what is already there, a link included; the file inherits the
  // user's private folder's access.
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return common::Fail(Win32Error(GetLastError(), "open", path));
  size_t off = 0;
  while (off < data.size()) {
    // WriteFile takes a DWORD count, so data goes out in pieces of at most 1 GiB. The offset
    // advances by the bytes actually written.
    DWORD chunk = DWORD(std::min<size_t>(data.size() - off, 1 << 30)), n = 0;
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      DeleteFileW(wtmp.c_str());
      return common::Fail(Win32Error(err, "write", path));
    }
    off += n;
  }
  const bool flushed = FlushFileBuffers(h) != 0;
  // The error is read before CloseHandle, which could replace it.
  const DWORD flushErr = GetLastError();
  CloseHandle(h);
  if (!flushed) {
    DeleteFileW(wtmp.c_str());
    return common::Fail(Win32Error(flushErr, "write", path));
  }
  // Write-through makes the rename reach the disk before the call returns. On failure the
  // temporary file is removed and the target stays as it was.
  if (!MoveFileExW(wtmp.c_str(), wpath.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return common::Fail(Win32Error(err, "rename", path));
  }
  return common::Ok();
}

// Names need no per-user part on Windows, so this returns the name unchanged.
std::string PerUserName(const std::string& name) {
  return name;
}

}  // namespace platform

// The file functions of the common module on Windows. Both separators count in a path; a file
// written whole replaces the old one with MoveFileExW, so readers see the old or the new text.
// Access is the folder's: files under the user's profile inherit its ACL, so `mode` is unused.
#include "common/files.h"

#include <atomic>
#include <cerrno>

#include "platform/windows/common/wide.h"

namespace common {

namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// Either separator counts, so "C:\a/b" splits before "b"; npos when the path has neither.
size_t lastSeparator(const std::string& path) {
  return path.find_last_of("/\\");
}

// Length of the part of a path that no folder can be made for: "C:\", "\\server\share\", "/".
size_t rootLength(const std::string& p) {
  // Drive forms: "C:\x" gives 3. "C:x" gives 2, a drive-relative path with no separator after the
  // colon.
  if (p.size() >= 2 && p[1] == ':') return p.size() >= 3 && isSeparator(p[2]) ? 3 : 2;
  // UNC form: for "\\srv\share\dir" the root ends after "share\", length 12. When the share or its
  // closing separator is missing, the whole string is root.
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    size_t server = p.find_first_of("/\\", 2);
    if (server == std::string::npos) return p.size();
    size_t share = p.find_first_of("/\\", server + 1);
    return share == std::string::npos ? p.size() : share + 1;
  }
  // A single leading separator is the current drive's root (1); a relative path has no root (0).
  return !p.empty() && isSeparator(p[0]) ? 1 : 0;
}

bool isDirectory(const std::wstring& w) {
  DWORD a = GetFileAttributesW(w.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// "C:\a\b.txt" gives "b.txt"; a path that ends in a separator gives "".
std::string BaseName(const std::string& path) {
  size_t slash = lastSeparator(path);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "file" gives "."; "C:\x" gives "C:\" because its separator lies inside the root; "\\srv\share\f"
// gives "\\srv\share\"; "C:\a\b" gives "C:\a".
std::string DirName(const std::string& path) {
  size_t slash = lastSeparator(path);
  if (slash == std::string::npos) return ".";
  size_t root = rootLength(path);
  if (slash < root) return path.substr(0, root);
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && isSeparator(dir.back())) return dir + name;
  return dir + "\\" + name;
}

// Creates each prefix after the root in turn: "C:\a\b" tries "C:\a", then "C:\a\b". Doubled
// separators give empty segments (next == pos), which are skipped. An existing entry is accepted
// only when it is a folder; an existing file is reported as ERROR_DIRECTORY, which maps to
// ENOTDIR.
Status MkdirAll(const std::string& dir, unsigned /*mode*/) {
  size_t pos = rootLength(dir);
  while (pos <= dir.size()) {
    size_t next = dir.find_first_of("/\\", pos);
    if (next == std::string::npos) next = dir.size();
    std::string cur = dir.substr(0, next);
    if (next > pos) {
      std::wstring w = platform::win::Widen(cur);
      if (!CreateDirectoryW(w.c_str(), nullptr)) {
        DWORD e = GetLastError();
        if (e != ERROR_ALREADY_EXISTS || !isDirectory(w))
          return Fail(platform::win::Win32Error(e == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : e,
                                                "mkdir", cur));
      }
    }
    // After the last segment next equals dir.size(), so pos passes the end and the loop stops.
    pos = next + 1;
  }
  // This check also covers a path that is only a root, such as "C:\". For that path the loop
  // creates nothing.
  if (!isDirectory(platform::win::Widen(dir)))
    return Fail(platform::win::Win32Error(ERROR_DIRECTORY, "mkdir", dir));
  return {};
}

Status MkdirPrivate(const std::string& dir) {
  if (auto st = MkdirAll(dir, 0700); !st) return st;
  // A link in its place could lead anywhere: only a real folder is ours.
  DWORD a = GetFileAttributesW(platform::win::Widen(dir).c_str());
  if (a == INVALID_FILE_ATTRIBUTES)
    return Fail(platform::win::Win32Error(GetLastError(), "stat", dir));
  if (a & FILE_ATTRIBUTE_REPARSE_POINT)
    return Fail(platform::win::Win32Error(ERROR_DIRECTORY, "mkdir", dir));
  return {};
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(platform::win::Widen(path).c_str()))
    return Fail(platform::win::Win32Error(GetLastError(), "remove", path));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  // Full sharing lets the file be read while others write, replace or delete it. OPEN_EXISTING
  // makes a missing file fail with ENOENT through ErrnoFromWin32.
  HANDLE h = CreateFileW(platform::win::Widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Fail(platform::win::Win32Error(GetLastError(), "open", path));
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return Fail(platform::win::Win32Error(e, "read", path));
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned /*mode*/) {
  // The temporary name is unique per process and per call, for example "cfg.json.tmp-1234-0".
  // CREATE_NEW with no sharing refuses a leftover file of that name instead of writing into it.
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(counter.fetch_add(1));
  std::wstring wtmp = platform::win::Widen(tmp);
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Fail(platform::win::Win32Error(GetLastError(), "open", path));
  // Every failure after the temporary file exists closes and deletes it, so no partial file is
  // left behind.
  auto fail = [&](DWORD err, const char* op) {
    CloseHandle(h);
    DeleteFileW(wtmp.c_str());
    return Fail(platform::win::Win32Error(err, op, path));
  };
  size_t off = 0;
  while (off < data.size()) {
    // Pieces of at most 1 GiB keep the size within a DWORD. A short write just advances off.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr)) return fail(GetLastError(), "write");
    off += n;
  }
  // Flushing before the rename puts the new content on disk before it takes the old file's name.
  if (!FlushFileBuffers(h)) return fail(GetLastError(), "sync");
  CloseHandle(h);
  // Replaces the target in one step. With WRITE_THROUGH the call returns only once the move has
  // reached the disk.
  if (!MoveFileExW(wtmp.c_str(), platform::win::Widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    DeleteFileW(wtmp.c_str());
    return Fail(platform::win::Win32Error(e, "rename", path));
  }
  return {};
}

}  // namespace common

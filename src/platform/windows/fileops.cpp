// Files through the wide-character API. A file is created with FILE_FLAG_OPEN_REPARSE_POINT so
// that a link planted at the path is replaced, not written through.
#include "platform/fileops.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <random>

#include "platform/windows/common/wide.h"

namespace platform {
namespace {

using win::Narrow;
using win::Widen;
using win::Win32Error;

// File keeps its handle as an integer, with -1 meaning closed; this turns it back into a HANDLE.
HANDLE asHandle(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

DWORD attributesOf(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str());
}

// Lowers only ASCII A to Z; every other character is left as it is. The ".exe" test needs nothing
// more.
std::wstring lowerW(std::wstring s) {
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

// Length of the volume part: "C:" or "\\\\server\\share".
size_t volumeLength(const std::string& p) {
  // Example: "C:\\a" gives 2. For "\\\\srv\\share\\dir", the server separator is at 5 and the
  // share separator at 11, so the volume is "\\\\srv\\share". Without a share part, as in
  // "\\\\srv" or "\\\\srv\\", the whole path is the volume.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  // Exactly two leading separators make a UNC path; "\\\\\\x" has no volume.
  if (p.size() >= 3 && IsPathSeparator(p[0]) && IsPathSeparator(p[1]) && !IsPathSeparator(p[2])) {
    size_t server = p.find_first_of("/\\", 2);
    if (server == std::string::npos || server + 1 >= p.size()) return p.size();
    size_t share = p.find_first_of("/\\", server + 1);
    return share == std::string::npos ? p.size() : share;
  }
  return 0;
}

}  // namespace

const char kPathSeparator = '\\';

bool IsPathSeparator(char c) {
  return c == '/' || c == '\\';
}

// The volume keeps its text with '/' turned into '\\'. The rest is split on either separator.
// Empty and "." parts are dropped, and ".." removes the previous name. Example: "C:/a/./b/../c/"
// gives "C:\\a\\c". A relative "../x/.." gives "..".
std::string CleanPath(const std::string& path) {
  size_t vol = volumeLength(path);
  std::string volume = path.substr(0, vol);
  for (char& c : volume)
    if (c == '/') c = '\\';
  const std::string p = path.substr(vol);
  // "C:" stays "C:", and an empty path becomes ".".
  if (p.empty()) return vol ? volume : ".";
  const bool abs = IsPathSeparator(p.front());
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound is <= so the part after the last separator is read too; the last part has j == size
  // and ends the loop with i = size + 1.
  while (i <= p.size()) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A leading ".." is kept in a relative path ("../.." stays as written). Above the root it is
      // dropped: "\\..\\a" gives "\\a".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back("..");
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "\\" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "\\" : "") + parts[k];
  // "a\\.." cleans to nothing and becomes "."; with a volume, the volume alone is returned.
  if (out.empty() && !vol) return ".";
  return volume + out;
}

// Any volume counts, so a drive letter without a separator, as in "C:x", is also taken as
// absolute.
bool IsAbsolutePath(const std::string& path) {
  return (!path.empty() && IsPathSeparator(path.front())) || volumeLength(path) > 0;
}

namespace {
// The path made absolute against the current folder; as given when the system cannot say.
std::string fullPathName(const std::string& path) {
  // The first call returns the size including the terminator, and the second returns the length
  // without it. If the second result does not fit, the answer changed between the calls and the
  // path is returned as given.
  const std::wstring w = Widen(path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return path;
  full.resize(got);
  return Narrow(full);
}
}  // namespace

// Two spellings of one path, differing in case, separators, "." or ".." or being relative, become
// the same string. Links are not followed here; ResolvedPath does that.
std::string ComparablePath(const std::string& path) {
  std::wstring cleaned = Widen(CleanPath(fullPathName(path)));
  if (!cleaned.empty()) CharLowerBuffW(cleaned.data(), static_cast<DWORD>(cleaned.size()));
  return Narrow(cleaned);
}

namespace {

// The final path of an existing file or folder, links and junctions followed; empty when it
// cannot be opened. The "\\?\" form the system gives is turned back into the usual one.
std::string finalPathOf(const std::string& path) {
  // With no access rights and backup semantics, a folder opens as well as a file, and no read
  // permission is needed.
  HANDLE h =
      CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::wstring buf(1024, L'\0');
  // If the buffer is too small, the return value is the size needed including the terminator, and
  // the call is repeated once with that size.
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.assign(n + 1, L'\0');
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                  FILE_NAME_NORMALIZED);
  }
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return "";
  buf.resize(n);
  // "\\\\?\\UNC\\srv\\share" becomes "\\\\srv\\share", and "\\\\?\\C:\\x" becomes "C:\\x".
  if (buf.starts_with(L"\\\\?\\UNC\\"))
    buf = L"\\\\" + buf.substr(8);
  else if (buf.starts_with(L"\\\\?\\"))
    buf = buf.substr(4);
  return Narrow(buf);
}

}  // namespace

// Example: in "C:\\a\\b\\c" where only "C:\\a" exists, the head goes to "C:\\a\\b" and then to
// "C:\\a", and the tail grows to "b\\c". The real path of "C:\\a" is then joined with "b\\c".
std::string ResolvedPath(const std::string& path) {
  const std::string abs = CleanPath(fullPathName(path));
  // The missing tail is kept as written: only existing folders can be links.
  std::string head = abs, tail;
  const size_t vol = volumeLength(abs);
  for (;;) {
    if (std::string real = finalPathOf(head); !real.empty())
      return tail.empty() ? real : CleanPath(real + "\\" + tail);
    size_t sep = head.find_last_of("\\");
    // Once no separator is left past the volume, nothing resolved, and the cleaned absolute path
    // is the answer.
    if (sep == std::string::npos || sep < vol) return abs;
    std::string last = head.substr(sep + 1);
    // A head ending in a separator (a root such as "C:\\" that could not be opened) ends the walk.
    if (last.empty()) return abs;
    tail = tail.empty() ? last : last + "\\" + tail;
    // A separator right after the volume is kept, so the head becomes the root "C:\\" and not
    // "C:", which names the drive's current folder.
    head = head.substr(0, sep == vol ? sep + 1 : sep);
  }
}

// All sharing modes are granted, so other processes may write, rename or delete the file while it
// is open.
common::Result<File> File::OpenRead(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return common::Fail(Win32Error(GetLastError(), "open", path));
  return File(reinterpret_cast<intptr_t>(h), path);
}

// Only the owner-write bit 0200 of mode is used: without it the file is created read-only. Others
// may only read it while this handle is open. A link at the path is deleted first, so
// CREATE_ALWAYS makes a new file there.
common::Result<File> File::Create(const std::string& path, unsigned mode) {
  const std::wstring w = Widen(path);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) DeleteFileW(w.c_str());
  HANDLE h =
      CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                  (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY, nullptr);
  if (h == INVALID_HANDLE_VALUE) return common::Fail(Win32Error(GetLastError(), "open", path));
  return File(reinterpret_cast<intptr_t>(h), path);
}

// The source is set to -1 so its destructor does not close the handle that moved.
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The handle held until now is closed before the other one is taken; the self check keeps a
    // self-move from closing its own handle.
    if (handle_ != -1) CloseHandle(asHandle(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
}

common::Result<size_t> File::Read(char* buf, size_t n) {
  DWORD got = 0;
  // At most 1 GiB per call, so the count fits a DWORD. A result below n is a short read, and 0
  // means end of file.
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!ReadFile(asHandle(handle_), buf, want, &got, nullptr))
    return common::Fail(Win32Error(GetLastError(), "read", path_));
  return static_cast<size_t>(got);
}

common::Status File::WriteAll(const char* data, size_t n) {
  size_t off = 0;
  // WriteFile may write less than asked, so the offset grows by what was done. Example: 3 GiB is
  // sent as three 1 GiB chunks.
  while (off < n) {
    DWORD done = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - off, 1u << 30));
    if (!WriteFile(asHandle(handle_), data + off, chunk, &done, nullptr))
      return common::Fail(Win32Error(GetLastError(), "write", path_));
    off += done;
  }
  return common::Ok();
}

common::Result<uint64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(asHandle(handle_), &size))
    return common::Fail(Win32Error(GetLastError(), "stat", path_));
  return static_cast<uint64_t>(size.QuadPart);
}

// Only the read-only attribute is reported: 0555 if it is set, otherwise 0755. A failed query also
// gives 0755.
unsigned File::Mode() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(asHandle(handle_), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
    return 0555;
  return 0755;
}

common::Status File::SetMode(unsigned mode) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(asHandle(handle_), FileBasicInfo, &info, sizeof info))
    return common::Fail(Win32Error(GetLastError(), "chmod", path_));
  // FILE_ATTRIBUTE_NORMAL is valid only alone, so it is removed before the change and used only
  // when no other attribute is left. Example: a file with only NORMAL and mode 0444 ends up
  // READONLY alone.
  DWORD attrs = info.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  if (mode & 0200)
    attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else
    attrs |= FILE_ATTRIBUTE_READONLY;
  info.FileAttributes = attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(asHandle(handle_), FileBasicInfo, &info, sizeof info))
    return common::Fail(Win32Error(GetLastError(), "chmod", path_));
  return common::Ok();
}

common::Status File::Close() {
  if (handle_ == -1) return common::Ok();
  BOOL ok = CloseHandle(asHandle(handle_));
  // The handle counts as closed even when CloseHandle fails, so neither a second Close nor the
  // destructor tries again.
  handle_ = -1;
  if (!ok) return common::Fail(Win32Error(GetLastError(), "close", path_));
  return common::Ok();
}

common::Status RenameFile(const std::string& from, const std::string& to) {
  // An existing target is replaced, and the call returns only once the move has been written to
  // disk.
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return common::Fail(Win32Error(GetLastError(), "rename", from));
  return common::Ok();
}

common::Status RemoveFile(const std::string& path) {
  const std::wstring w = Widen(path);
  if (!DeleteFileW(w.c_str())) {
    DWORD e = GetLastError();
    // A read-only file is deleted too, as unlink would.
    if (e == ERROR_ACCESS_DENIED) {
      DWORD a = GetFileAttributesW(w.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) &&
          SetFileAttributesW(w.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) &&
          DeleteFileW(w.c_str()))
        return common::Ok();
    }
    return common::Fail(Win32Error(e, "remove", path));
  }
  return common::Ok();
}

// Errors are ignored, and a missing path does nothing. A real folder is emptied depth first and
// then removed; a folder that still holds something stays.
void RemoveAll(const std::string& path) {
  const std::wstring w = Widen(path);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return;
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((w + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        RemoveAll(path + "\\" + Narrow(n));
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryW(w.c_str());
    return;
  }
  // A link to a folder is removed as the link itself.
  if (a & FILE_ATTRIBUTE_DIRECTORY) {
    // A junction or folder link is removed as the link itself; what it points to is not touched.
    RemoveDirectoryW(w.c_str());
    return;
  }
  (void)RemoveFile(path);
}

common::Result<std::string> MakeTempDir(const std::string& dir, const std::string& prefix) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Only a name collision leads to another try, up to 100; any other error ends at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name only has to be new; the folder's privacy comes from its parent.
    std::random_device rnd;
    std::string suffix;
    // Each of the 10 characters is a random value modulo 36, which gives 36^10 possible names.
    for (int i = 0; i < 10; ++i) suffix += kAlphabet[rnd() % (sizeof kAlphabet - 1)];
    std::string path = dir + "\\" + prefix + suffix;
    // The temporary folder is the user's own: a folder made there inherits its access.
    if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return path;
    DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return common::Fail(Win32Error(e, "mkdtemp", path));
  }
  return common::Fail(Win32Error(ERROR_ALREADY_EXISTS, "mkdtemp", dir + "\\" + prefix));
}

// The attributes are the path's own, so a link of any kind does not count as a regular file, and
// neither does a device.
bool IsRegularFile(const std::string& path) {
  DWORD a = attributesOf(path);
  return a != INVALID_FILE_ATTRIBUTES &&
         !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

// A junction or link to a folder does not count as a folder.
bool IsDirectory(const std::string& path) {
  DWORD a = attributesOf(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
         !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool PathExists(const std::string& path) {
  return attributesOf(path) != INVALID_FILE_ATTRIBUTES;
}

// The extension check ignores case: "SETUP.EXE" counts.
bool IsExecutableFile(const std::string& path) {
  if (!IsRegularFile(path)) return false;
  std::wstring w = lowerW(Widen(path));
  return w.size() >= 4 && w.compare(w.size() - 4, 4, L".exe") == 0;
}

std::string ExecutableSuffix() {
  return ".exe";
}

common::Result<std::vector<std::string>> ListNames(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((Widen(dir) + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // A folder with no entries at all reports ERROR_FILE_NOT_FOUND, which is an empty list here.
    // Otherwise that error becomes path-not-found.
    if (e == ERROR_FILE_NOT_FOUND && IsDirectory(dir)) return std::vector<std::string>{};
    return common::Fail(
        Win32Error(e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e, "open", dir));
  }
  std::vector<std::string> names;
  do {
    std::wstring n = fd.cFileName;
    if (n != L"." && n != L"..") names.push_back(Narrow(n));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  // Sorted by byte value of the UTF-8 names, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Adds up the sizes of the files below dir. Links to folders are neither entered nor counted, and
// unreadable subfolders add nothing.
void addTree(const std::wstring& dir, uint64_t& total) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;  // an unreadable folder is skipped
  do {
    std::wstring n = fd.cFileName;
    if (n == L"." || n == L"..") continue;
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      addTree(dir + L"\\" + n, total);
    } else if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      total += (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    }
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

}  // namespace

common::Result<uint64_t> TreeFileBytes(const std::string& dir) {
  const std::wstring w = Widen(dir);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return common::Fail(Win32Error(GetLastError(), "walk", dir));
  // A file gives its own size, or 0 if its size cannot be read. Only the folder bit is tested, so
  // a path that is itself a link to a folder is walked.
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) return uint64_t{0};
    return (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  }
  uint64_t total = 0;
  addTree(w, total);
  return total;
}

}  // namespace platform

// The shared file mapping on Windows: CreateFileW, CreateFileMappingW, MapViewOfFile. Other
// processes may hold the same file open and mapped, so every sharing mode is granted.
#include "platform/filemap.h"

#include "platform/windows/common/wide.h"

namespace platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A regular file: neither a folder nor a reparse point (opened as itself, never followed).
bool isRegularFile(HANDLE h, uint64_t* size) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  *size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

}  // namespace

common::Result<std::unique_ptr<SharedFileMapping>> SharedFileMapping::OpenReadWrite(
    const std::string& path, size_t size) {
  HANDLE h =
      CreateFileW(win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return common::Fail(win::Win32Error(GetLastError(), "open", path));
  uint64_t have = 0;
  if (!isRegularFile(h, &have)) {
    CloseHandle(h);
    return common::Fail(path + " is not a file of this user");
  }
  // Resized only when needed: a file that another process has mapped cannot change its length.
  if (have != size) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return common::Fail(win::Win32Error(err, "truncate", path));
    }
  }
  uint64_t size64 = size;
  HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READWRITE, DWORD(size64 >> 32),
                                DWORD(size64 & 0xffffffffu), nullptr);
  if (!m) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return common::Fail(win::Win32Error(err, "CreateFileMapping", path));
  }
  void* view = MapViewOfFile(m, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (!view) {
    DWORD err = GetLastError();
    CloseHandle(m);
    CloseHandle(h);
    return common::Fail(win::Win32Error(err, "MapViewOfFile", path));
  }
  return std::unique_ptr<SharedFileMapping>(new SharedFileMapping(static_cast<uint8_t*>(view), size,
                                                                  reinterpret_cast<intptr_t>(h),
                                                                  reinterpret_cast<intptr_t>(m)));
}

common::Result<std::unique_ptr<SharedFileMapping>> SharedFileMapping::OpenReadOnly(
    const std::string& path, size_t size) {
  HANDLE h = CreateFileW(win::Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A folder opens only with backup semantics: it is simply no file of the size.
    DWORD attrs = GetFileAttributesW(win::Widen(path).c_str());
    if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return common::Fail(
          common::Error::WithPayload(path + ": not a file of the expected size", WrongFileSize{}));
    return common::Fail(win::Win32Error(err, "open", path));
  }
  uint64_t have = 0;
  if (!isRegularFile(h, &have) || have != size) {
    CloseHandle(h);
    return common::Fail(
        common::Error::WithPayload(path + ": not a file of the expected size", WrongFileSize{}));
  }
  HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  DWORD err = GetLastError();
  // The view keeps the mapping and the file alive; the handles are not needed any more.
  CloseHandle(h);
  if (!m) return common::Fail(win::Win32Error(err, "CreateFileMapping", path));
  void* view = MapViewOfFile(m, FILE_MAP_READ, 0, 0, size);
  err = GetLastError();
  CloseHandle(m);
  if (!view) return common::Fail(win::Win32Error(err, "MapViewOfFile", path));
  return std::unique_ptr<SharedFileMapping>(
      new SharedFileMapping(static_cast<uint8_t*>(view), size, -1, -1));
}

SharedFileMapping::~SharedFileMapping() {
  UnmapViewOfFile(data_);
  if (mapping_ != -1) CloseHandle(reinterpret_cast<HANDLE>(mapping_));
  if (file_ != -1) CloseHandle(reinterpret_cast<HANDLE>(file_));
}

void SharedFileMapping::Flush() {
  FlushViewOfFile(data_, size_);
}

}  // namespace platform

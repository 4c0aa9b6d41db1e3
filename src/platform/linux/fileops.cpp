/*
 * Provides POSIX file helpers. CleanPath and ComparablePath rewrite paths lexically, and
 * ResolvedPath follows links through the part of a path that exists. File owns one descriptor and
 * moves it between objects; it reads, writes, stats and changes the mode of its file. The free
 * functions rename, remove, walk and list files and folders, and the byte total uses a
 * thread-local counter that its walk callback adds to.
 */
#include "platform/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform {

const char kPathSeparator = '/';

bool IsPathSeparator(char c) {
  return c == '/';
}

// Works only on the text: "a/./b/../c/" becomes "a/c", "/../x" becomes "/x", "../../a" stays as it
// is, and "" becomes ".".
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool abs = p.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The loop includes i == size so the last segment is handled, even an empty one after a trailing
  // slash.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." removes the previous real segment; at the root of an absolute path it is dropped, and
      // in a relative path with nothing to remove it is kept.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back("..");
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

bool IsAbsolutePath(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

// After cleaning, ASCII capitals become lower case, so "/Home/X/" compares as "/home/x".
std::string ComparablePath(const std::string& path) {
  std::string s = CleanPath(path);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Walks up from the full path until realpath succeeds, then appends the rest as written: if /a/b
// links to /c and /c/new does not exist, "/a/b/new/file" fails twice, tail grows to "new/file",
// "/a/b" resolves to "/c", and the result is "/c/new/file".
std::string ResolvedPath(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs.front() != '/') {
    char cwd[4096];
    // If getcwd fails, the relative path is cleaned as it is.
    if (::getcwd(cwd, sizeof cwd)) abs = std::string(cwd) + "/" + abs;
  }
  abs = CleanPath(abs);
  // The missing tail is kept as written: only existing folders can be links.
  std::string head = abs, tail;
  for (;;) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string out(real);
      ::free(real);
      return tail.empty() ? out : CleanPath(out + "/" + tail);
    }
    // When nothing exists up to the root, the cleaned absolute path is returned.
    if (head == "/" || head.empty()) return abs;
    size_t slash = head.rfind('/');
    std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    // A slash at index 0 means the parent is the root itself.
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

common::Result<File> File::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  return File(fd, path);
}

common::Result<File> File::Create(const std::string& path, unsigned mode) {
  // O_TRUNC empties an existing file; the mode applies only on creation and is reduced by the
  // umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  return File(fd, path);
}

// The source is left holding -1 so its destructor closes nothing.
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed before the other one is taken; moving an object into
    // itself changes nothing.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

common::Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(static_cast<int>(handle_), buf, n);
    // A result of 0 means end of file.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return common::Fail(common::Error::FromErrno(errno, "read", path_));
  }
}

common::Status File::WriteAll(const char* data, size_t n) {
  size_t off = 0;
  // Short writes continue from the offset reached, and signals only cause a retry.
  while (off < n) {
    ssize_t w = ::write(static_cast<int>(handle_), data + off, n - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::Error::FromErrno(errno, "write", path_));
    }
    off += static_cast<size_t>(w);
  }
  return common::Ok();
}

common::Result<uint64_t> File::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0)
    return common::Fail(common::Error::FromErrno(errno, "stat", path_));
  return static_cast<uint64_t>(st.st_size);
}

unsigned File::Mode() const {
  struct stat st {};
  // If fstat fails, 0755 is reported.
  if (::fstat(static_cast<int>(handle_), &st) != 0) return 0755;
  // The permission, setuid, setgid and sticky bits are kept; the file type bits are dropped.
  return st.st_mode & 07777;
}

common::Status File::SetMode(unsigned mode) {
  if (::fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode)) != 0)
    return common::Fail(common::Error::FromErrno(errno, "chmod", path_));
  return common::Ok();
}

common::Status File::Close() {
  if (handle_ < 0) return common::Ok();
  int rc = ::close(static_cast<int>(handle_));
  // The handle is cleared even when close fails, so the destructor never closes it a second time.
  handle_ = -1;
  if (rc != 0) return common::Fail(common::Error::FromErrno(errno, "close", path_));
  return common::Ok();
}

common::Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return common::Fail(common::Error::FromErrno(errno, "rename", from));
  return common::Ok();
}

common::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0)
    return common::Fail(common::Error::FromErrno(errno, "remove", path));
  return common::Ok();
}

// FTW_DEPTH visits children before their folder, so remove() finds each folder empty; FTW_PHYS
// removes links themselves instead of their targets; 16 bounds the descriptors nftw keeps open,
// and a failed entry does not stop the walk.
void RemoveAll(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 ? 0 : 0; },
      16, FTW_DEPTH | FTW_PHYS);
}

common::Result<std::string> MakeTempDir(const std::string& dir, const std::string& prefix) {
  // mkdtemp replaces the six X characters in the buffer itself and creates the folder with mode
  // 0700, so pattern holds the final name.
  std::string pattern = dir + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(pattern.data()))
    return common::Fail(common::Error::FromErrno(errno, "mkdtemp", pattern));
  return pattern;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  // lstat means a link to a file is not a regular file here; IsDirectory below treats links the
  // same way.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  // access follows links, so a link to a missing target does not exist.
  return ::access(path.c_str(), F_OK) == 0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // Any one of the three execute bits is enough.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string ExecutableSuffix() {
  return "";
}

common::Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return common::Fail(common::Error::FromErrno(errno, "open", dir));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order, so the names are sorted bytewise.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
// The walk callback cannot capture state, so the total lives here; being thread_local keeps walks
// on different threads apart.
thread_local uint64_t walkTotal = 0;
}

common::Result<uint64_t> TreeFileBytes(const std::string& dir) {
  walkTotal = 0;
  // The total is reset before each walk; FTW_PHYS counts links as entries of their own and never
  // follows them into their targets.
  int rc = ::nftw(
      dir.c_str(),
      [](const char*, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_F && st) walkTotal += static_cast<uint64_t>(st->st_size);
        return 0;  // unreadable entries (FTW_NS, FTW_DNR) are skipped
      },
      16, FTW_PHYS);
  // A nonzero result means the walk itself failed, for example on a missing root.
  if (rc != 0) return common::Fail(common::Error::FromErrno(errno, "walk", dir));
  return walkTotal;
}

}  // namespace platform

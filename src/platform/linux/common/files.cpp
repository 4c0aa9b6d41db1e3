// The file functions of the common module on Linux (POSIX calls).
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace common {

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  // Without a slash the folder is ".". "/a" gives "/" rather than an empty text.
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  // Creates each prefix that ends before a slash, then the whole path. For example, "/a/b" tries
  // "/a" and then "/a/b". EEXIST is accepted at each step.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return Fail(Error::FromErrno(errno, "mkdir", cur));
  }
  struct stat st {};
  // EEXIST also hides a file at the path, so the final stat confirms it is a folder and gives
  // ENOTDIR otherwise.
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", dir));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR, "mkdir", dir));
  return {};
}

Status MkdirPrivate(const std::string& dir) {
  std::string parent = DirName(dir);
  // Parents are made 0755, less the umask. Only the last folder is private.
  if (parent != "." && parent != "/") {
    if (auto st = MkdirAll(parent, 0755); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(Error::FromErrno(errno, "mkdir", dir));
  struct stat st {};
  // lstat rather than stat, so a link at dir is refused with ENOTDIR instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", dir));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR, "mkdir", dir));
  // A folder of ours with group or other bits, such as an existing 0755 one, is narrowed to 0700.
  // One owned by someone else is accepted unchanged.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return Fail(Error::FromErrno(errno, "chmod", dir));
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove", path));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "read", path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary file sits beside path, so the rename stays on one filesystem and replaces path
  // in one step.
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  // Closes and deletes the temporary file, leaving path as it was.
  auto fail = [&](int err, const char* op) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(Error::FromErrno(err, op, path));
  };
  // mkstemp creates the file 0600. fchmod then sets the requested mode, which the umask does not
  // reduce.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno, "chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    off += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename, so path never names a partly written file.
  if (::fsync(fd) != 0) return fail(errno, "sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(Error::FromErrno(e, "close", path));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(Error::FromErrno(e, "rename", path));
  }
  return {};
}

}  // namespace common

/*
 * Creates folders and writes files meant to be readable by their owner only. A file is replaced in
 * one step by writing a temporary file with mode 0600 and renaming it over the target.
 */
#include "platform/privatefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// Errors only when the folder cannot be made or inspected. Otherwise it gives true only for a real
// folder (lstat does not follow a link) owned by the effective user with none of forbiddenModeBits
// set, e.g. mode 0755 with 077 forbidden leaves 055, so false.
common::Result<bool> EnsurePrivateDir(const std::string& dir, unsigned forbiddenModeBits) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return common::Fail(common::Error::FromErrno(errno, "mkdir", dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return common::Fail(common::Error::FromErrno(errno, "lstat", dir));
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & forbiddenModeBits) == 0;
}

common::Status WritePrivateFile(const std::string& path, std::string_view data) {
  // The pid in the temporary name keeps concurrent processes apart; a stale copy is removed first,
  // and O_EXCL with O_NOFOLLOW refuses any file or link that appears in between.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return common::Fail(common::Error::FromErrno(err, "write", path));
    }
    off += size_t(n);
  }
  // rename replaces path atomically, so readers see either the old file or the whole new one.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return common::Fail(common::Error::FromErrno(err, "rename", path));
  }
  return common::Ok();
}

// e.g. euid 1000 turns "x" into "x-1000".
std::string PerUserName(const std::string& name) {
  return name + "-" + std::to_string(::geteuid());
}

}  // namespace platform

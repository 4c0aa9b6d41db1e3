// Descriptors, folder listings and times on Linux (POSIX calls).
#include "platform/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// write(2) with SIGPIPE held back on this thread, so that a closed pipe gives EPIPE instead of
// ending the process. A SIGPIPE raised by this write is consumed; one already pending is kept.
long long WriteFd(int fd, const char* p, size_t n) {
  // SIGPIPE is blocked only on this thread, so a write to a closed pipe leaves the signal pending
  // instead of ending the process. wasPending, read first, shows whether a pending SIGPIPE existed
  // before this write.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t r;
  // Interrupted writes are retried, but a short write is returned as it is, unlike WriteAll.
  do {
    r = ::write(fd, p, n);
  } while (r < 0 && errno == EINTR);
  int err = errno;
  // Only a SIGPIPE raised by this write is taken. The zero timeout makes sigtimedwait return at
  // once, and an EINTR just repeats the call.
  if (r < 0 && err == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // errno is saved across the mask calls so the caller sees the write's own error.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

bool FdIsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

int CloseFd(int fd) {
  return ::close(fd) != 0 ? errno : 0;
}

common::Result<int> CreateForWrite(const std::string& path, bool& regular) {
  // O_NOFOLLOW makes a link at path fail instead of being opened. 0600 applies only when the file
  // is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  struct stat st {};
  regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return fd;
}

int WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int SyncFd(int fd) {
  return ::fsync(fd) != 0 ? errno : 0;
}

common::Result<int> OpenForAppend(const std::string& path, unsigned mode) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  // A descriptor from 0 to 2 is duplicated to the lowest free number of 3 or more, close-on-exec,
  // and the low one is closed. Otherwise a process started without stdout would get fd 1 as its
  // log.
  if (fd <= 2) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    if (moved < 0) return common::Fail(common::Error::FromErrno(err, "open", path));
    fd = moved;
  }
  return fd;
}

common::Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return common::Fail(common::Error::FromErrno(errno, "open", dir));
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return common::Fail(common::Error::FromErrno(err, "readdirent", dir));
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = name;
    std::string path = dir + "/" + e.name;
    struct stat st;
    // lstat does not follow links. If the entry vanished, the folder flag falls back to the
    // listing's d_type and the time stays unknown.
    e.haveTime = ::lstat(path.c_str(), &st) == 0;
    if (e.haveTime) {
      e.isDir = S_ISDIR(st.st_mode);
      // For example, 2 s and 5 ns give 2000000005.
      e.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    } else {
      e.isDir = de->d_type == DT_DIR;
    }
    out.push_back(std::move(e));
  }
  return out;
}

common::Status RestrictToOwner(const std::string& dir) {
  // chmod runs only on a folder owned by the effective user that grants group or others any bit. A
  // missing folder or another user's folder is left alone and succeeds.
  if (struct stat st{}; ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
                        (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return common::Fail(common::Error::FromErrno(errno, "chmod", dir));
  return common::Ok();
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

common::Result<std::string> RunningExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return common::Fail(common::Error::FromErrno(errno, "readlink", "/proc/self/exe"));
    // readlink neither null-terminates nor reports truncation. A result that fills the buffer may
    // be cut off, so the buffer is doubled, 256 then 512 and so on.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform

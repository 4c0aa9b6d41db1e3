#include "platform/stderr_tap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace platform {
namespace {

std::mutex tapMu;
int originalErr = -1;  // a copy of descriptor 2 from before the first tap

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The helper's whole life: copy every byte to the old standard error as it comes (so that it
// sees exactly what it used to), hand whole lines to onLine, and end at the end of the pipe.
[[noreturn]] void pump(int in, int oldErr, const std::function<void(std::string_view)>& onLine,
                       size_t maxLine) {
  std::string line;
  line.reserve(maxLine);
  bool errOpen = true;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (errOpen) errOpen = writeAll(oldErr, buf, static_cast<size_t>(n));
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        onLine(line);
        line.clear();
        continue;
      }
      line += buf[i];
      if (line.size() >= maxLine) {
        onLine(line);
        line.clear();
      }
    }
  }
  if (!line.empty()) onLine(line);
  ::_exit(0);
}

}  // namespace

common::Status TapStandardError(std::function<void(std::string_view line)> onLine, size_t maxLine) {
  if (maxLine == 0) return common::Fail("stderr tap: line length is zero");
  std::lock_guard lk(tapMu);
  if (originalErr < 0) {
    originalErr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (originalErr < 0) return common::Fail(common::Error::FromErrno(errno, "dup", "stderr"));
  }
  // Each tap writes to the standard error of before any tap, never into an earlier tap.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    return common::Fail(common::Error::FromErrno(errno, "pipe", "stderr"));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return common::Fail(common::Error::FromErrno(err, "fork", "stderr"));
  }
  if (pid == 0) {
    // Forked twice, so that the helper belongs to init at once: the process never has to reap
    // it, and no wait for "any child" elsewhere in the process can take it.
    pid_t helper = ::fork();
    if (helper != 0) ::_exit(helper > 0 ? 0 : 1);
    // Ctrl-C or a stop of the process group must not end the helper before the process: the
    // last lines would be lost and the process's next write to descriptor 2 would fail.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    // Keep nothing of the process open (locks, sockets, devices): only the pipe and the old
    // standard error, moved to 3 and 4.
    int in = ::fcntl(p[0], F_DUPFD, 10);
    int oldErr = ::fcntl(originalErr, F_DUPFD, 10);
    if (in < 0 || oldErr < 0) ::_exit(1);
    ::dup2(in, 3);
    ::dup2(oldErr, 4);
    ::close_range(5, ~0U, 0);
    ::close(0);
    ::close(1);
    ::dup2(4, 2);
    pump(3, 4, onLine, maxLine);
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(p[1]);  // no reader: descriptor 2 stays as it was
    return common::Fail("stderr tap: the helper process could not be started");
  }
  if (::dup2(p[1], 2) < 0) {
    int err = errno;
    ::close(p[1]);
    return common::Fail(common::Error::FromErrno(err, "dup2", "stderr"));
  }
  ::close(p[1]);
  return common::Ok();
}

void UntapStandardError() {
  std::lock_guard lk(tapMu);
  if (originalErr < 0) return;
  ::dup2(originalErr, 2);
  ::close(originalErr);
  originalErr = -1;
}

}  // namespace platform

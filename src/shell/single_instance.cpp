/*
 * Keeps one running copy per user and id through an abstract UNIX socket named from the id and the
 * user id. Acquire binds and listens on that name and starts a thread in serve; when the name is
 * already bound, it returns an instance with no listener, and NotifyHolder uses that instance to
 * reach the holder. serve answers a same-user "focus\n" with "ok\n" and then runs the callback,
 * until the destructor writes to the wake pipe.
 */
#include "shell/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/format.h"

namespace shell {

namespace {

constexpr char kFocusRequest[] = "focus\n";

// sun_path[0] stays zero from the memset, and the name follows it, cut to sizeof(sun_path) - 1
// bytes. The returned length ends at the name's last byte, so no padding zeros become part of the
// name: an 8-byte name on Linux gives 2 + 1 + 8 = 11.
socklen_t abstractAddress(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

}  // namespace

std::string SingleInstance::SocketName(const std::string& uniqueId) {
  return common::Sprintf("%s-%d", uniqueId, static_cast<long long>(getuid()));
}

common::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(
    const std::string& uniqueId, std::function<void()> onSecondLaunch) {
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->name_ = SocketName(uniqueId);
  si->onSecondLaunch_ = std::move(onSecondLaunch);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "socket", si->name_));
  sockaddr_un addr;
  socklen_t len = abstractAddress(si->name_, addr);
  // With EADDRINUSE another process holds the name, so the instance comes back with no socket or
  // thread.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    close(fd);
    if (err == EADDRINUSE) return si;  // another copy holds it
    return common::Fail(common::Error::FromErrno(err, "bind", si->name_));
  }
  if (listen(fd, 8) != 0) {
    int err = errno;
    close(fd);
    return common::Fail(common::Error::FromErrno(err, "listen", si->name_));
  }
  if (pipe2(si->wakeFds_, O_CLOEXEC) != 0) {
    int err = errno;
    close(fd);
    return common::Fail(common::Error::FromErrno(err, "pipe", si->name_));
  }
  // listenFd_ is set before the thread starts, since serve polls it at once. The destructor's join
  // keeps the captured pointer valid.
  si->listenFd_ = fd;
  si->thread_ = std::thread([p = si.get()] { p->serve(); });
  return si;
}

SingleInstance::~SingleInstance() {
  // The byte wakes serve's poll through fds[1], so the join can finish. The descriptors are closed
  // only after the join.
  if (wakeFds_[1] >= 0) {
    char b = 1;
    (void)!write(wakeFds_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
  for (int fd : wakeFds_) {
    if (fd >= 0) close(fd);
  }
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only copies run by the same user may bring the window forward: an abstract socket has
    // no file permissions of its own.
    ucred cred{};
    socklen_t credLen = sizeof(cred);
    bool sameUser =
        getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0 && cred.uid == getuid();
    char buf[16] = {};
    ssize_t n = 0;
    if (sameUser) {
      pollfd pf{c, POLLIN, 0};
      // Waits at most 2 s and reads up to 15 bytes, so buf stays NUL-terminated.
      if (poll(&pf, 1, 2000) > 0) n = read(c, buf, sizeof(buf) - 1);
    }
    // Only the exact 6 bytes of "focus\n", arriving in one read, count as a request. Anything else
    // is closed without a reply.
    bool focus = sameUser && n == static_cast<ssize_t>(sizeof(kFocusRequest) - 1) &&
                 std::memcmp(buf, kFocusRequest, n) == 0;
    if (focus) (void)!write(c, "ok\n", 3);
    close(c);
    // The callback runs after the close, so the asking copy never waits on it.
    if (focus && onSecondLaunch_) onSecondLaunch_();
  }
}

common::Status SingleInstance::NotifyHolder() const {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "socket", name_));
  sockaddr_un addr;
  socklen_t len = abstractAddress(name_, addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    close(fd);
    return common::Fail(common::Error::FromErrno(err, "connect", name_));
  }
  if (write(fd, kFocusRequest, sizeof(kFocusRequest) - 1) !=
      static_cast<ssize_t>(sizeof(kFocusRequest) - 1)) {
    int err = errno;
    close(fd);
    return common::Fail(common::Error::FromErrno(err, "write", name_));
  }
  // Wait briefly for the holder's acknowledgement so that the request is not lost when this
  // copy exits right away.
  pollfd pf{fd, POLLIN, 0};
  char buf[4];
  // The reply's content is not checked, and a timeout still returns Ok.
  if (poll(&pf, 1, 2000) > 0) (void)!read(fd, buf, sizeof(buf));
  close(fd);
  return common::Ok();
}

}  // namespace shell

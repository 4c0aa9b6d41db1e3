/*
 * Loopback TCP wrappers over POSIX sockets, plus a pipe-based waker whose read end can sit in a
 * Poll next to sockets. Accept, SendAll, Recv, Poll and WaitReadable work on descriptors that
 * ListenLoopback and ConnectLoopback create. Recv, SendAll and WaitReadable retry after EINTR, and
 * Poll reports it as a timeout. TerminateRequests points SIGINT and SIGTERM at a handler that
 * writes one byte into a pipeWaker, so it must end before that waker closes its pipe.
 */
#include "platform/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace platform {

// wanted 0 lets the kernel pick a free port, and getsockname reads back the port actually bound
// into *port. For example, wanted 8080 gives 8080, while wanted 0 may give 41234.
common::Result<Socket> ListenLoopback(int backlog, uint16_t* port, uint16_t wanted) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "socket", ""));
  // The connections of a program that ended linger a while (TIME_WAIT) and keep its port from
  // the next copy unless both sides allow the reuse; Linux still refuses a port that another
  // socket listens on, so no live port is ever shared.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(wanted);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, backlog) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return common::Fail(common::Error::FromErrno(
        err, "listen", wanted ? "127.0.0.1:" + std::to_string(wanted) : "127.0.0.1"));
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (port) *port = ntohs(addr.sin_port);
  return Socket{fd};
}

common::Result<Socket> ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "socket", ""));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    int err = errno;
    ::close(fd);
    return common::Fail(
        common::Error::FromErrno(err, "connect", "127.0.0.1:" + std::to_string(port)));
  }
  return Socket{fd};
}

Socket Accept(Socket listener) {
  // Any failure, EINTR included, gives kNoSocket.
  int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return c < 0 ? kNoSocket : Socket{c};
}

void SetNoDelay(Socket s) {
  int one = 1;
  ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE failure instead of SIGPIPE. A short
    // send of 4 of 10 bytes loops again with the remaining 6.
    ssize_t n = ::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long Recv(Socket s, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(static_cast<int>(s), buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // 0 means the peer closed its side; -1 is an error with errno left as recv set it.
    return static_cast<long>(got);
  }
}

void ShutdownBoth(Socket s) {
  ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

void CloseSocket(Socket s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

int Poll(std::span<PollItem> items, int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(items.size());
  for (const auto& it : items) fds.push_back({static_cast<int>(it.socket), POLLIN, 0});
  int r = ::poll(fds.data(), fds.size(), timeoutMs);
  // A signal during the wait returns 0, as a timeout does, and leaves every item's flags as they
  // were.
  if (r < 0) return errno == EINTR ? 0 : -1;
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].readable = fds[i].revents & POLLIN;
    // A hung-up socket can be readable and closed at once, because data queued before the hang-up
    // can still be read.
    items[i].closed = fds[i].revents & (POLLERR | POLLHUP | POLLNVAL);
  }
  return r;
}

bool WaitReadable(Socket s, int timeoutMs) {
  for (;;) {
    pollfd pf{static_cast<int>(s), POLLIN, 0};
    int r = ::poll(&pf, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // Each retry after EINTR waits the full timeoutMs again.
    return r > 0;
  }
}

namespace {

class pipeWaker : public Waker {
 public:
  ~pipeWaker() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  common::Status Open() {
    // The ends are non-blocking, so Wake never blocks on a full pipe, which already reads as
    // ready. Drain stops when the pipe is empty instead of waiting.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return common::Fail(common::Error::FromErrno(errno, "pipe", ""));
    }
    return common::Ok();
  }
  Socket ReadEnd() const override { return fds_[0]; }
  void Wake() override {
    char b = 'w';
    (void)!::write(fds_[1], &b, 1);
  }
  void Drain() override {
    char buf[64];
    while (::read(fds_[0], buf, sizeof(buf)) > 0) {
    }
  }
  int WriteEnd() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// Where the signal handler writes; a plain int, since that is all a handler may touch.
volatile sig_atomic_t g_terminateFd = -1;

// Only write is called here, on a descriptor read from a sig_atomic_t, so the handler makes no
// call that a signal handler may not make.
void onTerminateSignal(int) {
  int fd = g_terminateFd;
  if (fd >= 0) {
    char b = 's';
    (void)!::write(fd, &b, 1);
  }
}

}  // namespace

common::Result<std::unique_ptr<Waker>> NewWaker() {
  auto w = std::make_unique<pipeWaker>();
  if (auto st = w->Open(); !st) return common::Fail(st.error());
  return std::unique_ptr<Waker>(std::move(w));
}

struct TerminateRequests::Saved {
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
};

TerminateRequests::TerminateRequests(Waker* waker) : saved_(std::make_unique<Saved>()) {
  // With a waker of any other kind there is no descriptor, and the handler then only swallows the
  // signals.
  auto* pw = dynamic_cast<pipeWaker*>(waker);
  g_terminateFd = pw ? pw->WriteEnd() : -1;
  // sa_flags stays zero (no SA_RESTART), so blocking calls interrupted by these signals fail with
  // EINTR. The retry loops above handle that.
  struct sigaction sa {};
  sa.sa_handler = onTerminateSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &saved_->oldInt);
  sigaction(SIGTERM, &sa, &saved_->oldTerm);
}

TerminateRequests::~TerminateRequests() {
  // The previous handlers come back before the descriptor is cleared.
  sigaction(SIGINT, &saved_->oldInt, nullptr);
  sigaction(SIGTERM, &saved_->oldTerm, nullptr);
  g_terminateFd = -1;
}

}  // namespace platform

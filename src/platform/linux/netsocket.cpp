/*
 * Wraps Linux sockets behind the platform NetSocket handle, which is the file descriptor itself.
 * It covers opening, options, connect, listen and accept, datagram and stream I/O, polling and
 * error text. Sends, receives, accept and poll retry on or absorb EINTR, so callers see only real
 * outcomes. Sends pass MSG_NOSIGNAL, so a closed peer gives EPIPE instead of a signal. Most calls
 * report failure as -1 or kNoNetSocket and leave the cause in errno, which NetLastError reads, so
 * it must be called before anything else changes errno.
 */
#include "platform/netsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "platform/netsocket_sockaddr.h"

namespace platform {

namespace {

int fd(NetSocket s) {
  return static_cast<int>(s);
}

// Closes without losing the errno of the failure that made the caller give up.
void closeKeepingErrno(int s) {
  int e = errno;
  ::close(s);
  errno = e;
}

}  // namespace

int NetLastError() {
  return errno;
}

// Lowers a leading capital in strerror's text so it reads well inside a longer message, e.g.
// "Permission denied" becomes "permission denied"; a text whose first two letters are both
// capitals, as an acronym, keeps its case.
std::string NetErrorText(int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' &&
      !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

// Error codes here are already errno values, so they pass through unchanged.
int NetErrno(int err) {
  return err;
}

// Returns the new descriptor or -1 with errno set; close-on-exec is set atomically, so programs
// spawned later do not inherit it.
NetSocket NetOpen(bool v6, bool stream, bool nonBlocking) {
  return ::socket(
      v6 ? AF_INET6 : AF_INET,
      (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

// Negative handles, as a failed open gives, are ignored, so a handle can be closed without
// checking it first.
void NetClose(NetSocket s) {
  if (s >= 0) ::close(fd(s));
}

// Changes only O_NONBLOCK and keeps the other status flags; returns 0, or -1 with errno set.
int NetSetBlocking(NetSocket s, bool blocking) {
  int flags = ::fcntl(fd(s), F_GETFL);
  if (flags < 0) return -1;
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return ::fcntl(fd(s), F_SETFL, flags) == 0 ? 0 : -1;
}

// Unlike most calls here, this returns the errno value itself, or 0 on success; the name length
// passed excludes the terminating NUL, and the unnamed bool is not used.
int NetBindToInterface(NetSocket s, bool, const std::string& ifname) {
  if (::setsockopt(fd(s), SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                   static_cast<socklen_t>(ifname.size())) != 0)
    return errno;
  return 0;
}

void NetSetNoDelay(NetSocket s) {
  int one = 1;
  ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Linger on with a zero timeout makes a later close drop unsent data and send a reset instead of
// the normal close handshake.
void NetResetOnClose(NetSocket s) {
  linger l{1, 0};
  ::setsockopt(fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Returns 0 when connected, 1 while the connection is still being made (the caller waits for
// writability and then reads NetPendingError), and -1 with errno set on failure.
int NetConnect(NetSocket s, const NetEndpoint& to) {
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(to, ss);
  if (::connect(fd(s), reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
  if (errno == EINPROGRESS) return 1;
  if (errno != EINTR) return -1;
  // An interrupted connect goes on without us: connecting again would find it under way
  // (EALREADY) or race it. Its outcome comes as a non-blocking connect's does; the caller of a
  // non-blocking socket waits for that itself, a blocking socket's caller expects it here.
  int flags = ::fcntl(fd(s), F_GETFL);
  if (flags < 0) return -1;
  if (flags & O_NONBLOCK) return 1;
  // On a blocking socket this waits without limit until it is writable, which marks the end of the
  // connect either way, and waits again when a signal interrupts.
  pollfd p{fd(s), POLLOUT, 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return -1;
  }
  // Writability alone does not mean success: SO_ERROR holds the connect's result, which is moved
  // into errno so the caller sees -1 as it would from a failed connect.
  if (int err = NetPendingError(s)) {
    errno = err;
    return -1;
  }
  return 0;
}

// Reads and clears the socket's pending error; returns 0 when there is none, or getsockopt's own
// errno when the query fails.
int NetPendingError(NetSocket s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Opens, binds and listens in one step; on any failure the socket is closed and errno still holds
// the cause.
NetSocket NetListen(const NetEndpoint& at, int backlog, uint16_t* port) {
  int s = ::socket(at.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return kNoNetSocket;
  // SO_REUSEADDR lets the port be bound again while old connections on it wait in TIME_WAIT; both
  // options are best effort and their results are ignored.
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The address may still be settling on its interface: bind it regardless.
  ::setsockopt(s, SOL_IP, IP_FREEBIND, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(at, ss);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, backlog) != 0) {
    closeKeepingErrno(s);
    return kNoNetSocket;
  }
  // The bound address is read back, so a request for port 0 reports the port the kernel chose.
  len = sizeof ss;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  if (port) *port = FromSockaddr(ss).port;
  return s;
}

// Retries on EINTR. On Linux the accepted socket is blocking whatever the listener's mode; peer is
// filled only on success.
NetSocket NetAccept(NetSocket listener, NetEndpoint* peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int c;
  do {
    c = ::accept4(fd(listener), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0) return kNoNetSocket;
  if (peer) *peer = FromSockaddr(ss);
  return c;
}

// Returns 0, or -1 with errno set; like NetListen, it reads back the port, so a request for port 0
// learns the chosen one.
int NetBind(NetSocket s, const NetEndpoint& at, uint16_t* port) {
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(at, ss);
  if (::bind(fd(s), reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  len = sizeof ss;
  ::getsockname(fd(s), reinterpret_cast<sockaddr*>(&ss), &len);
  if (port) *port = FromSockaddr(ss).port;
  return 0;
}

long NetSendTo(NetSocket s, const void* data, size_t n, const NetEndpoint& to) {
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(to, ss);
  for (;;) {
    ssize_t r = ::sendto(fd(s), data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// from is filled only when a datagram was read; a result of 0, an empty datagram, still fills it.
long NetRecvFrom(NetSocket s, void* buf, size_t n, NetEndpoint* from) {
  sockaddr_storage ss{};
  for (;;) {
    socklen_t len = sizeof ss;
    ssize_t r = ::recvfrom(fd(s), buf, n, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (r < 0 && errno == EINTR) continue;
    if (r >= 0 && from) *from = FromSockaddr(ss);
    return r;
  }
}

long NetSend(NetSocket s, const void* data, size_t n) {
  for (;;) {
    ssize_t r = ::send(fd(s), data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

long NetRecv(NetSocket s, void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd(s), buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void NetShutdown(NetSocket s, NetShut how) {
  ::shutdown(fd(s), how == NetShut::Read ? SHUT_RD : how == NetShut::Write ? SHUT_WR : SHUT_RDWR);
}

// Up to four items use a stack array, and more fall back to a heap vector. Returns poll's count of
// ready items, or 0 on timeout or when a signal interrupts (ready flags are then left as they
// were), or -1 with errno set.
int NetPoll(std::span<NetPollItem> items, int timeoutMs) {
  pollfd small[4];
  std::vector<pollfd> big;
  pollfd* p = small;
  if (items.size() > std::size(small)) {
    big.resize(items.size());
    p = big.data();
  }
  for (size_t i = 0; i < items.size(); i++)
    p[i] = pollfd{fd(items[i].socket), short(items[i].forWrite ? POLLOUT : POLLIN), 0};
  int n = ::poll(p, nfds_t(items.size()), timeoutMs);
  if (n < 0) return errno == EINTR ? 0 : -1;
  // Any revents counts as ready, so errors and hang-ups also wake the caller, who learns the cause
  // from the next call on that socket.
  for (size_t i = 0; i < items.size(); i++) items[i].ready = p[i].revents != 0;
  return n;
}

// Ignoring SIGPIPE for the whole process makes writes to a closed peer on any descriptor fail with
// EPIPE instead of ending the process.
void NetIgnoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

// Returns 0 when no interface has that name.
uint32_t NetInterfaceIndex(const std::string& name) {
  return ::if_nametoindex(name.c_str());
}

}  // namespace platform

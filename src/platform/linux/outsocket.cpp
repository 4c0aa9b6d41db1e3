/*
 * Provides IPv4 client-socket calls that take an OutSocket handle and map each one to a single
 * Linux call. Sockets are opened non-blocking and close-on-exec. ConnectIPv4 starts a connection,
 * WaitSocket waits for readiness, and PendingSocketError then gives the connect's result. SendSome
 * and RecvSome make one call each and do not retry. Before connecting, a socket can be tied to an
 * interface by index or given the kKillSwitchMark value as SO_MARK, and errors are raw errno
 * values sorted by SocketWouldBlock and SocketInterrupted.
 */
#include "platform/outsocket.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/firewall.h"

namespace platform {

int LastSocketError() {
  return errno;
}

// EINPROGRESS counts too, so an unfinished non-blocking connect is treated like any would-block
// result.
bool SocketWouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}

bool SocketInterrupted(int err) {
  return err == EINTR;
}

// Lowers the first character unconditionally, e.g. "Network is unreachable" becomes "network is
// unreachable".
std::string SocketErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

OutSocket OpenIPv4Socket(bool stream) {
  return ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

void CloseOutSocket(OutSocket s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

// Returns 0 if connected at once, 1 while the connection is in progress, and -1 with errno set
// otherwise.
int ConnectIPv4(OutSocket s, const sockaddr_in& to) {
  if (::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
    return 0;
  return errno == EINPROGRESS ? 1 : -1;
}

int PendingSocketError(OutSocket s) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

// Returns 1 when poll reports any event, including error or hang-up, 0 on timeout, or -1 with
// errno set; EINTR is not retried here.
int WaitSocket(OutSocket s, bool forWrite, int timeoutMs) {
  pollfd p{static_cast<int>(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int rc = ::poll(&p, 1, timeoutMs);
  return rc > 0 ? 1 : rc;
}

long SendSome(OutSocket s, const char* data, size_t n) {
  return ::send(static_cast<int>(s), data, n, MSG_NOSIGNAL);
}

long RecvSome(OutSocket s, char* buf, size_t n) {
  return ::recv(static_cast<int>(s), buf, n, 0);
}

// optionFailed is true only when the index named an interface but setsockopt refused it, which
// lets callers tell an unknown index from a refused option.
common::Status BindSocketToInterface(OutSocket s, uint32_t ifindex, bool* optionFailed) {
  *optionFailed = false;
  char name[IF_NAMESIZE] = {0};
  if (!::if_indextoname(ifindex, name)) {
    int err = errno;
    return common::Fail(common::Error::WithPayload(SocketErrorText(err), common::SysErrno{err}));
  }
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::strlen(name))) != 0) {
    *optionFailed = true;
    int err = errno;
    return common::Fail(common::Error::WithPayload(SocketErrorText(err), common::SysErrno{err}));
  }
  return common::Ok();
}

common::Status MarkClientSocket(OutSocket s) {
  const unsigned int mark = kKillSwitchMark;
  // On Linux, setting SO_MARK needs CAP_NET_ADMIN; without it this fails with EPERM.
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    int err = errno;
    return common::Fail(
        common::Error::WithPayload("SO_MARK: " + SocketErrorText(err), common::SysErrno{err}));
  }
  return common::Ok();
}

}  // namespace platform

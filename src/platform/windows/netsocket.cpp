/*
 * Implements the portable NetSocket calls over Winsock. A NetSocket carries the SOCKET value, and
 * every call casts it back and converts endpoints with ToSockaddr and FromSockaddr. Failures come
 * back as -1, kNoNetSocket or a returned error code, and the Winsock reason stays in the thread's
 * last error for NetLastError, NetErrorText and NetErrno to read. Sockets are opened overlapped
 * and non-inheritable, so NetShutdown can cancel a blocked call and child processes do not receive
 * them. NetPoll uses select, and NetBindToInterface depends on NetInterfaceIndex to turn a name
 * into an index.
 */
#include "platform/netsocket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>
// clang-format on

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/netsocket_sockaddr.h"
#include "platform/sockets.h"
#include "platform/windows/common/wide.h"

namespace platform {

namespace {

// Undoes the cast to NetSocket made in NetOpen, NetListen and NetAccept.
SOCKET sock(NetSocket s) {
  return static_cast<SOCKET>(s);
}

// Closes without losing the error of the failure that made the caller give up.
void closeKeepingError(SOCKET s) {
  // closesocket may change the thread's last error, so it is saved and put back. A caller that
  // gets kNoNetSocket then still reads the original failure through NetLastError.
  int e = WSAGetLastError();
  closesocket(s);
  WSASetLastError(e);
}

// Winsock takes int lengths, so a larger size is cut to INT_MAX and the caller sees a short count.
// For example, n = 3221225472 becomes 2147483647.
int clampLen(size_t n) {
  return n > size_t(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace

int NetLastError() {
  return WSAGetLastError();
}

std::string NetErrorText(int err) {
  std::string msg = win::SystemMessage(static_cast<DWORD>(err));
  while (!msg.empty() && msg.back() == '.') msg.pop_back();
  // The first letter is lowered only when the second is not also upper case, so an acronym keeps
  // its case. For example, "Access is denied." becomes "access is denied", while "TCP..." stays as
  // it is.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' &&
      !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

int NetErrno(int err) {
  // Gives portable callers errno names for the common Winsock codes; any other code goes through
  // ErrnoFromWin32. WSAESHUTDOWN becomes EPIPE, as for a send on a shut POSIX socket. WSAENOTSOCK,
  // an aborted operation and WSAEINTR, which follow a close or the CancelIoEx in NetShutdown, are
  // reported as a closed descriptor. ERROR_NOT_FOUND, which NetBindToInterface returns for an
  // unknown interface, becomes ENODEV.
  switch (err) {
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEINVAL:
      return EINVAL;
    case WSAEACCES:
      return EACCES;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAENOTSOCK:
    case WSA_OPERATION_ABORTED:
    case WSAEINTR:
      return EBADF;
    case ERROR_NOT_FOUND:
      return ENODEV;
    default:
      return win::ErrnoFromWin32(static_cast<DWORD>(err));
  }
}

NetSocket NetOpen(bool v6, bool stream, bool nonBlocking) {
  InitSockets();
  // Overlapped, so that CancelIoEx can wake a blocked call (see NetShutdown).
  SOCKET s = WSASocketW(v6 ? AF_INET6 : AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM,
                        stream ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // The reason for the failure stays in WSAGetLastError.
  if (s == INVALID_SOCKET) return kNoNetSocket;
  if (nonBlocking) {
    u_long on = 1;
    // If non-blocking mode cannot be set, the socket is closed and no half-configured socket is
    // returned.
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
      closeKeepingError(s);
      return kNoNetSocket;
    }
  }
  return static_cast<NetSocket>(s);
}

void NetClose(NetSocket s) {
  if (s != kNoNetSocket) closesocket(sock(s));
}

int NetSetBlocking(NetSocket s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  // Returns 0 or -1; on -1 the Winsock error is left for NetLastError.
  return ioctlsocket(sock(s), FIONBIO, &nonBlocking) == 0 ? 0 : -1;
}

int NetBindToInterface(NetSocket s, bool v6, const std::string& ifname) {
  uint32_t index = NetInterfaceIndex(ifname);
  // Unlike most calls here, this one returns 0 or an error code rather than -1. An unknown name
  // returns the Win32 ERROR_NOT_FOUND.
  if (index == 0) return ERROR_NOT_FOUND;
  // IPv4 takes the index in network byte order, IPv6 in host order.
  DWORD value = v6 ? index : htonl(index);
  if (setsockopt(sock(s), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_IF : IP_UNICAST_IF,
                 reinterpret_cast<const char*>(&value), sizeof value) != 0)
    return WSAGetLastError();
  return 0;
}

void NetSetNoDelay(NetSocket s) {
  BOOL on = TRUE;
  // A failure is ignored; the socket simply keeps Nagle's delay.
  setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void NetResetOnClose(NetSocket s) {
  // Linger on with a zero timeout makes closesocket abort the connection with a reset instead of
  // closing it gracefully. Any unsent data is dropped.
  linger l{1, 0};
  setsockopt(sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

int NetConnect(NetSocket s, const NetEndpoint& to) {
  sockaddr_storage ss;
  int len = ToSockaddr(to, ss);
  if (connect(sock(s), reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
  int err = WSAGetLastError();
  // Returns 0 when connected at once, 1 when a non-blocking connect is under way, and -1 on
  // failure. Completion is learned later through NetPoll and NetPendingError.
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS ? 1 : -1;
}

int NetPendingError(NetSocket s) {
  int err = 0;
  int len = sizeof err;
  // If getsockopt itself fails, its own error is returned. Otherwise the socket's pending error is
  // returned, which is 0 when there is none.
  if (getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return WSAGetLastError();
  return err;
}

NetSocket NetListen(const NetEndpoint& at, int backlog, uint16_t* port) {
  InitSockets();
  SOCKET s = WSASocketW(at.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoNetSocket;
  // Windows' SO_REUSEADDR would let another socket take the port: ask for it alone instead.
  BOOL on = TRUE;
  // The result is not checked; bind goes ahead either way.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_storage ss;
  int len = ToSockaddr(at, ss);
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(s, backlog) != 0) {
    closeKeepingError(s);
    return kNoNetSocket;
  }
  // When the endpoint asks for port 0, the system picks a port and getsockname reads it back.
  // getsockname's own result is not checked.
  len = sizeof ss;
  getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  if (port) *port = FromSockaddr(ss).port;
  return static_cast<NetSocket>(s);
}

NetSocket NetAccept(NetSocket listener, NetEndpoint* peer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  SOCKET c = accept(sock(listener), reinterpret_cast<sockaddr*>(&ss), &len);
  if (c == INVALID_SOCKET) return kNoNetSocket;
  // An accepted socket takes the listener's modes; the connection is meant to block and to
  // stay out of child processes.
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  u_long blocking = 0;
  // Clearing FIONBIO makes the accepted connection blocking.
  ioctlsocket(c, FIONBIO, &blocking);
  if (peer) *peer = FromSockaddr(ss);
  return static_cast<NetSocket>(c);
}

int NetBind(NetSocket s, const NetEndpoint& at, uint16_t* port) {
  sockaddr_storage ss;
  int len = ToSockaddr(at, ss);
  // On failure the caller reads the reason from NetLastError.
  if (bind(sock(s), reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  len = sizeof ss;
  getsockname(sock(s), reinterpret_cast<sockaddr*>(&ss), &len);
  if (port) *port = FromSockaddr(ss).port;
  return 0;
}

long NetSendTo(NetSocket s, const void* data, size_t n, const NetEndpoint& to) {
  sockaddr_storage ss;
  int len = ToSockaddr(to, ss);
  int rc = sendto(sock(s), static_cast<const char*>(data), clampLen(n), 0,
                  reinterpret_cast<sockaddr*>(&ss), len);
  return rc == SOCKET_ERROR ? -1 : rc;
}

long NetRecvFrom(NetSocket s, void* buf, size_t n, NetEndpoint* from) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  int rc = recvfrom(sock(s), static_cast<char*>(buf), clampLen(n), 0,
                    reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc == SOCKET_ERROR) return -1;
  if (from) *from = FromSockaddr(ss);
  return rc;
}

long NetSend(NetSocket s, const void* data, size_t n) {
  int rc = send(sock(s), static_cast<const char*>(data), clampLen(n), 0);
  return rc == SOCKET_ERROR ? -1 : rc;
}

long NetRecv(NetSocket s, void* buf, size_t n) {
  int rc = recv(sock(s), static_cast<char*>(buf), clampLen(n), 0);
  return rc == SOCKET_ERROR ? -1 : rc;
}

void NetShutdown(NetSocket s, NetShut how) {
  shutdown(sock(s), how == NetShut::Read ? SD_RECEIVE : how == NetShut::Write ? SD_SEND : SD_BOTH);
  // A shutdown does not always end a receive that is already waiting (datagram sockets,
  // connections that are not established); cancelling the socket's I/O does.
  if (how == NetShut::Both) CancelIoEx(reinterpret_cast<HANDLE>(sock(s)), nullptr);
}

int NetPoll(std::span<NetPollItem> items, int timeoutMs) {
  // select, not WSAPoll: WSAPoll does not report a failed connect on older systems, while
  // select's exception set does.
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  size_t count = 0;
  for (const auto& it : items) {
    if (it.socket == kNoNetSocket) continue;
    // An fd_set holds at most FD_SETSIZE sockets, and more fail with WSAEINVAL. Slots holding
    // kNoNetSocket are not counted.
    if (++count > FD_SETSIZE) {
      WSASetLastError(WSAEINVAL);
      return -1;
    }
    FD_SET(sock(it.socket), it.forWrite ? &wr : &rd);
    // Every socket also goes into the exception set. A failed non-blocking connect shows up there,
    // so the item is marked ready and NetPendingError gives the reason.
    FD_SET(sock(it.socket), &ex);
  }
  if (count == 0) {
    // select refuses empty sets; waiting on nothing is a plain wait.
    if (timeoutMs > 0) Sleep(static_cast<DWORD>(timeoutMs));
    return 0;
  }
  // For example, 2500 ms becomes 2 s and 500000 µs.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // Winsock ignores the first argument. A negative timeout passes null, which waits without limit.
  int n = select(0, &rd, &wr, &ex, timeoutMs < 0 ? nullptr : &tv);
  if (n == SOCKET_ERROR) return -1;
  int ready = 0;
  // Every item's ready flag is rewritten, so skipped items read false. The count returned is of
  // items, not select's count of set memberships.
  for (auto& it : items) {
    it.ready = it.socket != kNoNetSocket && (FD_ISSET(sock(it.socket), it.forWrite ? &wr : &rd) ||
                                             FD_ISSET(sock(it.socket), &ex));
    if (it.ready) ready++;
  }
  return ready;
}

// Windows raises no signal for a write to a broken connection; the send just fails.
void NetIgnoreBrokenPipe() {}

uint32_t NetInterfaceIndex(const std::string& name) {
  if (name.empty()) return 0;
  NET_LUID luid{};
  NET_IFINDEX index = 0;
  // The name is tried first as an interface alias in wide form. Failing that, if_nametoindex tries
  // the narrow name, and 0 means neither lookup found it.
  if (ConvertInterfaceAliasToLuid(win::Widen(name).c_str(), &luid) == NO_ERROR &&
      ConvertInterfaceLuidToIndex(&luid, &index) == NO_ERROR)
    return index;
  return if_nametoindex(name.c_str());
}

}  // namespace platform

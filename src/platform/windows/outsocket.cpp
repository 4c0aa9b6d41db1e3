/*
 * Provides outgoing IPv4 client sockets over Winsock, always in non-blocking mode. OpenIPv4Socket
 * creates the socket, ConnectIPv4 starts the connection, and WaitSocket with PendingSocketError
 * completes it. SendSome and RecvSome then move data. Errors are read through LastSocketError and
 * classified with SocketWouldBlock; an OutSocket holds the SOCKET value, with -1 meaning none.
 */
#include "platform/outsocket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cctype>
#include <system_error>

#include "platform/windows/common/wide.h"

namespace platform {

int LastSocketError() {
  return WSAGetLastError();
}

bool SocketWouldBlock(int err) {
  // WSAEALREADY counts as well, since a connect repeated while one is still pending returns it.
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEALREADY;
}

bool SocketInterrupted(int) {
  // Winsock calls are not interrupted by signals, so no error ever means a retry.
  return false;
}

std::string SocketErrorText(int err) {
  std::string s = std::system_category().message(err);
  // The Windows message text ends with a period and a line break, and these are trimmed. Unlike
  // NetErrorText, the first letter is always lowered.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

OutSocket OpenIPv4Socket(bool stream) {
  InitSockets();
  // Protocol 0 lets Winsock pick TCP or UDP to match the type.
  SOCKET s = WSASocketW(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    int err = WSAGetLastError();
    closesocket(s);
    WSASetLastError(err);
    return -1;
  }
  return static_cast<OutSocket>(s);
}

void CloseOutSocket(OutSocket s) {
  if (s != -1) closesocket(static_cast<SOCKET>(s));
}

int ConnectIPv4(OutSocket s, const sockaddr_in& to) {
  if (connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
    return 0;
  // Returns 1 while the connect is in progress; the caller then waits with WaitSocket and checks
  // PendingSocketError.
  return SocketWouldBlock(WSAGetLastError()) ? 1 : -1;
}

int PendingSocketError(OutSocket s) {
  int err = 0;
  int len = sizeof err;
  // If getsockopt fails, its result is ignored and 0 is reported.
  getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  return err;
}

int WaitSocket(OutSocket s, bool forWrite, int timeoutMs) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events = forWrite ? POLLWRNORM : POLLRDNORM;
  int rc = WSAPoll(&p, 1, timeoutMs);
  // Returns 1 when ready (including on error or hang-up), 0 on timeout and -1 when WSAPoll fails.
  // A negative timeout waits without limit.
  return rc > 0 ? 1 : rc;
}

long SendSome(OutSocket s, const char* data, size_t n) {
  // send and recv take an int count, so larger sizes move at most 0x7fffffff bytes per call.
  int chunk = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
  int rc = send(static_cast<SOCKET>(s), data, chunk, 0);
  return rc == SOCKET_ERROR ? -1 : rc;
}

long RecvSome(OutSocket s, char* buf, size_t n) {
  int chunk = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
  int rc = recv(static_cast<SOCKET>(s), buf, chunk, 0);
  return rc == SOCKET_ERROR ? -1 : rc;
}

common::Status BindSocketToInterface(OutSocket s, uint32_t ifindex, bool* optionFailed) {
  *optionFailed = false;
  // IP_UNICAST_IF takes the index in network byte order for IPv4.
  DWORD value = htonl(ifindex);
  // optionFailed tells a failed socket option apart from other failures, so the caller can react
  // to it separately from the returned error.
  if (setsockopt(static_cast<SOCKET>(s), IPPROTO_IP, IP_UNICAST_IF,
                 reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    *optionFailed = true;
    int err = WSAGetLastError();
    return common::Fail(common::Error::WithPayload(
        SocketErrorText(err), common::SysErrno{win::ErrnoFromWin32(DWORD(err))}));
  }
  return common::Ok();
}

// The Windows kill switch puts no table yet, so there is nothing for a mark to pass.
common::Status MarkClientSocket(OutSocket) {
  // Always succeeds and leaves the socket untouched.
  return common::Ok();
}

}  // namespace platform

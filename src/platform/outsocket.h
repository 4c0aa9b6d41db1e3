#pragma once
// Outgoing IPv4 sockets that do not block, for clients that bring their own deadlines (the
// bypass resolver): the calls whose form differs between the systems (descriptor type,
// non-blocking mode, polling, error codes, no broken-pipe signal), and binding a socket's
// traffic to one network interface.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "platform/sockets.h"

namespace platform {

// A socket descriptor: an int on Linux, a SOCKET on Windows; both fit, and "no socket" is -1.
using OutSocket = std::intptr_t;

// The last socket error of this thread (errno; WSAGetLastError on Windows) and what it means.
int LastSocketError();
bool SocketWouldBlock(int err);   // EAGAIN / EWOULDBLOCK / EINPROGRESS and their Winsock twins
bool SocketInterrupted(int err);  // EINTR (Windows: never)
// The system's text for a socket error, starting lower-case as the client's errors read
// ("connection refused").
std::string SocketErrorText(int err);

// A non-blocking IPv4 socket, stream or datagram, not inherited by child processes; -1 and
// LastSocketError() on failure.
OutSocket OpenIPv4Socket(bool stream);
void CloseOutSocket(OutSocket s);
// Starts connecting: 0 when connected, 1 when the connect is on its way (wait until the socket
// can be written, then read PendingSocketError), -1 with LastSocketError() otherwise.
int ConnectIPv4(OutSocket s, const sockaddr_in& to);
// The socket's pending error (SO_ERROR), e.g. the outcome of a connect.
int PendingSocketError(OutSocket s);
// Waits until the socket can be read (forWrite false) or written, at most timeoutMs: 1 ready,
// 0 time-out, -1 error.
int WaitSocket(OutSocket s, bool forWrite, int timeoutMs);
// One send or receive: bytes moved, -1 with LastSocketError() on failure (receive: 0 at the
// peer's end). Sending never raises a signal.
long SendSome(OutSocket s, const char* data, size_t n);
long RecvSome(OutSocket s, char* buf, size_t n);

// Makes the socket's traffic leave through the interface with this index (Linux:
// SO_BINDTODEVICE to its name; Windows: IP_UNICAST_IF). The error carries the system's error
// number (SysErrno) and its text; *optionFailed tells whether setting the option itself failed
// (rather than finding the interface).
common::Status BindSocketToInterface(OutSocket s, uint32_t ifindex, bool* optionFailed);

// Marks the socket as the client's own (Linux: SO_MARK = kKillSwitchMark), so that the kill
// switch's table lets its traffic pass. Needs the network administration right; Windows puts
// no table and marks nothing.
common::Status MarkClientSocket(OutSocket s);

}  // namespace platform

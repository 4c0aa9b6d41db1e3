#pragma once
// TCP and UDP sockets of either address family for the proxy core's runtime: outbound
// connections bound to the physical interface, the listeners of its TUN inbound and the relays
// between them. Thin per-call wrappers over the system's socket calls (BSD sockets on Linux,
// Winsock on Windows), so the data path costs no more than calling the system directly. Calls
// give -1 (or kNoNetSocket) on failure with the reason in NetLastError(); calls interrupted by a
// signal are repeated inside.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// A socket descriptor: an int on Linux, a SOCKET on Windows; both fit, and "no socket" is -1.
using NetSocket = std::intptr_t;
inline constexpr NetSocket kNoNetSocket = -1;

// An address and port: IPv4 in the first 4 bytes, or IPv6 in all 16.
struct NetEndpoint {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  uint16_t port = 0;
};

// The reason for the last failed call of this thread (errno; a Winsock code on Windows).
int NetLastError();
// The system's text for such a reason, starting lower-case as the core's errors read
// ("connection refused"); acronyms at the start keep their case.
std::string NetErrorText(int err);
// The errno value that stands for such a reason (the same number on Linux), for error payloads
// that callers compare against errno constants.
int NetErrno(int err);

// A new socket (stream: TCP, else UDP), not inherited by child processes; non-blocking when asked.
NetSocket NetOpen(bool v6, bool stream, bool nonBlocking);
void NetClose(NetSocket s);
// Switches between blocking and non-blocking mode; 0 or -1.
int NetSetBlocking(NetSocket s, bool blocking);
// Makes the socket's traffic leave through the named interface (Linux: SO_BINDTODEVICE;
// Windows: IP_UNICAST_IF/IPV6_UNICAST_IF with the interface's index, the name being its
// alias or its system name). 0 or the reason.
int NetBindToInterface(NetSocket s, bool v6, const std::string& ifname);
// Turns off Nagle's delay.
void NetSetNoDelay(NetSocket s);
// Makes closing the socket reset the connection (a zero linger time) instead of ending it.
void NetResetOnClose(NetSocket s);

// Starts connecting: 0 connected, 1 on its way (a non-blocking socket: wait until it can be
// written, then read NetPendingError), -1 failed.
int NetConnect(NetSocket s, const NetEndpoint& to);
// The socket's pending error (SO_ERROR), e.g. the outcome of a connect; 0 when none.
int NetPendingError(NetSocket s);

// Listens on `at` (port 0: one the system picks); gives the socket (blocking, not inherited) and
// writes the port that was bound. Linux: with SO_REUSEADDR, and on an address that is not (yet)
// on an interface; Windows: for this socket alone (SO_EXCLUSIVEADDRUSE).
NetSocket NetListen(const NetEndpoint& at, int backlog, uint16_t* port);
// The next connection of a listener (blocking, not inherited) and its peer's address;
// kNoNetSocket when none is waiting on a non-blocking listener, or on failure.
NetSocket NetAccept(NetSocket listener, NetEndpoint* peer);

// Binds a socket (a datagram socket of a local server) to `at`; writes the port that was bound.
// 0 or -1.
int NetBind(NetSocket s, const NetEndpoint& at, uint16_t* port);
// One datagram to `to`, or one received with its sender: bytes moved, or -1.
long NetSendTo(NetSocket s, const void* data, size_t n, const NetEndpoint& to);
long NetRecvFrom(NetSocket s, void* buf, size_t n, NetEndpoint* from);

// One send (never raising a signal) or receive: bytes moved, or -1 (receive: 0 at the peer's end).
long NetSend(NetSocket s, const void* data, size_t n);
long NetRecv(NetSocket s, void* buf, size_t n);

enum class NetShut { Read, Write, Both };
// Ends a direction of the connection. Both also wakes the calls blocked on the socket in other
// threads; they fail or see the end.
void NetShutdown(NetSocket s, NetShut how);

struct NetPollItem {
  NetSocket socket = kNoNetSocket;
  bool forWrite = false;  // wait until it can be written (a connect finished) instead of read
  bool ready = false;     // set by NetPoll: readable/writable, or failed/hung up
};
// Waits until one of the sockets is ready, at most timeoutMs (-1: no limit): how many are ready,
// 0 on time-out (or an interruption by a signal), -1 on error.
int NetPoll(std::span<NetPollItem> items, int timeoutMs);

// Makes writes by code that does not use NetSend (a library writing to a socket itself) fail on a
// connection the peer closed instead of ending the process: SIGPIPE ignored on Linux; nothing to
// do on Windows. For the whole process.
void NetIgnoreBrokenPipe();

// The index of the network interface with this name (Windows: its alias or its system name);
// 0 when there is none.
uint32_t NetInterfaceIndex(const std::string& name);

}  // namespace platform

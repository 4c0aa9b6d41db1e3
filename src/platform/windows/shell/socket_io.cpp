/*
 * Wraps Winsock for loopback-only IPv4 TCP and a wakeable poll. Sockets are made non-inheritable
 * and bound or connected to 127.0.0.1. Data moves through SendAll and Recv, and waits go through
 * Poll, which cuts long waits into short slices. A self-connected UDP socket acts as the Waker,
 * giving Poll something it can wake on. TerminateRequests sends console Ctrl+C, close and shutdown
 * events to that waker through a global pointer, so the waker it is given must stay alive until it
 * is destroyed.
 */
#include "platform/socket_io.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// The sockets first: windows.h must not bring in the old winsock.h.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "platform/windows/common/wide.h"

namespace platform {

namespace {

// A waiting WSAPoll is not reliably woken when another thread shuts the socket down, so long
// waits are cut into slices: each new slice sees the shut-down socket as closed.
constexpr int kPollSliceMs = 250;

// Socket is the portable handle type; this turns it back into Winsock's SOCKET for each call.
SOCKET sock(Socket s) {
  return static_cast<SOCKET>(s);
}

common::Error socketError(const std::string& op, const std::string& what) {
  return win::Win32Error(static_cast<DWORD>(WSAGetLastError()), op, what);
}

// A socket that child processes do not inherit (they would keep our port open).
SOCKET newSocket(int type, int protocol) {
  InitSockets();
  return WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Without it another program could bind the same address with SO_REUSEADDR and take our
// connections.
void exclusive(SOCKET s) {
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof(on));
}

}  // namespace

// With wanted 0 the system picks a free port, and getsockname below reports it through port, for
// example 0 in and 50123 out.
common::Result<Socket> ListenLoopback(int backlog, uint16_t* port, uint16_t wanted) {
  SOCKET s = newSocket(SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return common::Fail(socketError("socket", ""));
  exclusive(s);
  sockaddr_in addr = loopback(wanted);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, backlog) != 0) {
    // The error is read before closesocket, which could overwrite this thread's last Winsock
    // error.
    auto err = socketError("listen", wanted ? "127.0.0.1:" + std::to_string(wanted) : "127.0.0.1");
    closesocket(s);
    return common::Fail(err);
  }
  int len = sizeof(addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  if (port) *port = ntohs(addr.sin_port);
  return static_cast<Socket>(s);
}

common::Result<Socket> ConnectLoopback(uint16_t port) {
  SOCKET s = newSocket(SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return common::Fail(socketError("socket", ""));
  sockaddr_in a = loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    auto err = socketError("connect", "127.0.0.1:" + std::to_string(port));
    closesocket(s);
    return common::Fail(err);
  }
  return static_cast<Socket>(s);
}

Socket Accept(Socket listener) {
  SOCKET c = accept(sock(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) return kNoSocket;
  // accept takes no inherit flag, unlike WSASocketW in newSocket, so inheritance is turned off
  // here to keep child processes from holding the connection.
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(c);
}

void SetNoDelay(Socket s) {
  BOOL one = TRUE;
  setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    // Each send is capped at 1 MiB to fit send's int length; a partial send only drops the bytes
    // it took, and the loop sends the rest.
    int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
    int n = send(sock(s), data.data(), chunk, 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns the byte count, 0 when the peer has closed, and -1 on error; an interrupted call is
// retried.
long Recv(Socket s, char* buf, size_t n) {
  int want = static_cast<int>(std::min<size_t>(n, 1 << 20));
  for (;;) {
    int got = recv(sock(s), buf, want, 0);
    if (got == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    return got == SOCKET_ERROR ? -1 : got;
  }
}

void ShutdownBoth(Socket s) {
  shutdown(sock(s), SD_BOTH);
}

void CloseSocket(Socket s) {
  if (s != kNoSocket) closesocket(sock(s));
}

int Poll(std::span<PollItem> items, int timeoutMs) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(items.size());
  for (const auto& it : items) fds.push_back({sock(it.socket), POLLRDNORM, 0});
  // A negative timeoutMs never consults the deadline: the loop then waits in 250 ms slices until
  // something is ready.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int slice = kPollSliceMs;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      // For timeoutMs 600 the slices are 250, 250 and 100, then a 0 slice; if nothing is ready,
      // the deadline check returns 0.
      slice = static_cast<int>(std::clamp<long long>(left, 0, kPollSliceMs));
    }
    int r = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), slice);
    // An interrupted poll is reported as 0, the same as a time-out.
    if (r == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
    if (r > 0) {
      for (size_t i = 0; i < items.size(); ++i) {
        // readable and closed are written only when some socket is ready; callers should not read
        // them after a return of 0.
        items[i].readable = fds[i].revents & (POLLRDNORM | POLLRDBAND);
        items[i].closed = fds[i].revents & (POLLERR | POLLHUP | POLLNVAL);
      }
      return r;
    }
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return 0;
  }
}

bool WaitReadable(Socket s, int timeoutMs) {
  PollItem item{s};
  return Poll(std::span<PollItem>(&item, 1), timeoutMs) > 0;
}

namespace {

// A UDP socket connected to itself: the only thing WSAPoll can wait on together with sockets.
// Connected, it takes datagrams from its own address only, and that address is held
// exclusively, so no other program can wake (and so stop) a loop.
class socketWaker : public Waker {
 public:
  ~socketWaker() override {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  // The steps must run in this order: bind to port 0, learn the port, then connect to that same
  // address. Non-blocking mode lets Drain's loop stop when the queue is empty instead of blocking.
  common::Status Open() {
    s_ = newSocket(SOCK_DGRAM, IPPROTO_UDP);
    if (s_ == INVALID_SOCKET) return common::Fail(socketError("socket", ""));
    exclusive(s_);
    sockaddr_in addr = loopback(0);
    int len = sizeof(addr);
    u_long nonBlocking = 1;
    if (bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ioctlsocket(s_, FIONBIO, &nonBlocking) != 0) {
      return common::Fail(socketError("wake socket", "127.0.0.1"));
    }
    return common::Ok();
  }
  Socket ReadEnd() const override { return static_cast<Socket>(s_); }
  void Wake() override {
    char b = 'w';
    send(s_, &b, 1, 0);
  }
  void Drain() override {
    char buf[64];
    // Reads until recv returns 0 or less, which on this non-blocking socket happens once no
    // datagram is left, so one readiness covers any number of Wake calls.
    while (recv(s_, buf, sizeof(buf), 0) > 0) {
    }
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// Atomic because the console handler runs on a separate thread that the system starts for each
// event.
std::atomic<Waker*> g_terminateWaker{nullptr};

BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning TRUE marks the event handled, so the default handler, which ends the process,
      // does not run; with no waker, FALSE leaves the event to it.
      if (Waker* w = g_terminateWaker.load()) {
        w->Wake();
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

common::Result<std::unique_ptr<Waker>> NewWaker() {
  auto w = std::make_unique<socketWaker>();
  if (auto st = w->Open(); !st) return common::Fail(st.error());
  return std::unique_ptr<Waker>(std::move(w));
}

struct TerminateRequests::Saved {};

TerminateRequests::TerminateRequests(Waker* waker) {
  g_terminateWaker = waker;
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

// The handler is removed before the pointer is cleared, so a later event does not reach a waker
// that is going away.
TerminateRequests::~TerminateRequests() {
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  g_terminateWaker = nullptr;
}

}  // namespace platform

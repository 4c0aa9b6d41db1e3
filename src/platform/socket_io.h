#pragma once
// Stream sockets on the loopback address for the local servers of the program (the browser
// shell) and their tests: the few calls whose form differs between the systems (descriptor
// type, closing, polling, no broken-pipe signal, inheritance by child processes), and a wake-up
// that a poll loop can wait on together with its sockets.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.h"

namespace platform {

// A socket descriptor: an int on Linux, a SOCKET on Windows; both fit, and both systems' "no
// socket" reads as -1.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// Listens on 127.0.0.1; gives the socket and writes the port. The port is `wanted`, or one the
// system picks when that is 0. A wanted port still held by connections that are only waiting
// out their close (a program that just ended) is taken where the system allows it (Linux); one
// that another socket listens on is refused. The socket is not inherited by child processes.
common::Result<Socket> ListenLoopback(int backlog, uint16_t* port, uint16_t wanted = 0);
// Connects to 127.0.0.1:port (tests and local clients).
common::Result<Socket> ConnectLoopback(uint16_t port);
// The next connection of a listening socket (not inherited by child processes), or kNoSocket.
Socket Accept(Socket listener);
// Turns off Nagle's delay, so that small answers leave at once.
void SetNoDelay(Socket s);

// Sends all of data. False when the connection broke; never raises a signal.
bool SendAll(Socket s, std::string_view data);
// Receives up to n bytes: how many arrived, 0 when the peer closed, -1 on error. A call
// interrupted by a signal is repeated.
long Recv(Socket s, char* buf, size_t n);
// Ends both directions; a thread blocked on the socket wakes up.
void ShutdownBoth(Socket s);
void CloseSocket(Socket s);

struct PollItem {
  Socket socket = kNoSocket;
  bool readable = false;  // set by Poll
  bool closed = false;    // set by Poll: error or hang-up
};
// Waits until one of the sockets can be read (or has closed), at most timeoutMs (-1: no limit).
// Gives how many are ready, 0 on time-out, -1 on error. Interruptions by signals count as a
// time-out of zero length, so that callers look at their flags again.
int Poll(std::span<PollItem> items, int timeoutMs);
// Waits for one socket to become readable: true when it did within timeoutMs.
bool WaitReadable(Socket s, int timeoutMs);

// Something a poll loop can wait on to be woken from another thread (or, on Linux, from a
// signal handler: Wake only writes one byte).
class Waker {
 public:
  virtual ~Waker() = default;
  // What to put among the poll items.
  virtual Socket ReadEnd() const = 0;
  virtual void Wake() = 0;
  // Empties what earlier Wake calls left, so the next poll blocks again.
  virtual void Drain() = 0;
};
common::Result<std::unique_ptr<Waker>> NewWaker();

// While it lives, the system's requests to end the process (Ctrl+C, SIGTERM, the console being
// closed) call waker->Wake() instead of ending it. One at a time per process.
class TerminateRequests {
 public:
  explicit TerminateRequests(Waker* waker);
  ~TerminateRequests();
  TerminateRequests(const TerminateRequests&) = delete;
  TerminateRequests& operator=(const TerminateRequests&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace platform

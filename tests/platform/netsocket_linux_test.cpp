// A blocking connect that a signal interrupts: the connection goes on in the kernel, and the
// connect gives its real outcome, not the error of a second connect on the same socket, also
// where the system refuses such a second connect.

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/netsocket.h"

namespace {

int TcpState(int s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

// The socket on which connect answers as a system that refuses a second connect while the
// first is under way (EALREADY, as POSIX has it); Linux lets the second wait for the first, which
// would hide a connect that is simply retried.
std::atomic<int> gStrictSocket{-1};

}  // namespace

// Stands in for the C library's connect in this program; passes everything else through.
extern "C" int connect(int fd, const sockaddr* to, socklen_t len) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const auto real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  if (fd == gStrictSocket.load() && TcpState(fd) == TCP_SYN_SENT) {
    errno = EALREADY;
    return -1;
  }
  return real(fd, to, len);
}

namespace platform {
namespace {

NetEndpoint Loopback(uint16_t port) {
  NetEndpoint e;
  e.bytes = {127, 0, 0, 1};
  e.port = port;
  return e;
}

// A signal whose handler does nothing and, without SA_RESTART, interrupts a blocked call.
struct Interrupting {
  struct sigaction previous {};
  Interrupting() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, &previous);
  }
  ~Interrupting() { sigaction(SIGUSR2, &previous, nullptr); }
};

// The listener's accept queue is full (backlog 0, one connection not yet accepted), so the
// kernel drops the connecting side's handshake and the connect blocks until a retransmission
// finds room or finds the listener gone.
TEST(NetSocketLinux, AnInterruptedConnectEndsAsTheConnectionDoes) {
  const struct {
    const char* name;
    bool accept;  // room is made in the queue; otherwise the listener closes
    bool strict;  // a second connect on the socket is refused
    int rc;
    int err;
  } cases[] = {
      {"room made later", true, false, 0, 0},
      {"listener gone later", false, false, -1, ECONNREFUSED},
      {"room made later, second connect refused", true, true, 0, 0},
      {"listener gone later, second connect refused", false, true, -1, ECONNREFUSED},
  };
  Interrupting interrupting;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    NetSocket l = NetListen(Loopback(0), 0, &port);
    ASSERT_NE(l, kNoNetSocket);
    NetSocket first = NetOpen(false, true, false);
    ASSERT_EQ(NetConnect(first, Loopback(port)), 0);

    NetSocket s = NetOpen(false, true, false);
    gStrictSocket = c.strict ? static_cast<int>(s) : -1;
    std::atomic<int> rc{1}, err{0};
    std::thread connecting([&] {
      rc = NetConnect(s, Loopback(port));
      err = rc < 0 ? NetLastError() : 0;
    });
    // Under way: the handshake is sent (and dropped), so the thread is inside connect.
    bool underWay = false;
    for (int i = 0; i < 500 && !underWay; i++) {
      underWay = TcpState(s) == TCP_SYN_SENT;
      if (!underWay) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(underWay);
    // The first signal interrupts the connect, the next ones what follows it.
    for (int i = 0; i < 3; i++) {
      pthread_kill(connecting.native_handle(), SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    NetSocket accepted = kNoNetSocket;
    if (c.accept) {
      NetClose(NetAccept(l, nullptr));
      accepted = NetAccept(l, nullptr);
      EXPECT_NE(accepted, kNoNetSocket);
    } else {
      NetClose(l);
      l = kNoNetSocket;
    }
    connecting.join();
    EXPECT_EQ(rc.load(), c.rc) << NetErrorText(err);
    EXPECT_EQ(err.load(), c.err) << NetErrorText(err);
    if (c.accept && rc == 0 && accepted != kNoNetSocket) {
      const char ping = 'p';
      char got = 0;
      EXPECT_EQ(NetSend(s, &ping, 1), 1);
      EXPECT_EQ(NetRecv(accepted, &got, 1), 1);
      EXPECT_EQ(got, ping);
    }
    gStrictSocket = -1;
    NetClose(accepted);
    NetClose(s);
    NetClose(first);
    NetClose(l);
  }
}

}  // namespace
}  // namespace platform

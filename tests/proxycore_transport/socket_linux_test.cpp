// Dialing and TLS facts that only Linux can show: the device a socket is bound to, and the heap
// of this process without the echo server's share (a child process holds that).

#include <gtest/gtest.h>
#include <malloc.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "proxycore_transport/dial_helpers.h"

namespace proxycore {
namespace {

using namespace testdial;

TEST(DialTest, BindInterface) {
  if (geteuid() != 0) GTEST_SKIP() << "binding a socket to a device needs root";
  testservers::TcpEchoServer echo;
  struct Case {
    std::string ifname;
    std::string wantError;  // empty: works
  } cases[] = {{"lo", ""}, {"nosuchif0", "bind to device \"nosuchif0\": no such device"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifname);
    auto env = NewEnv();
    env->SetBindInterface(c.ifname);
    EXPECT_EQ(env->BindInterface(), c.ifname);
    auto tcp = env->DialTCPSocket(Context::Background(), Loopback(), echo.port());
    auto udp = env->DialUDPSocket(Loopback(), echo.port());
    if (c.wantError.empty()) {
      ASSERT_TRUE(tcp) << tcp.error().Text();
      ASSERT_TRUE(udp) << udp.error().Text();
      char dev[IFNAMSIZ] = {};
      socklen_t len = sizeof dev;
      getsockopt(*tcp, SOL_SOCKET, SO_BINDTODEVICE, dev, &len);
      EXPECT_STREQ(dev, "lo");
      close(*tcp);
      close(*udp);
    } else {
      ASSERT_FALSE(tcp);
      EXPECT_NE(tcp.error().Text().find(c.wantError), std::string::npos) << tcp.error().Text();
      ASSERT_FALSE(udp);
      EXPECT_NE(udp.error().Text().find(c.wantError), std::string::npos) << udp.error().Text();
    }
  }
}

TEST(TlsTest, OpenConnectionsHoldLittleMemoryAfterTraffic) {
  // Hundreds of flows stay open at once; what each keeps between reads and writes (cipher
  // buffers, queued records, OpenSSL's own record buffers) is most of the core's memory. The
  // echo server runs in a child process so that only the client's side is counted.
  auto cert = testcerts::Make("localhost", "DNS:localhost");
  int portPipe[2], holdPipe[2];
  ASSERT_EQ(pipe(portPipe), 0);
  ASSERT_EQ(pipe(holdPipe), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(holdPipe[1]);
    testservers::TlsEchoServer server(cert.certPem, cert.keyPem);
    uint16_t port = server.port();
    (void)!write(portPipe[1], &port, sizeof port);
    char c;
    while (read(holdPipe[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(holdPipe[0]);
  uint16_t port = 0;
  ASSERT_EQ(read(portPipe[0], &port, sizeof port), ssize_t(sizeof port));
  close(portPipe[0]);
  close(portPipe[1]);
  struct reap {
    int fd;
    pid_t pid;
    ~reap() {
      close(fd);
      waitpid(pid, nullptr, 0);
    }
  } reaper{holdPipe[1], child};

  TlsOptions opts{"localhost", {}, false, cert.sha256};
  auto exchange = [&](Stream& s, size_t total) {
    std::vector<uint8_t> out(48 * 1024, 'm'), in(16 * 1024);
    for (size_t sent = 0; sent < total; sent += out.size()) {
      if (!s.Write(out)) return false;
      for (size_t got = 0; got < out.size();) {
        auto n = s.Read(in);
        if (!n || *n == 0) return false;
        got += *n;
      }
    }
    return true;
  };
  {
    // The first connection loads what every later one shares (the CA store).
    auto warm = TlsDial(port, opts);
    ASSERT_TRUE(warm) << warm.error().Text();
    ASSERT_TRUE(exchange(**warm, 48 * 1024));
  }
  auto heap = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  constexpr size_t kConns = 24;
  size_t before = heap();
  std::vector<std::unique_ptr<Stream>> conns;
  for (size_t i = 0; i < kConns; i++) {
    auto s = TlsDial(port, opts);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(exchange(**s, 96 * 1024));
    conns.push_back(std::move(*s));
  }
  size_t per = (heap() - before) / kConns;
  EXPECT_LT(per, size_t{96} * 1024) << "bytes held per open connection";
}

}  // namespace
}  // namespace proxycore

// The proxy core's sockets on loopback, both families: what the TUN inbound relies on (the peer's
// address and port from accept name its NAT entry), a non-blocking connect completing through
// NetPoll, datagrams with their sender, and the errors callers compare with errno values.

#include "platform/netsocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace platform {
namespace {

NetEndpoint Loopback(bool v6, uint16_t port) {
  NetEndpoint e;
  e.v6 = v6;
  if (v6)
    e.bytes[15] = 1;
  else
    e.bytes = {127, 0, 0, 1};
  e.port = port;
  return e;
}

// Waits for the socket to become ready for reading or writing; true when it did in time.
bool WaitReady(NetSocket s, bool forWrite) {
  NetPollItem p{s, forWrite, false};
  return NetPoll(std::span(&p, 1), 5000) == 1 && p.ready;
}

TEST(NetSocket, StreamAndDatagramOnLoopbackInBothFamilies) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    uint16_t port = 0;
    NetSocket l = NetListen(Loopback(v6, 0), 8, &port);
    if (l == kNoNetSocket && v6)
      GTEST_SKIP() << "no IPv6 loopback here: " << NetErrorText(NetLastError());
    ASSERT_NE(l, kNoNetSocket) << NetErrorText(NetLastError());
    ASSERT_NE(port, 0);

    // A non-blocking connect finishes through the poll, then the socket is made blocking.
    NetSocket c = NetOpen(v6, true, true);
    ASSERT_NE(c, kNoNetSocket);
    int rc = NetConnect(c, Loopback(v6, port));
    ASSERT_GE(rc, 0) << NetErrorText(NetLastError());
    if (rc == 1) {
      ASSERT_TRUE(WaitReady(c, true));
    }
    EXPECT_EQ(NetPendingError(c), 0);
    ASSERT_EQ(NetSetBlocking(c, true), 0);

    ASSERT_TRUE(WaitReady(l, false));
    NetEndpoint peer;
    NetSocket a = NetAccept(l, &peer);
    ASSERT_NE(a, kNoNetSocket) << NetErrorText(NetLastError());
    EXPECT_EQ(peer.v6, v6);
    EXPECT_EQ(peer.bytes, Loopback(v6, 0).bytes);
    EXPECT_NE(peer.port, 0);
    EXPECT_NE(peer.port, port) << "the client's port, not the listener's";

    // Both directions, then a half close is seen as the end by the other side only.
    ASSERT_EQ(NetSend(c, "ping", 4), 4);
    char buf[16];
    ASSERT_EQ(NetRecv(a, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    NetShutdown(c, NetShut::Write);
    EXPECT_EQ(NetRecv(a, buf, sizeof buf), 0);
    ASSERT_EQ(NetSend(a, "pong", 4), 4);
    ASSERT_EQ(NetRecv(c, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    NetClose(a);
    NetClose(c);
    NetClose(l);

    // Datagrams carry their sender, so an answer goes back to it.
    NetSocket srv = NetOpen(v6, false, false);
    uint16_t srvPort = 0;
    ASSERT_EQ(NetBind(srv, Loopback(v6, 0), &srvPort), 0) << NetErrorText(NetLastError());
    NetSocket cli = NetOpen(v6, false, false);
    ASSERT_EQ(NetConnect(cli, Loopback(v6, srvPort)), 0) << NetErrorText(NetLastError());
    ASSERT_EQ(NetSend(cli, "q", 1), 1);
    NetEndpoint from;
    ASSERT_EQ(NetRecvFrom(srv, buf, sizeof buf, &from), 1);
    EXPECT_EQ(from.bytes, Loopback(v6, 0).bytes);
    ASSERT_EQ(NetSendTo(srv, "answer", 6, from), 6);
    ASSERT_EQ(NetRecv(cli, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "answer");
    NetClose(cli);
    NetClose(srv);
  }
}

TEST(NetSocket, ShutdownWakesABlockedReceive) {
  // The relays end a flow from another thread this way; a receive that stayed blocked would
  // hold the flow's thread for good.
  uint16_t port = 0;
  NetSocket l = NetListen(Loopback(false, 0), 8, &port);
  ASSERT_NE(l, kNoNetSocket);
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "TCP" : "UDP");
    NetSocket s = NetOpen(false, stream, false);
    ASSERT_EQ(NetConnect(s, Loopback(false, port)), 0) << NetErrorText(NetLastError());
    std::thread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      NetShutdown(s, NetShut::Both);
    });
    char buf[8];
    EXPECT_LE(NetRecv(s, buf, sizeof buf), 0);
    waker.join();
    NetClose(s);
  }
  NetClose(l);
}

TEST(NetSocket, FailuresCarryTheirErrno) {
  // A refused connect, as the dial errors report it.
  uint16_t port = 0;
  NetSocket l = NetListen(Loopback(false, 0), 8, &port);
  ASSERT_NE(l, kNoNetSocket);
  NetClose(l);
  NetSocket c = NetOpen(false, true, true);
  int rc = NetConnect(c, Loopback(false, port));
  int err = rc < 0 ? NetLastError() : (WaitReady(c, true), NetPendingError(c));
  EXPECT_EQ(NetErrno(err), ECONNREFUSED) << NetErrorText(err);
  EXPECT_FALSE(NetErrorText(err).empty());
  NetClose(c);

  // An interface that does not exist.
  EXPECT_EQ(NetInterfaceIndex("no-such-if0"), 0u);
  NetSocket u = NetOpen(false, false, false);
  int bindErr = NetBindToInterface(u, false, "no-such-if0");
  EXPECT_NE(bindErr, 0);
  EXPECT_EQ(NetErrno(bindErr), ENODEV) << NetErrorText(bindErr);
  NetClose(u);
}

}  // namespace
}  // namespace platform

// The VLESS outbound against Debian's v2ray as the server, all on 127.0.0.1.

#include "proxycore_transport/v2ray_peer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "proxycore/config.h"
#include "proxycore/outbound.h"
#include "proxycore_transport/test_certs.h"
#include "proxycore_transport/test_servers.h"

namespace {

using common::Context;
using proxycore::Endpoint;
using proxycore::IP;
using proxycore::VlessProxy;
using namespace std::chrono_literals;

constexpr const char* kUuidText = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(V2rayPeerTest, StartsKillsAndRestarts) {
  if (!v2raypeer::V2rayPeer::Available()) GTEST_SKIP() << "v2ray is not installed";
  v2raypeer::VlessInbound in;
  in.port = testservers::FreePort();
  in.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  v2raypeer::V2rayPeer peer;
  ASSERT_EQ(peer.Start(v2raypeer::ServerConfig(in), in.port), "");
  EXPECT_TRUE(Accepts(in.port));
  peer.Kill();
  EXPECT_FALSE(Accepts(in.port));
  ASSERT_EQ(peer.Restart(), "");
  EXPECT_TRUE(Accepts(in.port));

  // A configuration v2ray refuses is reported with its own words.
  v2raypeer::V2rayPeer bad;
  std::string err = bad.Start(R"({"inbounds":[{"port":1,"protocol":"nonesuch"}]})", 1);
  EXPECT_NE(err.find("v2ray -test refused the configuration"), std::string::npos) << err;
}

}  // namespace

namespace {

// One v2ray server with one VLESS inbound, and the matching proxy entry of ours.
struct Rig {
  v2raypeer::VlessInbound in;
  v2raypeer::V2rayPeer peer;
  testcerts::Cert cert;
  VlessProxy proxy;
  std::shared_ptr<proxycore::DialEnv> env = std::make_shared<proxycore::DialEnv>();
  std::vector<std::string> logs;
  std::mutex logMu;

  // network "tcp" or "ws"; tls with the certificate pinned.
  std::string Start(const std::string& network, bool tls, uint32_t earlyData = 0) {
    in.port = testservers::FreePort();
    in.uuid = kUuidText;
    in.network = network;
    in.wsPath = "/vl";
    in.maxEarlyData = earlyData;
    in.earlyDataHeaderName = earlyData ? "Sec-WebSocket-Protocol" : "";
    proxy.name = "test-" + network + (tls ? "-tls" : "");
    proxy.server = "127.0.0.1";
    proxy.port = in.port;
    proxy.udp = true;
    proxy.uuid = proxycore::ParseUUID(kUuidText).value();
    if (tls) {
      cert = testcerts::Make("vless.test", "DNS:vless.test");
      in.certFile = peer.Dir() + "/cert.pem";
      in.keyFile = peer.Dir() + "/key.pem";
      cert.WriteFiles(in.certFile, in.keyFile);
      proxy.tls = true;
      proxy.servername = "vless.test";
      proxy.fingerprint = cert.sha256;
      proxy.clientFingerprint = "chrome";
    }
    if (network == "ws") {
      proxy.network = VlessProxy::Network::Ws;
      proxy.ws.path = "/vl";
      proxy.ws.maxEarlyData = earlyData;
    }
    env->connectTimeout = 3000ms;
    env->log = [this](proxycore::LogLevel, std::string_view t) {
      std::lock_guard lk(logMu);
      logs.emplace_back(t);
    };
    return peer.Start(v2raypeer::ServerConfig(in), in.port);
  }

  std::unique_ptr<proxycore::Outbound> Outbound() {
    auto ob = proxycore::NewVlessOutbound(proxy, env);
    EXPECT_TRUE(ob) << ob.error().Text();
    return ob ? std::move(*ob) : nullptr;
  }
};

Endpoint Local(uint16_t port) {
  return Endpoint{IP::Parse("127.0.0.1"), "", port};
}

// Sends `total` bytes and reads the echo back on another thread, checking every byte.
void EchoRoundTrip(proxycore::Stream& s, size_t total) {
  std::vector<uint8_t> data(total);
  for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
  std::thread writer([&] {
    for (size_t off = 0; off < total; off += 32 * 1024) {
      auto st = s.Write(
          std::span<const uint8_t>(data).subspan(off, std::min<size_t>(32 * 1024, total - off)));
      ASSERT_TRUE(st) << st.error().Text();
    }
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(64 * 1024);
  while (got.size() < total) {
    auto n = s.Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0u) << "early end after " << got.size() << " bytes";
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  writer.join();
  EXPECT_TRUE(got == data);
}

TEST(VlessV2rayTest, EchoThroughEveryTransport) {
  if (!v2raypeer::V2rayPeer::Available()) GTEST_SKIP() << "v2ray is not installed";
  testservers::TcpEchoServer echo;
  struct Case {
    std::string network;
    bool tls;
  } cases[] = {{"tcp", false}, {"tcp", true}, {"ws", false}, {"ws", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + (c.tls ? "+tls" : ""));
    Rig rig;
    ASSERT_EQ(rig.Start(c.network, c.tls), "");
    auto ob = rig.Outbound();
    ASSERT_TRUE(ob);
    EXPECT_EQ(ob->ServerHosts(), std::vector<std::string>{"127.0.0.1"});
    auto s = ob->DialTCP(Context::Background(), Local(echo.port()));
    ASSERT_TRUE(s) << s.error().Text();
    EchoRoundTrip(**s, 3 << 20);
    // Over TCP and TLS half-close travels: the echo server ends its side once it sees ours.
    // A WebSocket has no half-close (a close frame ends both directions).
    if (c.network == "tcp") {
      (*s)->CloseWrite();
      std::vector<uint8_t> buf(1024);
      auto n = (*s)->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, 0u);
    }
  }
}

TEST(VlessV2rayTest, WrongPinFailsTheDialNamingBothFingerprints) {
  if (!v2raypeer::V2rayPeer::Available()) GTEST_SKIP() << "v2ray is not installed";
  Rig rig;
  ASSERT_EQ(rig.Start("tcp", true), "");
  rig.proxy.fingerprint = std::vector<uint8_t>(32, 0x11);
  auto ob = rig.Outbound();
  auto s = ob->DialTCP(Context::Background(), Local(80));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find(
                "vless \"test-tcp-tls\": tls: certificate fingerprint mismatch: server has "),
            std::string::npos)
      << s.error().Text();
  EXPECT_NE(s.error().Text().find("configured 11:11:11"), std::string::npos);
  // The client fingerprint was taken and said so.
  std::lock_guard lk(rig.logMu);
  bool said = false;
  for (const auto& l : rig.logs)
    said |= l.find("client-fingerprint \"chrome\"") != std::string::npos;
  EXPECT_TRUE(said);
}

TEST(VlessV2rayTest, WrongUserIdLooksLikeAServerThatCloses) {
  if (!v2raypeer::V2rayPeer::Available()) GTEST_SKIP() << "v2ray is not installed";
  testservers::TcpEchoServer echo;
  Rig rig;
  ASSERT_EQ(rig.Start("tcp", false), "");
  rig.proxy.uuid = proxycore::ParseUUID("00000000-0000-4000-8000-000000000001").value();
  auto ob = rig.Outbound();
  auto s = ob->DialTCP(Context::Background(), Local(echo.port()));
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->Write(Bytes("hello")));
  std::vector<uint8_t> buf(64);
  auto n = (*s)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Text().starts_with("vless: server closed before answering"))
      << n.error().Text();
}

TEST(VlessV2rayTest, WebSocketEarlyData) {
  if (!v2raypeer::V2rayPeer::Available()) GTEST_SKIP() << "v2ray is not installed";
  testservers::TcpEchoServer echo;
  Rig rig;
  ASSERT_EQ(rig.Start("ws", false, 2048), "");
  auto ob = rig.Outbound();
  auto s = ob->DialTCP(Context::Background(), Local(echo.port()));
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->Write(Bytes("early bird")));
  // A server that ignored the early data waits for a request that never comes: give up soon.
  std::atomic<bool> answered{false};
  std::thread giveUp([&] {
    for (int i = 0; i < 60 && !answered; ++i) std::this_thread::sleep_for(50ms);
    if (!answered) (*s)->Close();
  });
  std::vector<uint8_t> buf(64);
  auto n = (*s)->Read(buf);
  answered = true;
  giveUp.join();
  if (!n) {
    std::this_thread::sleep_for(300ms);  // v2ray logs once it sees the connection end
    if (rig.peer.Log().find("failed to read request version") != std::string::npos) {
      // Debian's v2ray 4.34 takes `maxEarlyData` in its configuration but its server ignores
      // the early-data header: it answers 101 and waits for the request in the first frame. The
      // bytes of the upgrade request are checked by the unit tests instead.
      GTEST_SKIP() << "this v2ray's WebSocket server ignores early data in the upgrade header";
    }
  }
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "early bird");
  EchoRoundTrip(**s, 1 << 20);
}

TEST(VlessV2rayTest, UdpThroughVless) {
  if (!v2raypeer::V2rayPeer::Available()) GTEST_SKIP() << "v2ray is not installed";
  testservers::UdpEchoServer echo;
  for (std::string network : {"tcp", "ws"}) {
    SCOPED_TRACE(network);
    Rig rig;
    ASSERT_EQ(rig.Start(network, true), "");
    auto ob = rig.Outbound();
    ASSERT_TRUE(ob->SupportsUDP());
    auto pc = ob->DialUDP(Context::Background(), Local(echo.port()));
    ASSERT_TRUE(pc) << pc.error().Text();
    std::vector<uint8_t> buf(65536);
    // v2ray 4.34 carries a datagram in one 2048-byte buffer with its length: longer ones are cut
    // into pieces on the way out and dropped on the way back (seen with a few lines of Python as
    // the client too), so 2046 bytes is the most that makes the round trip.
    std::atomic<bool> done{false};
    std::thread giveUp([&] {  // a lost answer must fail the test, not hang it
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(50ms);
      if (!done) (*pc)->Close();
    });
    for (size_t size : {1u, 100u, 1400u, 2046u}) {
      std::string msg(size, static_cast<char>('a' + size % 26));
      ASSERT_TRUE((*pc)->WritePacket(Bytes(msg)));
      auto n = (*pc)->ReadPacket(buf);
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, msg.size());
      EXPECT_TRUE(std::string(reinterpret_cast<char*>(buf.data()), *n) == msg);
    }
    done = true;
    giveUp.join();
    (*pc)->Close();
  }
}

TEST(VlessV2rayTest, ServerKilledMidTransferThenBack) {
  if (!v2raypeer::V2rayPeer::Available()) GTEST_SKIP() << "v2ray is not installed";
  testservers::TcpEchoServer echo;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    Rig rig;
    ASSERT_EQ(rig.Start("tcp", tls), "");
    auto ob = rig.Outbound();
    auto s = ob->DialTCP(Context::Background(), Local(echo.port()));
    ASSERT_TRUE(s) << s.error().Text();
    EchoRoundTrip(**s, 64 * 1024);

    // The flow ends (an error, or the end of data) promptly; nothing hangs or crashes.
    std::atomic<bool> readerDone{false};
    std::string readEnd;
    std::thread reader([&] {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = (*s)->Read(buf);
        if (!n) {
          readEnd = n.error().Text();
          break;
        }
        if (*n == 0) {
          readEnd = "EOF";
          break;
        }
      }
      readerDone = true;
    });
    std::this_thread::sleep_for(50ms);
    rig.peer.Kill();
    for (int i = 0; i < 100 && !readerDone; ++i) std::this_thread::sleep_for(50ms);
    if (!readerDone) (*s)->Close();
    reader.join();
    EXPECT_TRUE(readerDone) << "the read did not end when the server died";
    if (tls) {
      EXPECT_NE(readEnd, "EOF") << "a TLS flow cut without close_notify is an error";
    }
    // Writing into the dead flow fails instead of pretending.
    common::Status w;
    for (int i = 0; i < 20 && w; ++i) {
      w = (*s)->Write(Bytes(std::string(16 * 1024, 'x')));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(w);

    auto dead = ob->DialTCP(Context::Background(), Local(echo.port()));
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().Text(), "vless \"" + rig.proxy.name + "\": dial tcp 127.0.0.1:" +
                                       std::to_string(rig.in.port) + ": connection refused");

    ASSERT_EQ(rig.peer.Restart(), "");
    auto again = ob->DialTCP(Context::Background(), Local(echo.port()));
    ASSERT_TRUE(again) << again.error().Text();
    EchoRoundTrip(**again, 64 * 1024);
  }
}

}  // namespace

// Dialing, socket streams, DIRECT and TLS against real servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/environment.h"
#include "platform/process.h"
#include "proxycore_transport/dial_helpers.h"

namespace proxycore {
namespace {

using namespace testdial;

// The system CA store of this process is a test CA, so the verified path can be exercised.
// It must be in place before the first TLS connection loads it.
const testcerts::Cert& TestCA() {
  // The function-local static creates one CA per process on first call, so the PEM file written by
  // the environment and the CA-signed leaves in the certificate test come from the same key and
  // chain together.
  static testcerts::Cert ca = testcerts::Make("ostrel test CA", "", nullptr, true);
  return ca;
}
// As a global environment, SetUp runs once before any test and TearDown after all of them, which
// puts the CA file in place before the first TLS dial reads the system store.
class CaEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // The process id in the name keeps parallel runs from overwriting each other's CA file in the
    // shared temporary directory.
    auto path = std::filesystem::temp_directory_path() /
                ("pct-ca-" + std::to_string(platform::CurrentProcessId()) + ".pem");
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before SSL_CERT_FILE points at it.
    std::ofstream(path) << TestCA().certPem;
    platform::SetEnv("SSL_CERT_FILE", path.string());
    // Kept so TearDown removes exactly the file that was written.
    path_ = path;
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};
// Initialising this namespace-scope constant registers the environment during static
// initialisation, before main runs any test; gtest takes ownership of the new object.
[[maybe_unused]] testing::Environment* const caEnv =
    testing::AddGlobalTestEnvironment(new CaEnvironment);

TEST(DialTest, RefusedPortNamesAddressAndCause) {
  auto env = NewEnv();
  // FreePort has already closed its listener, so nothing listens on this port and the connect is
  // refused.
  uint16_t port = testservers::FreePort();
  auto fd = env->DialTCPSocket(Context::Background(), Loopback(), port);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().Text().starts_with("dial tcp 127.0.0.1:" + std::to_string(port) + ": "))
      << fd.error().Text();
  // The cause is checked by errno, because the text after the address prefix is the system's own
  // message.
  EXPECT_EQ(fd.error().Errno(), ECONNREFUSED) << fd.error().Text();
}

TEST(DialTest, ConnectThatNeverCompletesTimesOut) {
  // A listener with a full accept queue drops further SYNs: the connect hangs.
  uint16_t port;
  // With a backlog of 0 and no accept calls, only a few connects fit in the queue before the next
  // one hangs; that number varies by system, hence up to eight attempts below.
  platform::NetSocket lfd = testservers::ListenTcp(&port, 0);
  auto env = NewEnv();
  env->connectTimeout = 300ms;
  std::vector<platform::NetSocket> held;
  bool timedOut = false;
  // Successful dials are kept open in held so they keep occupying the accept queue; closing them
  // would free room and let later connects succeed.
  for (int i = 0; i < 8 && !timedOut; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto fd = env->DialTCPSocket(Context::Background(), Loopback(), port);
    if (fd) {
      held.push_back(*fd);
      continue;
    }
    EXPECT_EQ(fd.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
    // The 2s bound against a 300ms connectTimeout shows the dial's own timer ended the attempt,
    // not the system's much longer connect retries.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    timedOut = true;
  }
  EXPECT_TRUE(timedOut);
  // The context's deadline applies as well, with its own text.
  auto ctx = Context::WithTimeout(Context::Background(), 200ms);
  // connectTimeout is raised well above the context's 200ms so the context deadline is the one
  // that fires and its distinct text appears.
  env->connectTimeout = 5000ms;
  auto fd = env->DialTCPSocket(ctx, Loopback(), port);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": context deadline exceeded");
  // Closed only after the second dial, so the queue is still full for it.
  for (platform::NetSocket h : held) platform::NetClose(h);
  platform::NetClose(lfd);
}

TEST(SocketStreamTest, CloseFromAnotherThreadWakesBlockedRead) {
  testservers::SilentServer silent;
  auto env = NewEnv();
  auto fd = env->DialTCPSocket(Context::Background(), Loopback(), silent.port());
  ASSERT_TRUE(fd);
  auto s = NewSocketStream(*fd);
  // The 100ms sleep gives Read time to be blocked before Close runs on the other thread.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    s->Close();
  });
  std::vector<uint8_t> buf(100);
  auto n = s->Read(buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "use of closed network connection");
  // Write fails too once the stream is closed.
  EXPECT_FALSE(s->Write(Bytes("x")));
  // The descriptor is gone once no call uses it: asking about it fails.
  EXPECT_NE(platform::NetPendingError(*fd), 0);
}

TEST(SocketStreamTest, HalfCloseLetsTheAnswerThrough) {
  testservers::TcpEchoServer echo;
  auto direct = NewDirectOutbound(NewEnv());
  Endpoint dst{Loopback(), "", echo.port()};
  auto s = direct->DialTCP(Context::Background(), dst);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->Write(Bytes("hello, ")));
  ASSERT_TRUE((*s)->Write(Bytes("world")));
  (*s)->CloseWrite();
  EXPECT_EQ(ReadAll(**s), "hello, world");
}

TEST(DirectTest, DomainTriesEveryAddressInOrder) {
  testservers::TcpEchoServer echo;  // on 127.0.0.1 only: 127.0.0.2 refuses
  auto env = NewEnv();
  std::vector<std::string> asked;
  env->resolve = [&](const Context&, const std::string& name) -> common::Result<std::vector<IP>> {
    asked.push_back(name);
    if (name == "nx.test") return common::Fail("lookup nx.test: no such host");
    return std::vector<IP>{*IP::Parse("127.0.0.2"), Loopback()};
  };
  auto direct = NewDirectOutbound(env);
  EXPECT_EQ(direct->Name(), "DIRECT");
  EXPECT_TRUE(direct->ServerHosts().empty());

  // A nullopt IP with a name sends the dial through env->resolve.
  auto s = direct->DialTCP(Context::Background(), Endpoint{std::nullopt, "echo.test", echo.port()});
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE((*s)->Write(Bytes("ping")));
  (*s)->CloseWrite();
  EXPECT_EQ(ReadAll(**s), "ping");

  auto bad = direct->DialTCP(Context::Background(), Endpoint{std::nullopt, "nx.test", 80});
  ASSERT_FALSE(bad);
  // The lookup failure text is appended unchanged after the "dial tcp name:port: " prefix.
  EXPECT_EQ(bad.error().Text(), "dial tcp nx.test:80: lookup nx.test: no such host");
  auto badUdp = direct->DialUDP(Context::Background(), Endpoint{std::nullopt, "nx.test", 53});
  ASSERT_FALSE(badUdp);
  EXPECT_EQ(badUdp.error().Text(), "dial udp nx.test:53: lookup nx.test: no such host");
  // One lookup per dial for TCP and UDP alike, with no caching: nx.test is asked twice.
  EXPECT_EQ(asked, (std::vector<std::string>{"echo.test", "nx.test", "nx.test"}));

  // Every address refusing: the first address's failure is reported.
  env->resolve = [&](const Context&, const std::string&) -> common::Result<std::vector<IP>> {
    return std::vector<IP>{*IP::Parse("127.0.0.2"), *IP::Parse("127.0.0.3")};
  };
  auto none = direct->DialTCP(Context::Background(), Endpoint{std::nullopt, "x.test", echo.port()});
  ASSERT_FALSE(none);
  EXPECT_TRUE(
      none.error().Text().starts_with("dial tcp 127.0.0.2:" + std::to_string(echo.port()) + ": "))
      << none.error().Text();
  EXPECT_EQ(none.error().Errno(), ECONNREFUSED) << none.error().Text();
}

TEST(DirectTest, UdpExchangeAndCloseWakesReader) {
  testservers::UdpEchoServer echo;
  auto env = NewEnv();
  env->resolve = [](const Context&, const std::string&) -> common::Result<std::vector<IP>> {
    return std::vector<IP>{*IP::Parse("127.0.0.1")};
  };
  auto direct = NewDirectOutbound(env);
  EXPECT_TRUE(direct->SupportsUDP());
  auto pc = direct->DialUDP(Context::Background(), Endpoint{std::nullopt, "udp.test", echo.port()});
  ASSERT_TRUE(pc) << pc.error().Text();
  std::vector<uint8_t> buf(2048);
  // The empty message checks that a zero-length datagram round-trips and reads as 0 bytes rather
  // than as an error.
  for (std::string msg : {"one", "", "three"}) {
    ASSERT_TRUE((*pc)->WritePacket(Bytes(msg)));
    auto n = (*pc)->ReadPacket(buf);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), msg);
  }
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*pc)->Close();
  });
  auto n = (*pc)->ReadPacket(buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "use of closed network connection");
}

// ---- TLS ----

TEST(TlsTest, CertificateChecks) {
  auto selfSigned = testcerts::Make("localhost", "DNS:localhost");
  auto caSigned = testcerts::Make("localhost", "DNS:localhost,IP:127.0.0.1", &TestCA());
  auto otherPin = testcerts::Make("other", "DNS:other").sha256;
  struct Case {
    std::string name;
    const testcerts::Cert* cert;
    // As the cases use it: server name, ALPN list, skip verification, pinned SHA-256.
    TlsOptions opts;
    std::string wantError;  // substring; empty: the echo works
  } cases[] = {
      {"pin matches a self-signed certificate",
       &selfSigned,
       {"localhost", {}, false, selfSigned.sha256},
       ""},
      {"pin decides even for a wrong name",
       &selfSigned,
       {"not-the-name.example", {}, false, selfSigned.sha256},
       ""},
      {"skip-cert-verify", &selfSigned, {"localhost", {}, true, {}}, ""},
      {"system CAs: signed for the name", &caSigned, {"localhost", {}, false, {}}, ""},
      {"system CAs: signed for the address", &caSigned, {"127.0.0.1", {}, false, {}}, ""},
      {"system CAs: self-signed refused",
       &selfSigned,
       {"localhost", {}, false, {}},
       "tls: certificate verify failed: self-signed certificate"},
      {"system CAs: wrong host name",
       &caSigned,
       {"other.example", {}, false, {}},
       "tls: certificate verify failed: hostname mismatch"},
      {"wrong pin names both",
       &caSigned,
       {"localhost", {}, false, otherPin},
       "tls: certificate fingerprint mismatch: server has "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so each case's certificate is the only one served.
    testservers::TlsEchoServer server(c.cert->certPem, c.cert->keyPem);
    auto s = TlsDial(server.port(), c.opts);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().Text().find(c.wantError), std::string::npos) << s.error().Text();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE((*s)->Write(Bytes("over tls")));
    (*s)->CloseWrite();
    EXPECT_EQ(ReadAll(**s), "over tls");
  }
}

TEST(TlsTest, MismatchTextCarriesBothFingerprints) {
  auto cert = testcerts::Make("localhost", "DNS:localhost");
  // 32 bytes of 0xAB differ from the certificate's digest, so the dial fails and the expected text
  // ends in ", configured AB:AB:...:AB" with 32 groups.
  std::vector<uint8_t> pin(32, 0xAB);
  testservers::TlsEchoServer server(cert.certPem, cert.keyPem);
  auto s = TlsDial(server.port(), {"localhost", {}, false, pin});
  ASSERT_FALSE(s);
  std::string want = "tls: certificate fingerprint mismatch: server has ";
  // Upper-case hex, two digits per byte, separated by colons: byte 0x0F gives '0' from the high
  // nibble and 'F' from the low.
  static const char* hex = "0123456789ABCDEF";
  for (size_t i = 0; i < cert.sha256.size(); ++i) {
    if (i) want += ':';
    want += hex[cert.sha256[i] >> 4];
    want += hex[cert.sha256[i] & 15];
  }
  want += ", configured AB";
  for (int i = 1; i < 32; ++i) want += ":AB";
  EXPECT_EQ(s.error().Text(), want);
}

TEST(TlsTest, FullDuplexLargeTransfer) {
  // One thread writes 8 MiB while another reads the echo: a TLS stream that serialised the two
  // directions, or lost record order, would stall or corrupt here.
  auto cert = testcerts::Make("localhost", "DNS:localhost");
  testservers::TlsEchoServer server(cert.certPem, cert.keyPem);
  // The pin lets a self-signed certificate pass; the ALPN list offers h2 before http/1.1.
  auto s = TlsDial(server.port(), {"localhost", {"h2", "http/1.1"}, false, cert.sha256});
  ASSERT_TRUE(s) << s.error().Text();
  // Wire form prefixes each name with its length: \x02 before "h2", \x08 before "http/1.1".
  EXPECT_EQ(server.alpnOffered(), std::string("\x02h2\x08http/1.1"));
  // 8 << 20 = 8,388,608 bytes.
  const size_t total = 8 << 20;
  std::vector<uint8_t> data(total);
  // The byte depends on position and shifts every 8 KiB, so reordered or duplicated chunks differ:
  // i=8192 gives (57344+1) mod 256 = 1.
  for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
  std::thread writer([&] {
    // 8 MiB is 170 full 48 KiB pieces plus one of 32,768 bytes, which the min below trims to.
    for (size_t off = 0; off < total; off += 48 * 1024) {
      auto piece =
          std::span<const uint8_t>(data).subspan(off, std::min<size_t>(48 * 1024, total - off));
      ASSERT_TRUE((*s)->Write(piece));
    }
    (*s)->CloseWrite();
  });
  std::vector<uint8_t> got;
  got.reserve(total);
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = (*s)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    // A Read of 0 is end-of-stream, reached after the writer's CloseWrite lets the echo server
    // finish and shut its side.
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  writer.join();
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
}

TEST(TlsTest, SilentServerHitsTheHandshakeDeadline) {
  testservers::SilentServer silent;
  auto ctx = Context::WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  // Verification is skipped, so only the unanswered handshake waits; the 300ms context bounds it
  // and the error names the server name.
  auto s = TlsDial(silent.port(), {"localhost", {}, true, {}}, ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "tls: handshake with \"localhost\": context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(TlsTest, ServerThatClosesMidHandshake) {
  // Reads up to 64 bytes, shuts its write side so the client sees the end before any server reply,
  // then drains until the client closes.
  testservers::TcpServer rude([](platform::NetSocket fd) {
    char b[64];
    platform::NetRecv(fd, b, sizeof b);  // part of the ClientHello, then our end
    platform::NetShutdown(fd, platform::NetShut::Write);
    while (platform::NetRecv(fd, b, sizeof b) > 0) {
    }
  });
  auto s = TlsDial(rude.port(), {"localhost", {}, true, {}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "tls: handshake: connection closed by the server");
}

}  // namespace
}  // namespace proxycore

namespace proxycore {
namespace {

using namespace testdial;

// A server that accepts and never answers must not hold a VLESS dial: the WebSocket upgrade is
// bounded, whether it runs in the dial or, with early data, in the first write.
TEST(VlessHandshakeTest, SilentServerHitsTheUpgradeDeadline) {
  testservers::SilentServer silent;
  // Both branches below accept the upgrade error from either the dial or the first write.
  for (uint32_t earlyData : {0u, 64u}) {
    SCOPED_TRACE(earlyData);
    VlessProxy p;
    p.name = "silent";
    p.server = "127.0.0.1";
    p.port = silent.port();
    p.network = VlessProxy::Network::Ws;
    p.ws.maxEarlyData = earlyData;
    auto env = NewEnv();
    env->connectTimeout = 200ms;
    auto ob = NewVlessOutbound(p, env);
    ASSERT_TRUE(ob) << ob.error().Text();
    auto start = std::chrono::steady_clock::now();
    auto s = (*ob)->DialTCP(Context::Background(), Endpoint{Loopback(), "", 80});
    std::string err;
    if (!s) {
      err = s.error().Text();
    } else {
      // A returned stream means the upgrade is still outstanding, so this write must fail with its
      // error.
      auto w = (*s)->Write(Bytes("GET / HTTP/1.1\r\n\r\n"));
      ASSERT_FALSE(w);
      err = w.error().Text();
    }
    EXPECT_TRUE(err.starts_with("vless \"silent\": websocket: upgrade: ")) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

}  // namespace
}  // namespace proxycore

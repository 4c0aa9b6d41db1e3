// WebSocket framing and handshake, and VLESS headers and flows, over in-memory streams with
// scripted servers.

#include <gtest/gtest.h>

#include <thread>

#include "proxycore/transport_internal.h"
#include "proxycore_transport/mem_stream.h"

namespace proxycore::transport {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Copies a string's bytes into the byte vector the transport functions take; S below turns a span
// back into text for comparisons and failure messages.
Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
std::string S(std::span<const uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// A server frame (never masked).
Bytes ServerFrame(uint8_t b0, const Bytes& payload) {
  // The first byte is used as given, so the caller sets FIN and the opcode. The second byte never
  // has the mask bit, as a server frame must not be masked. Only the 7-bit and 16-bit length forms
  // are written, so payloads must stay under 65536 bytes. For example, b0 0x82 with "abc" gives 82
  // 03 61 62 63.
  Bytes f{b0};
  if (payload.size() < 126) {
    f.push_back(static_cast<uint8_t>(payload.size()));
  } else {
    // From 126 bytes up, the marker 126 is followed by a big-endian 16-bit length. For example,
    // 300 bytes gives 7E 01 2C.
    f.push_back(126);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Parses one client frame from `in`; checks that it is masked.
struct ClientFrame {
  uint8_t b0 = 0;
  Bytes payload;
};
// Reads the two header bytes, any extended length, the 4-byte mask key and then the payload, in
// the order they appear on the wire. If the stream ended before two bytes arrived, it returns an
// empty frame with b0 0, which the callers' later b0 checks then catch.
ClientFrame ReadClientFrame(memstream::End& in) {
  ClientFrame f;
  Bytes h = in.ReadN(2);
  if (h.size() < 2) return f;
  f.b0 = h[0];
  EXPECT_TRUE(h[1] & 0x80) << "client frames must be masked";
  uint64_t len = h[1] & 0x7F;
  // 126 and 127 in the low seven bits announce a 16-bit or a 64-bit big-endian length in the
  // following bytes.
  if (len == 126) {
    Bytes e = in.ReadN(2);
    len = (e[0] << 8) | e[1];
  } else if (len == 127) {
    Bytes e = in.ReadN(8);
    len = 0;
    for (uint8_t c : e) len = (len << 8) | c;
  }
  Bytes mask = in.ReadN(4);
  f.payload = in.ReadN(len);
  // Unmasking is the same XOR the client used: byte i is XORed with mask[i % 4].
  for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
  return f;
}

// Searches for the name after a CRLF, so the request line is never matched and the match is exact
// and case-sensitive. The +4 skips the CRLF before the name and the ": " after it, and the value
// runs to the next CRLF. An absent header gives "".
std::string HeaderValue(const std::string& head, const std::string& name) {
  auto pos = head.find("\r\n" + name + ": ");
  if (pos == std::string::npos) return "";
  pos += name.size() + 4;
  return head.substr(pos, head.find("\r\n", pos) - pos);
}

// Builds a correct upgrade answer for whatever request arrived: the accept value is derived from
// that request's own key, so the client's check passes.
std::string Answer101(const std::string& request) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         WsAcceptFor(HeaderValue(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
}

// Checks the accept derivation against one fixed key with its expected value.
TEST(WebSocketTest, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(WsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The standard form pads to a multiple of four characters, while the URL form drops the padding.
// The last case is three bytes whose 6-bit groups are 62, 63, 62, 63, the two values where the two
// alphabets differ (+/ against -_).
TEST(WebSocketTest, Base64Forms) {
  struct Case {
    Bytes in;
    std::string std, url;
  } cases[] = {
      {{}, "", ""},
      {B("f"), "Zg==", "Zg"},
      {B("fo"), "Zm8=", "Zm8"},
      {B("foo"), "Zm9v", "Zm9v"},
      {{0xFB, 0xFF, 0xBF}, "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Std(c.in), c.std);
    EXPECT_EQ(Base64UrlNoPad(c.in), c.url);
  }
}

// The header is 2 bytes plus a 4-byte mask up to 125 bytes of payload, 2 more for the 16-bit
// length up to 65535, and 8 more for the 64-bit length from 65536. The cases sit on each boundary;
// for example, 126 bytes gives a 134-byte frame.
TEST(WebSocketTest, FrameLengthFormsAndMasking) {
  struct Case {
    size_t len;
    size_t headerLen;
  } cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
  const std::array<uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes payload(c.len);
    for (size_t i = 0; i < c.len; ++i) payload[i] = static_cast<uint8_t>(i * 31);
    Bytes f;
    // Opcode 2 with FIN gives first byte 0x82. The mask key fills the last four header bytes,
    // which the check at headerLen - 4 relies on.
    AppendWsFrame(f, 2, payload, mask);
    ASSERT_EQ(f.size(), c.headerLen + c.len);
    EXPECT_EQ(f[0], 0x82);
    EXPECT_TRUE(f[1] & 0x80);
    uint64_t len = f[1] & 0x7F;
    if (len == 126) len = (f[2] << 8) | f[3];
    if (len == 127) {
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | f[i];
    }
    EXPECT_EQ(len, c.len);
    EXPECT_TRUE(std::equal(mask.begin(), mask.end(), f.begin() + c.headerLen - 4));
    for (size_t i = 0; i < c.len; ++i)
      ASSERT_EQ(f[c.headerLen + i] ^ mask[i % 4], payload[i]) << "byte " << i;
  }
  // The word-wise masking agrees with the definition at every starting offset.
  Bytes data(37);
  // A non-zero offset continues the mask cycle at that position, as when a payload is masked in
  // several pieces. The 37-byte length is not a whole number of four-byte cycles at any offset.
  for (size_t off = 0; off < 4; ++off) {
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    WsMask(data, mask, off);
    for (size_t i = 0; i < data.size(); ++i)
      ASSERT_EQ(data[i], static_cast<uint8_t>(i) ^ mask[(off + i) % 4]);
  }
}

// One scripted exchange covers the early data in the upgrade header, the leftover first bytes sent
// as a frame, a fragmented message with a ping between its fragments, the pong, and the close
// handshake.
TEST(WebSocketTest, HandshakeEarlyDataFramesPingFragmentsAndClose) {
  auto [client, server] = memstream::Pair();
  memstream::End* srv = server.get();
  WsClientOptions opts;
  opts.host = "cdn.example:8443";
  opts.path = "/tunnel?x=1";
  opts.headers = {{"X-Token", "abc"}};
  opts.maxEarlyData = 5;
  opts.earlyDataHeaderName = "Sec-WebSocket-Protocol";
  // With maxEarlyData 5, "HELLO" rides base64url-encoded in the Sec-WebSocket-Protocol header, and
  // ", world" follows as the first binary frame.
  const Bytes first = B("HELLO, world");

  std::string request;
  ClientFrame rest, pong, closeReply;
  std::thread peer([&] {
    request = srv->ReadHttpHead();
    // The answer, and the first frames in the same write (they must not be lost).
    Bytes out = B(Answer101(request));
    // These are a complete binary "abc", then a message in three fragments: 0x01 opens "de"
    // without FIN, 0x00 continues with "fg", and 0x80 ends with "h". A ping (0x89) sits between
    // the first and second fragments.
    for (const Bytes& f :
         {ServerFrame(0x82, B("abc")), ServerFrame(0x01, B("de")), ServerFrame(0x89, B("ping!")),
          ServerFrame(0x00, B("fg")), ServerFrame(0x80, B("h"))})
      out.insert(out.end(), f.begin(), f.end());
    (void)srv->Write(out);
    // The reads follow the order the client must send in: the rest of the first bytes, then the
    // pong, and then, after our close frame, its close reply.
    rest = ReadClientFrame(*srv);
    pong = ReadClientFrame(*srv);
    (void)srv->Write(ServerFrame(0x88, {0x03, 0xE8, 'b', 'y', 'e'}));
    closeReply = ReadClientFrame(*srv);
  });
  auto ws = WebSocketConnect(std::move(client), opts, first);
  ASSERT_TRUE(ws) << ws.error().Text();
  std::string got;
  Bytes buf(64);
  // Reading until 0 shows that the server's close ends the stream as end of data, not as an error.
  for (;;) {
    auto n = (*ws)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got += S(std::span(buf).first(*n));
  }
  peer.join();

  EXPECT_TRUE(request.starts_with("GET /tunnel?x=1 HTTP/1.1\r\n")) << request;
  EXPECT_EQ(HeaderValue(request, "Host"), "cdn.example:8443");
  EXPECT_EQ(HeaderValue(request, "Upgrade"), "websocket");
  EXPECT_EQ(HeaderValue(request, "Connection"), "Upgrade");
  EXPECT_EQ(HeaderValue(request, "Sec-WebSocket-Version"), "13");
  // The key is 16 random bytes, which base64 turns into 24 characters.
  EXPECT_EQ(HeaderValue(request, "Sec-WebSocket-Key").size(), 24u);
  EXPECT_EQ(HeaderValue(request, "X-Token"), "abc");
  EXPECT_EQ(HeaderValue(request, "Sec-WebSocket-Protocol"), Base64UrlNoPad(B("HELLO")));
  EXPECT_EQ(S(rest.payload), ", world");  // what did not fit the early data
  EXPECT_EQ(rest.b0, 0x82);
  EXPECT_EQ(got, "abcdefgh");  // fragments joined, the ping in between not in the data
  EXPECT_EQ(pong.b0, 0x8A);
  EXPECT_EQ(S(pong.payload), "ping!");
  EXPECT_EQ(closeReply.b0, 0x88);
  EXPECT_EQ(closeReply.payload, (Bytes{0x03, 0xE8}));
}

// Without maxEarlyData, all first bytes go into one frame after the upgrade request. That frame is
// 2 header bytes plus 4 mask bytes plus the 14 payload bytes, so 20 bytes in all.
TEST(WebSocketTest, WithoutEarlyDataTheFirstBytesGoInOneFrame) {
  auto [client, server] = memstream::Pair();
  memstream::End* srv = server.get();
  // Out() is taken before the client end is moved into the connection, so its write log stays
  // reachable afterwards.
  auto sent = client->Out();
  WsClientOptions opts;
  opts.host = "h";
  std::thread peer([&] {
    std::string req = srv->ReadHttpHead();
    EXPECT_EQ(HeaderValue(req, "Sec-WebSocket-Protocol"), "");
    srv->WriteStr(Answer101(req));
  });
  auto ws = WebSocketConnect(std::move(client), opts, B("header+payload"));
  peer.join();
  ASSERT_TRUE(ws) << ws.error().Text();
  std::lock_guard lk(sent->mu);
  ASSERT_EQ(sent->log.size(), 2u);  // the upgrade request, then one frame
  EXPECT_EQ(sent->log[1].size(), 6 + std::string("header+payload").size());
}

// With httpUpgrade, the connection carries raw bytes after the 101 answer. Bytes arriving with the
// answer ("raw!") are therefore data, and the first bytes are written without framing.
TEST(WebSocketTest, HttpUpgradeIsRawAfterTheAnswer) {
  auto [client, server] = memstream::Pair();
  memstream::End* srv = server.get();
  WsClientOptions opts;
  opts.host = "h";
  opts.httpUpgrade = true;
  opts.maxEarlyData = 100;  // not used with the plain upgrade
  std::string req;
  Bytes firstBytes;
  std::thread peer([&] {
    req = srv->ReadHttpHead();
    srv->WriteStr(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: "
        "websocket\r\n\r\nraw!");
    // Reads exactly five bytes; any framing would have added at least six header bytes in front.
    firstBytes = srv->ReadN(5);
    srv->WriteStr(" more");
    // The half-close is what ends the client's read loop with 0.
    srv->CloseWrite();
  });
  auto s = WebSocketConnect(std::move(client), opts, B("first"));
  ASSERT_TRUE(s) << s.error().Text();
  std::string got;
  Bytes buf(64);
  for (;;) {
    auto n = (*s)->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got += S(std::span(buf).first(*n));
  }
  peer.join();
  // The plain upgrade sends no key, so there is no accept value to check.
  EXPECT_EQ(HeaderValue(req, "Sec-WebSocket-Key"), "");
  EXPECT_EQ(S(firstBytes), "first");
  EXPECT_EQ(got, "raw! more");
}

// What a faulty or hostile server may answer; each must end in a clear error, not a crash, a
// hang or a huge allocation.
TEST(WebSocketTest, BadServerAnswers) {
  // A one-byte marker that no case sends as a real answer. It tells the server thread to send a
  // correct 101 instead.
  const std::string ok = "\x01";  // marker: the right 101 answer
  struct Case {
    std::string name;
    std::string answer;  // the upgrade answer, or `ok`
    Bytes frames;        // after a good answer
    bool hangUp;         // the server ends its side after writing
    std::string wantError;
  } cases[] = {
      {"not found",
       "HTTP/1.1 404 Not Found\r\n\r\n",
       {},
       false,
       "websocket: upgrade refused: \"HTTP/1.1 404 Not Found\""},
      {"wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAA\r\n\r\n",
       {},
       false,
       "websocket: wrong Sec-WebSocket-Accept \"AAAA\""},
      {"no upgrade header",
       "HTTP/1.1 101 OK\r\n\r\n",
       {},
       false,
       "websocket: the 101 answer does not upgrade to websocket"},
      {"closed before answering",
       "",
       {},
       true,
       "websocket: the server closed the connection before answering the upgrade"},
      {"endless header",
       "HTTP/1.1 101 OK\r\n" + std::string(20000, 'x'),
       {},
       false,
       "websocket: the server's answer header is too long"},
      {"masked frame",
       ok,
       {0x82, 0x81, 1, 2, 3, 4, 5},
       false,
       "websocket: the server sent a masked frame"},
      {"reserved bits", ok, {0xC2, 0x00}, false, "websocket: frame with reserved bits set"},
      {"unknown opcode", ok, {0x83, 0x00}, false, "websocket: unknown opcode 3"},
      {"absurd length",
       ok,
       {0x82, 127, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       false,
       "websocket: frame of 9223372036854775807 bytes exceeds the limit"},
      {"64-bit length with the top bit",
       ok,
       {0x82, 127, 0xFF, 0, 0, 0, 0, 0, 0, 1},
       false,
       "exceeds the limit"},
      {"long control frame",
       ok,
       {0x89, 126, 0x01, 0x00},
       false,
       "websocket: malformed control frame"},
      {"fragmented control frame", ok, {0x09, 0x00}, false, "websocket: malformed control frame"},
      {"continuation outside a message",
       ok,
       {0x80, 0x01, 'x'},
       false,
       "websocket: continuation frame outside a message"},
      {"new message inside a fragmented one",
       ok,
       {0x02, 0x01, 'a', 0x82, 0x01, 'b'},
       false,
       "websocket: new message inside a fragmented one"},
      {"cut inside a frame header",
       ok,
       {0x82, 126, 0x01},
       true,
       "websocket: connection closed in the middle of a frame"},
      {"cut inside a payload",
       ok,
       {0x82, 0x05, 'a', 'b'},
       true,
       "websocket: connection closed in the middle of a frame"},
  };
  // Each case gets a fresh pair of pipe ends. The server thread answers, writes any frames, and
  // half-closes when hangUp is set. A failed connect carries the error itself. Otherwise, up to
  // ten reads look for the error, which bounds the loop for cases whose reads keep succeeding.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = memstream::Pair();
    memstream::End* srv = server.get();
    WsClientOptions opts;
    opts.host = "h";
    std::thread peer([&] {
      std::string req = srv->ReadHttpHead();
      srv->WriteStr(c.answer == ok ? Answer101(req) : c.answer);
      if (!c.frames.empty()) (void)srv->Write(c.frames);
      if (c.hangUp) srv->CloseWrite();
    });
    // No first bytes are given, so only the upgrade request goes out before the answer.
    auto ws = WebSocketConnect(std::move(client), opts, {});
    std::string err;
    if (!ws) {
      err = ws.error().Text();
    } else {
      Bytes buf(4096);
      for (int i = 0; i < 10 && err.empty(); ++i) {
        auto n = (*ws)->Read(buf);
        if (!n) err = n.error().Text();
      }
    }
    server->Close();
    peer.join();
    EXPECT_NE(err.find(c.wantError), std::string::npos) << err;
  }
}

// The Host value is chosen in this order: a configured host header (here written in lower case),
// then the TLS server name, then the server address. The port is added unless it is 80 without
// TLS, and an IPv6 literal gets brackets.
TEST(WebSocketTest, OptionsForAProxy) {
  struct Case {
    std::string name;
    VlessProxy proxy;
    std::string host;
  };
  auto make = [](std::string server, uint16_t port, bool tls, std::string sni,
                 std::vector<std::pair<std::string, std::string>> headers) {
    VlessProxy p;
    p.server = std::move(server);
    p.port = port;
    p.tls = tls;
    p.servername = std::move(sni);
    p.network = VlessProxy::Network::Ws;
    p.ws.headers = std::move(headers);
    return p;
  };
  Case cases[] = {
      {"Host header wins", make("1.2.3.4", 443, true, "sni.example", {{"host", "cdn.example"}}),
       "cdn.example"},
      {"server name next", make("1.2.3.4", 443, true, "sni.example", {}), "sni.example"},
      {"server last, default port left out", make("srv.example", 80, false, "", {}), "srv.example"},
      {"other port given", make("srv.example", 8080, false, "", {}), "srv.example:8080"},
      {"tls on 80 is not a default", make("srv.example", 80, true, "", {}), "srv.example:80"},
      {"v6 in brackets", make("::1", 8080, false, "", {}), "[::1]:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = WsOptionsFor(c.proxy);
    EXPECT_EQ(o.host, c.host);
    // A host header moves into o.host and is never kept among the extra headers, so it cannot be
    // sent twice.
    for (const auto& [k, v] : o.headers) EXPECT_NE(k, "host");
  }
}

// A CR or LF in the path, the host or a header value could add header lines or a second request.
// Each mutation must fail before anything is written, which the empty write log shows.
TEST(WebSocketTest, LineBreaksInConfiguredTextsAreRefused) {
  for (auto mutate : std::vector<std::function<void(WsClientOptions&)>>{
           [](WsClientOptions& o) { o.path = "/a\r\nX-Evil: 1"; },
           [](WsClientOptions& o) { o.host = "h\nX: y"; },
           [](WsClientOptions& o) {
             o.headers = {{"X-A", "v\r\n\r\nGET /"}};
           },
       }) {
    auto [client, server] = memstream::Pair();
    auto sent = client->Out();
    WsClientOptions o;
    o.host = "h";
    mutate(o);
    auto ws = WebSocketConnect(std::move(client), o, {});
    ASSERT_FALSE(ws);
    std::lock_guard lk(sent->mu);
    EXPECT_TRUE(sent->log.empty()) << "nothing may be sent";
  }
}

// ---- VLESS ----

const std::array<uint8_t, 16> kUuid{0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                    0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

// The fixed start of a VLESS request: version 0, the 16-byte user id, add-on length 0, the
// command, and the big-endian port. The address type and address follow it.
Bytes Prefix(uint8_t cmd, uint16_t port) {
  Bytes b{0};
  b.insert(b.end(), kUuid.begin(), kUuid.end());
  b.push_back(0);
  b.push_back(cmd);
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  return b;
}

// Address type 1 carries four bytes, type 3 sixteen, and type 2 a length byte and the name. When
// both are set, the domain is sent and the IP is ignored.
TEST(VlessTest, RequestHeaderBytes) {
  struct Case {
    std::string name;
    Endpoint dst;
    VlessCommand cmd;
    Bytes address;  // after the fixed part
  } cases[] = {
      {"ipv4", {IP::Parse("93.184.216.34"), "", 443}, VlessCommand::Tcp, {1, 93, 184, 216, 34}},
      {"ipv6",
       {IP::Parse("2001:db8::1"), "", 53},
       VlessCommand::Udp,
       {3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"domain wins over a resolved address",
       {IP::Parse("1.1.1.1"), "example.com", 80},
       VlessCommand::Tcp,
       {2, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes got;
    ASSERT_TRUE(AppendVlessRequest(got, kUuid, c.cmd, c.dst));
    Bytes want = Prefix(static_cast<uint8_t>(c.cmd), c.dst.port);
    want.insert(want.end(), c.address.begin(), c.address.end());
    EXPECT_EQ(got, want);
  }
  Bytes out;
  // A one-byte length cannot hold 256. An empty name with no IP leaves nothing to address, so it
  // fails too.
  auto tooLong =
      AppendVlessRequest(out, kUuid, VlessCommand::Tcp, {std::nullopt, std::string(256, 'a'), 80});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "vless: domain name of 256 bytes is too long");
  EXPECT_FALSE(AppendVlessRequest(out, kUuid, VlessCommand::Tcp, {std::nullopt, "", 80}));
}

// The answer is version 0, add-on length 3 and three add-on bytes, then data. Feed returns how
// much of each chunk belonged to the header, and the rest of the chunk is data. For example, with
// pieces of 4, the second chunk "zDAT" uses 1 byte and leaves "DAT".
TEST(VlessTest, ResponseParserInAnyPieces) {
  const Bytes answer{0, 3, 'x', 'y', 'z', 'D', 'A', 'T', 'A'};
  for (size_t piece : {1u, 2u, 4u, 9u}) {
    SCOPED_TRACE(piece);
    VlessResponseParser p;
    Bytes data;
    for (size_t off = 0; off < answer.size(); off += piece) {
      auto chunk = std::span(answer).subspan(off, std::min(piece, answer.size() - off));
      size_t used = p.Feed(chunk);
      data.insert(data.end(), chunk.begin() + static_cast<long>(used), chunk.end());
    }
    EXPECT_TRUE(p.Done());
    EXPECT_EQ(S(data), "DATA");
  }
}

// A VLESS stream over one end of a pipe; the starter records what it was given.
struct Harness {
  std::unique_ptr<memstream::End> server;
  memstream::End* carrier = nullptr;
  std::vector<Bytes> starts;
  std::unique_ptr<Stream> stream;
  std::unique_ptr<PacketConn> packets;

  // The client end sits in a shared holder so that the copyable starter can move it out on its
  // single call. carrier keeps a raw pointer to the same end for reading its write log and for
  // abort.
  explicit Harness(bool udp, std::chrono::milliseconds wait = 100ms) {
    auto [c, s] = memstream::Pair();
    server = std::move(s);
    carrier = c.get();
    auto holder = std::make_shared<std::unique_ptr<Stream>>(std::move(c));
    Bytes header;
    EXPECT_TRUE(AppendVlessRequest(header, kUuid, udp ? VlessCommand::Udp : VlessCommand::Tcp,
                                   {IP::Parse("10.0.0.1"), "", 7}));
    auto* self = this;
    // The starter records the bytes it starts with (the header plus any first payload), writes
    // them in one write, and hands the carrier over as the flow's stream.
    VlessStarter start =
        [holder, self](std::span<const uint8_t> first) -> common::Result<std::unique_ptr<Stream>> {
      self->starts.emplace_back(first.begin(), first.end());
      auto s = std::move(*holder);
      if (auto st = s->Write(first); !st) return common::Fail(st.error());
      return s;
    };
    VlessAbort abort = [this] { carrier->Close(); };
    if (udp)
      packets = NewVlessPacketConn(header, start, abort);
    else
      stream = NewVlessStream(header, start, abort, wait);
  }
  // Gives the request bytes the constructor asks for: command 2 for UDP or 1 for TCP, port 7, and
  // address type 1 with 10.0.0.1.
  static Bytes Header(bool udp) {
    Bytes h = Prefix(udp ? 2 : 1, 7);
    Bytes a{1, 10, 0, 0, 1};
    h.insert(h.end(), a.begin(), a.end());
    return h;
  }
};

TEST(VlessTest, ServerAnsweringAnotherVersionFailsTheFlow) {
  // A far end that is no VLESS server (or speaks a later version): whatever follows its first
  // byte must never reach the application as data.
  struct Case {
    bool udp;
    Bytes answer;
  };
  // The TCP cases start with version 1 or with "H"; the UDP cases with version 1 or 0xFF. Each
  // must fail the read, and the message names that first byte, for example 72 for "H".
  for (const Case& c : {Case{false, {1, 0, 'H', 'T', 'T', 'P'}}, Case{false, {'H', 'T', 'T', 'P'}},
                        Case{true, {1, 0, 0, 2, 'h', 'i'}}, Case{true, {0xFF}}}) {
    SCOPED_TRACE(::testing::Message() << "udp " << c.udp << " first byte " << int(c.answer[0]));
    Harness h(c.udp);
    if (c.udp)
      ASSERT_TRUE(h.packets->WritePacket(B("q")));
    else
      ASSERT_TRUE(h.stream->Write(B("GET / HTTP/1.1\r\n\r\n")));
    (void)h.server->Write(c.answer);
    Bytes buf(64);
    auto n = c.udp ? h.packets->ReadPacket(buf) : h.stream->Read(buf);
    ASSERT_FALSE(n) << "passed " << *n << " bytes on";
    EXPECT_EQ(n.error().Text(), "vless: the server answered with version " +
                                    std::to_string(int(c.answer[0])) + ", not 0");
  }
  // The parser alone: nothing of a wrong answer is consumed, and it stays failed.
  VlessResponseParser p;
  // Version 2 fails the parser without consuming anything. Later input, even a valid 0,0 answer,
  // is not consumed either.
  EXPECT_EQ(p.Feed(Bytes{2, 0, 'x'}), 0u);
  EXPECT_TRUE(p.Failed());
  EXPECT_FALSE(p.Done());
  EXPECT_EQ(p.Feed(Bytes{0, 0}), 0u);
}

// The header waits for the first write and goes out with it in a single start call; the next write
// goes straight to the carrier.
TEST(VlessTest, HeaderRidesWithTheFirstWriteAndAnswerIsStripped) {
  Harness h(false);
  ASSERT_TRUE(h.stream->Write(B("GET / HTTP/1.1\r\n\r\n")));
  ASSERT_TRUE(h.stream->Write(B("second")));
  Bytes want = Harness::Header(false);
  Bytes payload = B("GET / HTTP/1.1\r\n\r\n");
  want.insert(want.end(), payload.begin(), payload.end());
  ASSERT_EQ(h.starts.size(), 1u);
  EXPECT_EQ(h.starts[0], want);
  auto writes = h.carrier->Written();
  ASSERT_EQ(writes.size(), 2u);  // header + payload in one write, then the next
  EXPECT_EQ(writes[0], want);
  EXPECT_EQ(S(writes[1]), "second");

  // The answer in pieces: version, then add-on length 2 with one add-on byte, the other with data.
  (void)h.server->Write(Bytes{0});
  (void)h.server->Write(Bytes{2, 0xAA});
  (void)h.server->Write(Bytes{0xBB, 'H', 'T'});
  // The add-on bytes 0xAA and 0xBB are skipped, so the data begins at "HT" in the middle of the
  // third chunk.
  h.server->WriteStr("TP/1.1 200 OK");
  h.server->CloseWrite();
  std::string got;
  Bytes buf(64);
  for (;;) {
    auto n = h.stream->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got += S(std::span(buf).first(*n));
  }
  EXPECT_EQ(got, "HTTP/1.1 200 OK");
}

// An end before the version byte is an error, not end of data, so a refused user cannot pass as an
// empty reply.
TEST(VlessTest, ServerThatClosesBeforeAnswering) {
  Harness h(false);
  ASSERT_TRUE(h.stream->Write(B("x")));
  h.server->CloseWrite();
  Bytes buf(64);
  auto n = h.stream->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Text().starts_with("vless: server closed before answering"))
      << n.error().Text();
}

// With a 50 ms wait and no write, the read itself sends the header alone once the wait is over.
// The server's 0,0 (version, no add-ons) comes before its data.
TEST(VlessTest, ReaderFirstSendsTheHeaderAloneAfterAWait) {
  // Protocols where the server speaks first: no write comes, the header must go anyway.
  Harness h(false, 50ms);
  std::thread peer([&] {
    Bytes got = h.server->ReadN(Harness::Header(false).size());
    EXPECT_EQ(got, Harness::Header(false));
    (void)h.server->Write(Bytes{0, 0});
    h.server->WriteStr("220 ready");
  });
  Bytes buf(64);
  auto n = h.stream->Read(buf);
  peer.join();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(S(std::span(buf).first(*n)), "220 ready");
  ASSERT_EQ(h.starts.size(), 1u);
  EXPECT_EQ(h.starts[0], Harness::Header(false));
}

TEST(VlessTest, CloseWakesAReaderWaitingForTheStart) {
  Harness h(true);  // a UDP reader waits for the first datagram without limit
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    // A close from another thread must end the blocked read with an error, and the write after it
    // must fail.
    h.packets->Close();
  });
  Bytes buf(64);
  auto n = h.packets->ReadPacket(buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_FALSE(h.packets->WritePacket(B("late")));
}

// Each datagram goes out as a 2-byte big-endian length and its bytes, with the first one behind
// the request header. An empty datagram is just 00 00. A 70000-byte datagram cannot have its size
// expressed in 16 bits.
TEST(VlessTest, UdpDatagramsFramedBothWays) {
  Harness h(true);
  ASSERT_TRUE(h.packets->WritePacket(B("abc")));
  ASSERT_TRUE(h.packets->WritePacket(B("")));
  auto writes = h.carrier->Written();
  ASSERT_EQ(writes.size(), 2u);
  Bytes want = Harness::Header(true);
  for (uint8_t b : Bytes{0, 3, 'a', 'b', 'c'}) want.push_back(b);
  EXPECT_EQ(writes[0], want);
  EXPECT_EQ(writes[1], (Bytes{0, 0}));
  auto tooBig = h.packets->WritePacket(Bytes(70000));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Text(), "vless: datagram of 70000 bytes is too long");

  // Answer header, two datagrams in one chunk, one split over three, one too big for the buffer.
  Bytes big(300, 'z');
  // This chunk holds the answer header 0,0, then "hi" (length 2), an empty datagram (0,0), and the
  // high byte of the next length. That length is completed by 4 in the next write, giving "udp!".
  // Then 0x012C announces the 300-byte datagram.
  Bytes chunk{0, 0, 0, 2, 'h', 'i', 0, 0, 0};
  (void)h.server->Write(chunk);
  (void)h.server->Write(Bytes{4, 'u', 'd'});
  (void)h.server->Write(Bytes{'p', '!', 0x01, 0x2C});
  (void)h.server->Write(big);
  h.server->CloseWrite();
  Bytes buf(100);
  std::vector<std::string> got;
  // The 300-byte datagram is cut to the 100-byte buffer, and its other 200 bytes never come back
  // as a datagram of their own: the next read reports the end.
  for (int i = 0; i < 4; ++i) {
    auto n = h.packets->ReadPacket(buf);
    ASSERT_TRUE(n) << n.error().Text();
    got.push_back(S(std::span(buf).first(*n)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"hi", "", "udp!", std::string(100, 'z')}));
  auto end = h.packets->ReadPacket(buf);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "vless: the server ended the UDP flow");
}

}  // namespace
}  // namespace proxycore::transport

// The browser shell's server on a real loopback socket: page files go to any local client that
// names our address, the bridge needs the secret, other hosts and origins are refused, other
// local clients cannot crowd the page out, and calls and events cross the WebSocket.

#include "shell/browser_server.h"
#include "shell/browser_request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/socket_io.h"

namespace {

using nlohmann::json;
using platform::Socket;

// ConnectLoopback gives an optional socket; an empty result becomes kNoSocket, so callers compare
// against kNoSocket instead of unwrapping.
Socket dial(uint16_t port) {
  auto fd = platform::ConnectLoopback(port);
  return fd ? *fd : platform::kNoSocket;
}

void sendAll(Socket fd, std::string_view data) {
  platform::SendAll(fd, data);
}

void hangUp(Socket fd) {
  platform::CloseSocket(fd);
}

// Each pass takes up to 8192 bytes, so the result can run past atLeast. It stops early when no
// data arrives for timeoutMs or Recv returns 0 or less. Passing SIZE_MAX reads until the server
// hangs up or goes quiet, which is how get collects a whole response.
std::string readSome(Socket fd, size_t atLeast, int timeoutMs = 3000) {
  std::string out;
  while (out.size() < atLeast) {
    if (!platform::WaitReadable(fd, timeoutMs)) break;
    char buf[8192];
    long n = platform::Recv(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads in small steps until the blank line that ends an HTTP head appears, or nothing more
// arrives. Bytes after the head that came in the same read stay at the end of the result.
std::string readHead(Socket fd) {
  std::string out;
  while (out.find("\r\n\r\n") == std::string::npos) {
    std::string more = readSome(fd, 1);
    if (more.empty()) break;
    out += more;
  }
  return out;
}

// In "HTTP/1.1 421 Misdirected", the code starts at offset 9, right after "HTTP/1.1 ", and atoi
// stops at the next space, giving 421. A reply of 12 bytes or fewer, including an empty read from
// a dropped connection, gives 0.
int statusOf(const std::string& resp) {
  return resp.size() > 12 ? std::atoi(resp.c_str() + 9) : 0;
}

// Builds one final frame (bit 0x80 of the first byte) with the given opcode. Lengths under 126 go
// in the second byte; longer ones use the marker 126 and a 16-bit big-endian length. A 1000-byte
// masked payload starts 0x81, 0xFE, 0x03, 0xE8. With mask set, the fixed 4-byte key follows the
// length and payload byte i is XORed with key[i % 4]; with mask false the payload goes as is.
std::string maskedFrame(int opcode, std::string_view payload, bool mask = true) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  size_t n = payload.size();
  char m = mask ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    f.push_back(static_cast<char>(m | static_cast<char>(n)));
  } else {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  }
  if (mask) {
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  } else {
    f.append(payload);
  }
  return f;
}

// Reads one unmasked server frame: {opcode, payload}.
std::pair<int, std::string> readFrame(Socket fd) {
  // A header shorter than two bytes yields opcode -1. The opcode is the low nibble of byte 0 and
  // the length is the low 7 bits of byte 1. A length of 126 means the real length sits in bytes 2
  // and 3 and the payload starts at offset 4. Only these two length forms are read, and no mask
  // key is skipped.
  std::string h = readSome(fd, 2);
  if (h.size() < 2) return {-1, ""};
  int opcode = h[0] & 0x0f;
  size_t len = static_cast<unsigned char>(h[1]) & 0x7f;
  size_t off = 2;
  if (len == 126) {
    if (h.size() < 4) h += readSome(fd, 4 - h.size());
    len = (static_cast<unsigned char>(h[2]) << 8) | static_cast<unsigned char>(h[3]);
    off = 4;
  }
  // Any missing payload bytes are read now; substr keeps exactly len bytes and drops whatever
  // followed in the same read.
  if (h.size() < off + len) h += readSome(fd, off + len - h.size());
  return {opcode, h.substr(off, len)};
}

// Each test gets its own server with one bridge method and two page files, serving on a background
// thread. TearDown asks the loop to quit and joins it before Close, so Close never runs while
// Serve is still in its loop.
class BrowserServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echo hands back its first argument unchanged. That lets tests check round trips of strings,
    // JSON objects and large payloads by comparing result with what was sent.
    bridge.Register("Echo", 1, [](const std::vector<std::string>& args) {
      return common::Result<std::string>(args[0]);
    });
    // The array is static, so it stays alive for the whole run whatever Assets keeps of it.
    static const shell::AssetFile files[] = {{"index.html", "<!doctype html><p>page</p>"},
                                             {"assets/app.js", "console.log(1)"}};
    options.assets = shell::Assets(files);
    options.bridge = &bridge;
    server = std::make_unique<shell::BrowserServer>(options);
    // Listen has to succeed before Port, Secret, URL or Serve are used.
    ASSERT_TRUE(server->Listen());
    loop = std::thread([this] { server->Serve(); });
  }
  void TearDown() override {
    server->RequestQuit();
    loop.join();
    server->Close();
  }

  // Our Host line is added unless extra itself starts with a Host line; that lets
  // OnlyOurHostIsAnswered put its own in place. Connection: close makes the server end the reply,
  // so readSome(SIZE_MAX) returns once it hangs up.
  std::string get(const std::string& target, const std::string& extra = "") {
    Socket fd = dial(server->Port());
    std::string req = "GET " + target + " HTTP/1.1\r\n" + (extra.find("Host:") == 0 ? "" : host()) +
                      "Connection: close\r\n" + extra + "\r\n";
    sendAll(fd, req);
    std::string resp = readSome(fd, SIZE_MAX);
    hangUp(fd);
    return resp;
  }

  // Sends an upgrade with a fixed key so the accept value in the reply is known. The Origin line
  // is left out when origin is empty. The socket stays open for frames, and the caller hangs it
  // up.
  Socket upgrade(const std::string& target, const std::string& origin, std::string* head) {
    Socket fd = dial(server->Port());
    std::string req =
        "GET " + target + " HTTP/1.1\r\n" + host() +
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n";
    sendAll(fd, req);
    *head = readHead(fd);
    return fd;
  }

  // The Host line the server answers: the loopback address and its own port.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server->Port()) + "\r\n"; }

  shell::Bridge bridge;
  shell::Options options;
  std::unique_ptr<shell::BrowserServer> server;
  std::thread loop;
};

// The accept value depends on the key alone, and this is the key every upgrade in these tests
// sends.
TEST(WebSocketHandshake, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(shell::WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(BrowserServerTest, ListensOnLoopbackOnly) {
  // A port of 0 would mean nothing was bound.
  EXPECT_NE(server->Port(), 0);
  // The secret travels only in the query of the page URL.
  EXPECT_EQ(server->URL(),
            "http://127.0.0.1:" + std::to_string(server->Port()) + "/?secret=" + server->Secret());
  EXPECT_GE(server->Secret().size(), 32u);
}

TEST_F(BrowserServerTest, PageFilesComeWithoutTheSecretAndNeverSetACookie) {
  std::string page = get("/");
  EXPECT_EQ(statusOf(page), 200);
  EXPECT_NE(page.find("<p>page</p>"), std::string::npos);
  EXPECT_NE(page.find("Referrer-Policy: no-referrer"), std::string::npos);
  std::string withSecret = get("/?secret=" + server->Secret());
  EXPECT_EQ(statusOf(withSecret), 200);
  // A cookie would go to every other server on 127.0.0.1, whatever its port.
  EXPECT_EQ(withSecret.find("Set-Cookie"), std::string::npos);
  // The search starts at the body, so the secret must not be echoed into page content.
  EXPECT_EQ(withSecret.find(server->Secret(), withSecret.find("\r\n\r\n")), std::string::npos);
  std::string js = get("/assets/app.js");
  EXPECT_EQ(statusOf(js), 200);
  EXPECT_NE(js.find("Content-Type: text/javascript"), std::string::npos);
  EXPECT_EQ(statusOf(get("/missing.js")), 404);
  // A path that climbs out of the asset root gets 404, not the page.
  EXPECT_EQ(statusOf(get("/../index.html")), 404);
}

TEST_F(BrowserServerTest, OnlyOurHostIsAnswered) {
  std::string port = std::to_string(server->Port());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},  {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},  {"evil.example:" + port, 421},  // a name rebound to 127.0.0.1
      {"127.0.0.1", 421},          {"127.0.0.1:1" + port, 421},
      {"localhost.:" + port, 421}, {"", 421},
  };
  for (const auto& c : cases) {
    // An empty case sends "Host:" with no value instead of leaving the header out, which get would
    // then fill with ours.
    std::string extra = c.host.empty() ? "Host:\r\n" : "Host: " + c.host + "\r\n";
    EXPECT_EQ(statusOf(get("/", extra)), c.status) << c.host;
  }
  // The bridge as well, secret or not.
  Socket fd = dial(server->Port());
  std::string req =
      "GET /bridge?secret=" + server->Secret() + " HTTP/1.1\r\nHost: evil.example:" + port +
      "\r\nOrigin: http://evil.example:" + port +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  sendAll(fd, req);
  EXPECT_EQ(statusOf(readHead(fd)), 421);
  hangUp(fd);
}

TEST_F(BrowserServerTest, OtherOriginsAreRefused) {
  std::string s = "/?secret=" + server->Secret();
  EXPECT_EQ(statusOf(get(s, "Origin: http://evil.example\r\n")), 403);
  EXPECT_EQ(statusOf(get(s, "Origin: http://localhost:" + std::to_string(server->Port()) + "\r\n")),
            200);
  EXPECT_EQ(statusOf(get(s, "Origin: http://127.0.0.1:1\r\n")), 403);
  EXPECT_EQ(statusOf(get(s, "Origin: " + server->Origin() + "\r\n")), 200);

  std::string head;
  Socket fd = upgrade("/bridge?secret=" + server->Secret(), "http://evil.example", &head);
  EXPECT_EQ(statusOf(head), 403);
  hangUp(fd);
  // A WebSocket upgrade without an origin is not from our page either.
  fd = upgrade("/bridge?secret=" + server->Secret(), "", &head);
  EXPECT_EQ(statusOf(head), 400);
  hangUp(fd);
  fd = upgrade("/bridge?secret=bad", server->Origin(), &head);
  EXPECT_EQ(statusOf(head), 403);
  hangUp(fd);
}

TEST_F(BrowserServerTest, TheBridgeNeedsTheSecretInItsURL) {
  std::string head;
  // The five targets cover no query, an empty value, the secret under another name, one character
  // too many and one too few. All give 403, so only an exact match opens the bridge.
  for (std::string target :
       {std::string("/bridge"), std::string("/bridge?secret="), "/bridge?x=" + server->Secret(),
        "/bridge?secret=" + server->Secret() + "0",
        "/bridge?secret=" + server->Secret().substr(1)}) {
    Socket fd = upgrade(target, server->Origin(), &head);
    EXPECT_EQ(statusOf(head), 403) << target;
    hangUp(fd);
  }
  // The old cookie no longer opens anything.
  Socket fd = dial(server->Port());
  std::string req =
      "GET /bridge HTTP/1.1\r\n" + host() + "Origin: " + server->Origin() +
      "\r\nCookie: ostrel_secret=" + server->Secret() +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  sendAll(fd, req);
  EXPECT_EQ(statusOf(readHead(fd)), 403);
  hangUp(fd);
}

// True when the server ends the connection within `ms`, while we send `trickle` one byte at
// a time every 400 ms (a slow-loris client) or nothing.
bool closedWithin(Socket fd, int ms, std::string_view trickle) {
  // Each pass sends at most one trickle byte, then waits up to 400 ms for data. A failed send, or
  // a Recv of 0 or less, means the server hung up. Other data, such as a 408 reply, is read and
  // ignored until the close comes. At about 400 ms a pass, 15 s sends roughly 37 of the 200 bytes,
  // so only the server's deadline can end that connection.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  size_t sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (sent < trickle.size()) {
      if (!platform::SendAll(fd, trickle.substr(sent, 1))) return true;
      ++sent;
    }
    if (platform::WaitReadable(fd, 400)) {
      char buf[512];
      long n = platform::Recv(fd, buf, sizeof(buf));
      if (n <= 0) return true;
      // A 408 answer is followed by the close.
    }
  }
  return false;
}

TEST_F(BrowserServerTest, IdleAndTricklingClientsDoNotLockThePageOut) {
  // Another local user holds many idle connections and one that sends a byte now and then.
  std::vector<int> idle;
  // Seventy connections that never send a byte.
  for (int i = 0; i < 70; ++i) {
    Socket fd = dial(server->Port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  Socket loris = dial(server->Port());
  ASSERT_NE(loris, platform::kNoSocket);
  // The pause lets the server accept those connections before the page connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // The page still loads and its bridge still answers.
  EXPECT_EQ(statusOf(get("/")), 200);
  std::string head;
  Socket ws = upgrade("/bridge?secret=" + server->Secret(), server->Origin(), &head);
  // 101 means the upgrade went through while the idle and trickling connections are still open.
  ASSERT_EQ(statusOf(head), 101) << head;
  std::string frame = maskedFrame(1, R"({"id":1,"method":"Echo","args":["still here"]})");
  sendAll(ws, frame);
  EXPECT_EQ(json::parse(readFrame(ws).second)["result"], "still here");

  // A head that trickles in is cut off at its deadline instead of living for minutes, and so is
  // a connection that never says anything.
  std::string slow = "GET / HTTP/1.1\r\n" + host() + "X-Slow: " + std::string(200, 'a');
  // The trickled head has no ending blank line, so the request never completes on its own.
  EXPECT_TRUE(closedWithin(loris, 15000, slow));
  EXPECT_TRUE(closedWithin(idle.back(), 15000, ""));

  // More clients without the secret push older ones out, never the authorised bridge.
  for (int i = 0; i < 70; ++i) {
    Socket fd = dial(server->Port());
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  frame = maskedFrame(1, R"({"id":2,"method":"Echo","args":["and here"]})");
  sendAll(ws, frame);
  // The bridge opened earlier must still answer after the flood.
  EXPECT_EQ(json::parse(readFrame(ws).second)["result"], "and here");

  for (Socket fd : idle) hangUp(fd);
  hangUp(loris);
  hangUp(ws);
}

// A gate made only of port and secret; the parser and judge settle kind and status without any
// socket.
TEST(RequestGate, DecidesFromTheHeadAlone) {
  const shell::RequestGate gate{4321, "s3cret-s3cret-s3cret-s3cret-s3cr"};
  const std::string ws =
      "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: k\r\n";
  const std::string ours = "Host: 127.0.0.1:4321\r\nOrigin: http://127.0.0.1:4321\r\n";
  struct Case {
    const char* what;
    std::string head;
    shell::RequestVerdict::Kind kind;
    int status;
  } cases[] = {
      {"page file", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:4321\r\n",
       shell::RequestVerdict::Asset, 200},
      {"bridge with secret", "GET /bridge?secret=" + gate.secret + " HTTP/1.1\r\n" + ours + ws,
       shell::RequestVerdict::Bridge, 101},
      {"bridge, secret among others",
       "GET /bridge?a=1&secret=" + gate.secret + "&b=2 HTTP/1.1\r\n" + ours + ws,
       shell::RequestVerdict::Bridge, 101},
      {"bridge without secret", "GET /bridge HTTP/1.1\r\n" + ours + ws,
       shell::RequestVerdict::Refuse, 403},
      {"bridge without origin",
       "GET /bridge?secret=" + gate.secret + " HTTP/1.1\r\nHost: 127.0.0.1:4321\r\n" + ws,
       shell::RequestVerdict::Refuse, 400},
      {"bridge without upgrade", "GET /bridge?secret=" + gate.secret + " HTTP/1.1\r\n" + ours,
       shell::RequestVerdict::Refuse, 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4321\r\nHost: evil.example\r\n",
       shell::RequestVerdict::Refuse, 421},
      {"other origin", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4321\r\nOrigin: http://evil.example\r\n",
       shell::RequestVerdict::Refuse, 403},
      {"post", "POST / HTTP/1.1\r\nHost: 127.0.0.1:4321\r\n", shell::RequestVerdict::Refuse, 405},
      {"body", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4321\r\nContent-Length: 5\r\n",
       shell::RequestVerdict::Refuse, 413},
      {"chunked", "GET / HTTP/1.1\r\nHost: 127.0.0.1:4321\r\nTransfer-Encoding: chunked\r\n",
       shell::RequestVerdict::Refuse, 501},
  };
  for (const auto& c : cases) {
    auto req = shell::ParseRequestHead(c.head);
    ASSERT_TRUE(req) << c.what;
    auto v = shell::JudgeRequest(*req, gate);
    EXPECT_EQ(v.kind, c.kind) << c.what;
    EXPECT_EQ(v.status, c.status) << c.what;
  }
  // An empty secret never matches an empty parameter.
  auto req = shell::ParseRequestHead("GET /bridge?secret= HTTP/1.1\r\n" + ours + ws);
  EXPECT_EQ(shell::JudgeRequest(*req, shell::RequestGate{4321, ""}).status, 403);
  // The parser rejects each of these: an empty head, a request line without target or version,
  // HTTP/2, a target not starting with '/', a header without a colon, and a header with an empty
  // name.
  for (const char* bad : {"", "GET\r\n", "GET / HTTP/2\r\n", "GET x HTTP/1.1\r\n",
                          "GET / HTTP/1.1\r\nno colon\r\n", "GET / HTTP/1.1\r\n: v\r\n"}) {
    EXPECT_FALSE(shell::ParseRequestHead(bad)) << bad;
  }
}

TEST_F(BrowserServerTest, CallsAndEventsCrossTheWebSocket) {
  std::string head;
  Socket fd = upgrade("/bridge?secret=" + server->Secret(), server->Origin(), &head);
  ASSERT_EQ(statusOf(head), 101) << head;
  // The accept value equals the one checked in WebSocketAccept, because upgrade always sends the
  // same key.
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);

  // Non-ASCII text in UTF-8 must come back intact; replies are compared as parsed JSON, so key
  // order and escaping don't matter.
  std::string call = R"({"id":3,"method":"Echo","args":[{"key":"значение"}]})";
  std::string frame = maskedFrame(1, call);
  sendAll(fd, frame);
  auto [op, payload] = readFrame(fd);
  EXPECT_EQ(op, 1);
  EXPECT_EQ(json::parse(payload), json::parse(R"({"id":3,"result":{"key":"значение"}})"));

  // A message larger than 125 bytes uses the 16-bit length.
  std::string big = R"({"id":4,"method":"Echo","args":[")" + std::string(1000, 'x') + R"("]})";
  frame = maskedFrame(1, big);
  sendAll(fd, frame);
  auto [op2, payload2] = readFrame(fd);
  EXPECT_EQ(json::parse(payload2)["result"], std::string(1000, 'x'));

  // Broadcast sends an event frame to the open bridge; empty arguments arrive as an empty array.
  server->Broadcast(shell::Bridge::EventMessage("awg_blocked", {}));
  auto [op3, payload3] = readFrame(fd);
  EXPECT_EQ(json::parse(payload3), json::parse(R"({"event":"awg_blocked","args":[]})"));

  // Ping is answered with pong.
  frame = maskedFrame(9, "hi");
  sendAll(fd, frame);
  auto [op4, payload4] = readFrame(fd);
  EXPECT_EQ(op4, 10);
  EXPECT_EQ(payload4, "hi");
  hangUp(fd);
}

TEST_F(BrowserServerTest, UnmaskedClientFramesCloseTheConnection) {
  std::string head;
  Socket fd = upgrade("/bridge?secret=" + server->Secret(), server->Origin(), &head);
  ASSERT_EQ(statusOf(head), 101);
  // The last argument false sends the frame without the mask bit or key.
  std::string frame = maskedFrame(1, R"({"id":1,"method":"Echo","args":[1]})", false);
  sendAll(fd, frame);
  auto [op, payload] = readFrame(fd);
  // Opcode 8 is a close frame. Its first two payload bytes hold a big-endian code: 1002 is bytes
  // 0x03 and 0xEA.
  EXPECT_EQ(op, 8);
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]),
            1002);
  hangUp(fd);
}

// ---- hand-over to the next copy ----

class HandOverTest : public ::testing::Test {
 protected:
  // Each run gets a fresh temporary directory named after the steady clock count. The app
  // subdirectory is created only by writeFile, so tests that never call it start with no file.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("handover-test-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    options.handOverFile = (dir / "app" / "ui-handover.json").string();
    options.bridge = &bridge;
  }
  // Removes the directory together with any hand-over file left in it.
  void TearDown() override { std::filesystem::remove_all(dir); }

  void writeFile(const std::string& text) {
    std::filesystem::create_directories(dir / "app");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a server reads it.
    std::ofstream(options.handOverFile, std::ios::binary) << text;
  }
  // Wall-clock seconds since the epoch, the unit the written field uses.
  static long long now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::filesystem::path dir;
  shell::Bridge bridge;
  shell::Options options;
};

// The old copy ends with a page connected; the next one serves the same address and secret, so
// that page's bridge is let in again, and the file is gone.
TEST_F(HandOverTest, TheNextCopyServesTheSameAddressAndSecret) {
  uint16_t port;
  std::string secret;
  {
    shell::BrowserServer old(options);
    ASSERT_TRUE(old.Listen());
    EXPECT_FALSE(old.TookOver());
    std::thread loop([&] { old.Serve(); });
    // A page connection is open while the hand-over is written and the server shuts down.
    Socket page = dial(old.Port());
    ASSERT_NE(page, platform::kNoSocket);
    // The hand-over is written before the loop quits; port and secret are kept so the next start
    // can be compared with them.
    ASSERT_TRUE(old.WriteHandOver());
    port = old.Port();
    secret = old.Secret();
    old.RequestQuit();
    loop.join();
    old.Close();
    hangUp(page);
  }
  shell::BrowserServer next(options);
  ASSERT_TRUE(next.Listen());
  // The next start reuses the old port and secret and removes the file once read.
  EXPECT_TRUE(next.TookOver());
  EXPECT_EQ(next.Port(), port);
  EXPECT_EQ(next.Secret(), secret);
  EXPECT_FALSE(std::filesystem::exists(options.handOverFile));

  std::thread loop([&] { next.Serve(); });
  Socket fd = dial(port);
  sendAll(fd,
          "GET /bridge?secret=" + secret + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // The old page's secret opens the bridge of the new server.
  EXPECT_EQ(statusOf(readHead(fd)), 101);
  hangUp(fd);
  next.RequestQuit();
  loop.join();
  next.Close();

  // A start after that has nothing to take over.
  shell::BrowserServer later(options);
  ASSERT_TRUE(later.Listen());
  EXPECT_FALSE(later.TookOver());
  EXPECT_NE(later.Secret(), secret);
}

// Whatever the file holds that is not a fresh hand-over, the start goes on with a new address
// and secret, and the file goes.
TEST_F(HandOverTest, AnythingButAFreshHandOverGivesANewAddress) {
  // A 48-character secret of 'a' passes as hex, so each case below breaks exactly one field.
  const std::string secret(48, 'a');
  auto entry = [&](long long port, const std::string& sec, long long written) {
    return json{{"port", port}, {"secret", sec}, {"written", written}}.dump();
  };
  uint16_t freePort;
  {
    // Binds a free loopback port and closes it at once, so cases whose only fault lies elsewhere
    // name a port that is not being listened on.
    auto probe = platform::ListenLoopback(4, &freePort);
    ASSERT_TRUE(probe);
    platform::CloseSocket(*probe);
  }
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"stale", entry(freePort, secret, now() - 3600)},
      {"from the future", entry(freePort, secret, now() + 3600)},
      {"not JSON", "port=1 secret=" + secret},
      {"empty", ""},
      {"short secret", entry(freePort, "abc", now())},
      {"secret not hex", entry(freePort, std::string(48, 'z'), now())},
      {"port out of range", entry(70000, secret, now())},
      {"port zero", entry(0, secret, now())},
      {"no time", json{{"port", freePort}, {"secret", secret}}.dump()},
      {"time as text", json{{"port", freePort}, {"secret", secret}, {"written", "now"}}.dump()},
  };
  // For every case: a normal start with no take-over, a secret other than the one in the file, and
  // the file removed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.text);
    shell::BrowserServer server(options);
    ASSERT_TRUE(server.Listen());
    EXPECT_FALSE(server.TookOver());
    EXPECT_NE(server.Secret(), secret);
    EXPECT_FALSE(std::filesystem::exists(options.handOverFile));
  }
}

// A port that another program listens on by now is never shared: the start takes a new one.
TEST_F(HandOverTest, APortInUseIsNotTaken) {
  uint16_t busyPort;
  // The port stays bound by this socket while the server starts, so the hand-over names a port in
  // use.
  auto busy = platform::ListenLoopback(4, &busyPort);
  ASSERT_TRUE(busy);
  writeFile(json{{"port", busyPort}, {"secret", std::string(48, 'b')}, {"written", now()}}.dump());
  shell::BrowserServer server(options);
  ASSERT_TRUE(server.Listen());
  EXPECT_FALSE(server.TookOver());
  EXPECT_NE(server.Port(), busyPort);
  EXPECT_NE(server.Secret(), std::string(48, 'b'));
  platform::CloseSocket(*busy);
}

TEST_F(HandOverTest, WithoutAPlaceNothingIsKept) {
  // An empty path leaves nowhere to write: Listen still works, but WriteHandOver returns false.
  options.handOverFile.clear();
  shell::BrowserServer server(options);
  ASSERT_TRUE(server.Listen());
  EXPECT_FALSE(server.WriteHandOver());
}

}  // namespace

// The browser shell's server on a real loopback socket: the secret and the origin guard every
// request and the WebSocket upgrade, and calls and events cross the WebSocket.

#include "shell/browser_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace {

using nlohmann::json;

int dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string readSome(int fd, size_t atLeast, int timeoutMs = 3000) {
  std::string out;
  while (out.size() < atLeast) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, timeoutMs) <= 0) break;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string readHead(int fd) {
  std::string out;
  while (out.find("\r\n\r\n") == std::string::npos) {
    std::string more = readSome(fd, 1);
    if (more.empty()) break;
    out += more;
  }
  return out;
}

int statusOf(const std::string& resp) {
  return resp.size() > 12 ? std::atoi(resp.c_str() + 9) : 0;
}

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
std::pair<int, std::string> readFrame(int fd) {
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
  if (h.size() < off + len) h += readSome(fd, off + len - h.size());
  return {opcode, h.substr(off, len)};
}

class BrowserServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge.Register("Echo", 1, [](const std::vector<std::string>& args) {
      return common::Result<std::string>(args[0]);
    });
    static const shell::AssetFile files[] = {{"index.html", "<!doctype html><p>page</p>"},
                                             {"assets/app.js", "console.log(1)"}};
    options.assets = shell::Assets(files);
    options.bridge = &bridge;
    server = std::make_unique<shell::BrowserServer>(options);
    ASSERT_TRUE(server->Listen());
    loop = std::thread([this] { server->Serve(); });
  }
  void TearDown() override {
    server->RequestQuit();
    loop.join();
    server->Close();
  }

  std::string get(const std::string& target, const std::string& extra = "") {
    int fd = dial(server->Port());
    std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
    send(fd, req.data(), req.size(), 0);
    std::string resp = readSome(fd, SIZE_MAX);
    close(fd);
    return resp;
  }

  int upgrade(const std::string& target, const std::string& origin, std::string* head) {
    int fd = dial(server->Port());
    std::string req =
        "GET " + target +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n";
    send(fd, req.data(), req.size(), 0);
    *head = readHead(fd);
    return fd;
  }

  shell::Bridge bridge;
  shell::Options options;
  std::unique_ptr<shell::BrowserServer> server;
  std::thread loop;
};

TEST(WebSocketHandshake, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(shell::WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(BrowserServerTest, ListensOnLoopbackOnly) {
  EXPECT_NE(server->Port(), 0);
  EXPECT_EQ(server->URL(),
            "http://127.0.0.1:" + std::to_string(server->Port()) + "/?secret=" + server->Secret());
  EXPECT_GE(server->Secret().size(), 32u);
}

TEST_F(BrowserServerTest, PageNeedsTheSecretAndSetsTheCookie) {
  std::string ok = get("/?secret=" + server->Secret());
  EXPECT_EQ(statusOf(ok), 200);
  EXPECT_NE(ok.find("Set-Cookie: ostrel_secret=" + server->Secret()), std::string::npos);
  EXPECT_NE(ok.find("<p>page</p>"), std::string::npos);

  EXPECT_EQ(statusOf(get("/")), 403);
  EXPECT_EQ(statusOf(get("/?secret=wrong")), 403);
  EXPECT_EQ(statusOf(get("/?secret=" + server->Secret().substr(1))), 403);
  // Assets come with the cookie the page load set.
  std::string js =
      get("/assets/app.js", "Cookie: other=1; ostrel_secret=" + server->Secret() + "\r\n");
  EXPECT_EQ(statusOf(js), 200);
  EXPECT_NE(js.find("Content-Type: text/javascript"), std::string::npos);
  EXPECT_EQ(statusOf(get("/assets/app.js", "Cookie: ostrel_secret=nope\r\n")), 403);
  EXPECT_EQ(statusOf(get("/missing.js?secret=" + server->Secret())), 404);
  EXPECT_EQ(statusOf(get("/../index.html?secret=" + server->Secret())), 404);
}

TEST_F(BrowserServerTest, OtherOriginsAreRefused) {
  std::string s = "/?secret=" + server->Secret();
  EXPECT_EQ(statusOf(get(s, "Origin: http://evil.example\r\n")), 403);
  EXPECT_EQ(statusOf(get(s, "Origin: http://localhost:" + std::to_string(server->Port()) + "\r\n")),
            403);
  EXPECT_EQ(statusOf(get(s, "Origin: " + server->Origin() + "\r\n")), 200);

  std::string head;
  int fd = upgrade("/bridge?secret=" + server->Secret(), "http://evil.example", &head);
  EXPECT_EQ(statusOf(head), 403);
  close(fd);
  // A WebSocket upgrade without an origin is not from our page either.
  fd = upgrade("/bridge?secret=" + server->Secret(), "", &head);
  EXPECT_EQ(statusOf(head), 400);
  close(fd);
  fd = upgrade("/bridge?secret=bad", server->Origin(), &head);
  EXPECT_EQ(statusOf(head), 403);
  close(fd);
}

TEST_F(BrowserServerTest, CallsAndEventsCrossTheWebSocket) {
  std::string head;
  int fd = upgrade("/bridge?secret=" + server->Secret(), server->Origin(), &head);
  ASSERT_EQ(statusOf(head), 101) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);

  std::string call = R"({"id":3,"method":"Echo","args":[{"key":"значение"}]})";
  std::string frame = maskedFrame(1, call);
  send(fd, frame.data(), frame.size(), 0);
  auto [op, payload] = readFrame(fd);
  EXPECT_EQ(op, 1);
  EXPECT_EQ(json::parse(payload), json::parse(R"({"id":3,"result":{"key":"значение"}})"));

  // A message larger than 125 bytes uses the 16-bit length.
  std::string big = R"({"id":4,"method":"Echo","args":[")" + std::string(1000, 'x') + R"("]})";
  frame = maskedFrame(1, big);
  send(fd, frame.data(), frame.size(), 0);
  auto [op2, payload2] = readFrame(fd);
  EXPECT_EQ(json::parse(payload2)["result"], std::string(1000, 'x'));

  server->Broadcast(shell::Bridge::EventMessage("awg_blocked", {}));
  auto [op3, payload3] = readFrame(fd);
  EXPECT_EQ(json::parse(payload3), json::parse(R"({"event":"awg_blocked","args":[]})"));

  // Ping is answered with pong.
  frame = maskedFrame(9, "hi");
  send(fd, frame.data(), frame.size(), 0);
  auto [op4, payload4] = readFrame(fd);
  EXPECT_EQ(op4, 10);
  EXPECT_EQ(payload4, "hi");
  close(fd);
}

TEST_F(BrowserServerTest, UnmaskedClientFramesCloseTheConnection) {
  std::string head;
  int fd = upgrade("/bridge?secret=" + server->Secret(), server->Origin(), &head);
  ASSERT_EQ(statusOf(head), 101);
  std::string frame = maskedFrame(1, R"({"id":1,"method":"Echo","args":[1]})", false);
  send(fd, frame.data(), frame.size(), 0);
  auto [op, payload] = readFrame(fd);
  EXPECT_EQ(op, 8);
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]),
            1002);
  close(fd);
}

}  // namespace

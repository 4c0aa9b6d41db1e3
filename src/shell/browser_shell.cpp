// The browser shell: the page and the bridge served on 127.0.0.1 for a local browser.
// Plain HTTP/1.1 for the page files and a WebSocket for the bridge, on a small server of our
// own. The page files act on nothing and are served to any local client that names our address;
// the bridge, through which everything acts, needs the per-run secret in its upgrade URL. The
// secret is never put in a cookie: cookies are scoped by host, not port, so every other server
// on 127.0.0.1 would receive it.
//
// Other local users can open connections too. Each request head must arrive whole within a short
// deadline, connections that have not shown the secret are few and the oldest of them gives way
// to a new one, so idle or trickling connections cannot keep the page out.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/format.h"
#include "platform/desktop_shell.h"
#include "platform/socket_io.h"
#include "shell/browser_request.h"
#include "shell/browser_server.h"
#include "shell/shell.h"

namespace shell {

namespace {

constexpr size_t kMaxHeaderBytes = 16 * 1024;
constexpr size_t kMaxMessageBytes = 8 * 1024 * 1024;
// For the frames of an authorised bridge connection, once one has begun.
constexpr int kIdleTimeoutMs = 60 * 1000;
// The whole head of each request, counted from when we start waiting for it: a browser sends it
// at once, so this also ends idle keep-alive connections of page-file requests.
constexpr int kHeaderDeadlineMs = 5 * 1000;
// Connections that have not shown the secret (page files, requests not yet read).
constexpr size_t kMaxUnauthorised = 48;
constexpr char kWebSocketGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Reads exactly n bytes, waiting at most timeoutMs for each chunk. False on close or error.
bool readExact(platform::Socket fd, std::string& buf, size_t n, int timeoutMs) {
  while (buf.size() < n) {
    if (!platform::WaitReadable(fd, timeoutMs)) return false;
    char tmp[16384];
    long got = platform::Recv(fd, tmp, std::min(sizeof(tmp), n - buf.size()));
    if (got <= 0) return false;
    buf.append(tmp, static_cast<size_t>(got));
  }
  return true;
}

std::string randomSecret() {
  unsigned char raw[24];
  // No randomness: refusing to serve with a guessable secret.
  if (RAND_bytes(raw, sizeof(raw)) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// A hand-over is for the copy started right after the old one ended; an older file is left from
// something else and is not used.
constexpr int64_t kHandOverFreshSeconds = 60;
// The old copy's ending can race our start by a moment.
constexpr int kHandOverBindTries = 20;
constexpr auto kHandOverBindPause = std::chrono::milliseconds(100);

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// As randomSecret makes them.
bool isSecret(const std::string& s) {
  return s.size() == 48 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct HandOver {
  uint16_t port = 0;
  std::string secret;
};

// The address a previous copy kept, when it is fresh and well-formed. The file is used once:
// it goes whatever it held.
std::optional<HandOver> takeHandOver(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = common::ReadFile(path);
  if (!text) return std::nullopt;
  (void)common::RemoveFile(path);
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto port = j.find("port");
  auto secret = j.find("secret");
  auto written = j.find("written");
  if (port == j.end() || !port->is_number_integer() || secret == j.end() || !secret->is_string() ||
      written == j.end() || !written->is_number_integer())
    return std::nullopt;
  int64_t p = port->get<int64_t>(), age = unixSeconds() - written->get<int64_t>();
  if (p < 1 || p > 65535 || age < -5 || age > kHandOverFreshSeconds) return std::nullopt;
  HandOver h{static_cast<uint16_t>(p), secret->get<std::string>()};
  if (!isSecret(h.secret)) return std::nullopt;
  return h;
}

}  // namespace

std::string WebSocketAccept(std::string_view key) {
  std::string in = std::string(key) + kWebSocketGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string WebSocketFrame(int opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(126));
    f.push_back(static_cast<char>((n >> 8) & 0xff));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  f.append(payload);
  return f;
}

// ---- server ----

struct BrowserServer::Conn {
  enum State { Unauthorised, Bridge, Evicted };
  platform::Socket fd = platform::kNoSocket;
  std::thread thread;
  std::atomic<bool> finished{false};
  std::atomic<bool> webSocket{false};
  // Unauthorised until the bridge upgrade showed the secret; eviction and the upgrade race for
  // it, so a connection is never both.
  std::atomic<int> state{Unauthorised};
  std::mutex writeMu;
  bool broken = false;  // guarded by writeMu

  // The descriptor lives as long as the last holder, so a late answer never writes to a number
  // that was reused for another file.
  ~Conn() { platform::CloseSocket(fd); }
  void markDone() {
    std::lock_guard lock(writeMu);
    broken = true;
  }

  bool sendText(std::string_view text) {
    std::lock_guard lock(writeMu);
    if (broken) return false;
    if (!platform::SendAll(fd, WebSocketFrame(1, text))) broken = true;
    return !broken;
  }
  bool sendRaw(std::string_view data) {
    std::lock_guard lock(writeMu);
    if (broken) return false;
    if (!platform::SendAll(fd, data)) broken = true;
    return !broken;
  }
};

BrowserServer::BrowserServer(const Options& options) : options_(options), secret_(randomSecret()) {}

BrowserServer::~BrowserServer() {
  Close();
}

common::Status BrowserServer::Listen() {
  auto waker = platform::NewWaker();
  if (!waker) return common::Fail(waker.error());
  waker_ = std::move(*waker);
  if (auto kept = takeHandOver(options_.handOverFile)) {
    for (int i = 0; i < kHandOverBindTries; ++i) {
      if (auto fd = platform::ListenLoopback(64, &port_, kept->port)) {
        listenFd_ = *fd;
        secret_ = kept->secret;
        tookOver_ = true;
        return common::Ok();
      }
      std::this_thread::sleep_for(kHandOverBindPause);
    }
  }
  // Nothing handed over, or the port is someone else's now: a new address and a new secret.
  auto fd = platform::ListenLoopback(64, &port_);
  if (!fd) return common::Fail(fd.error());
  listenFd_ = *fd;
  return common::Ok();
}

common::Status BrowserServer::WriteHandOver() const {
  const std::string& path = options_.handOverFile;
  if (path.empty()) return common::Fail("browser shell: no hand-over file");
  if (listenFd_ == platform::kNoSocket) return common::Fail("browser shell: not listening");
  if (auto st = common::MkdirPrivate(common::DirName(path)); !st) return common::Fail(st.error());
  nlohmann::json j = {{"port", port_}, {"secret", secret_}, {"written", unixSeconds()}};
  return common::WriteFileAtomic(path, j.dump(), 0600);
}

std::string BrowserServer::Origin() const {
  return common::Sprintf("http://127.0.0.1:%d", port_);
}

std::string BrowserServer::URL() const {
  return Origin() + "/?secret=" + secret_;
}

void BrowserServer::Serve() {
  while (!quit_.load()) {
    platform::PollItem fds[2] = {{listenFd_}, {waker_->ReadEnd()}};
    int r = platform::Poll(fds, 1000);
    if (r < 0) break;
    reap();
    if (r == 0) continue;
    if (fds[1].readable || fds[1].closed) {
      waker_->Drain();
      if (quit_.load()) break;
      // A wake from a signal means quit.
      quit_ = true;
      break;
    }
    if (!fds[0].readable) continue;
    platform::Socket c = platform::Accept(listenFd_);
    if (c == platform::kNoSocket) continue;
    std::lock_guard lock(connsMu_);
    // Room for the page: the oldest connection that has not shown the secret gives way.
    size_t unauthorised = 0;
    for (auto& conn : conns_) {
      if (conn->state.load() == Conn::Unauthorised && !conn->finished.load()) ++unauthorised;
    }
    for (auto& conn : conns_) {
      if (unauthorised < kMaxUnauthorised) break;
      int expected = Conn::Unauthorised;
      if (!conn->finished.load() && conn->state.compare_exchange_strong(expected, Conn::Evicted)) {
        platform::ShutdownBoth(conn->fd);
        --unauthorised;
      }
    }
    platform::SetNoDelay(c);
    auto conn = std::make_shared<Conn>();
    conn->fd = c;
    conns_.push_back(conn);
    conn->thread = std::thread([this, conn] {
      serveConnection(conn);
      conn->markDone();
      platform::ShutdownBoth(conn->fd);
      conn->finished = true;
    });
  }
}

void BrowserServer::RequestQuit() {
  quit_ = true;
  if (waker_) waker_->Wake();
}

void BrowserServer::Close() {
  if (listenFd_ != platform::kNoSocket) {
    platform::CloseSocket(listenFd_);
    listenFd_ = platform::kNoSocket;
  }
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(connsMu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) platform::ShutdownBoth(c->fd);
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void BrowserServer::reap() {
  std::list<std::shared_ptr<Conn>> done;
  {
    std::lock_guard lock(connsMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->finished.load()) {
        done.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
  }
}

size_t BrowserServer::Broadcast(const std::string& message) {
  std::vector<std::shared_ptr<Conn>> targets;
  {
    std::lock_guard lock(connsMu_);
    for (auto& c : conns_) {
      if (c->webSocket.load() && !c->finished.load()) targets.push_back(c);
    }
  }
  for (auto& c : targets) c->sendText(message);
  return targets.size();
}

namespace {

std::string statusResponse(int code, std::string_view reason) {
  std::string body = common::Sprintf("%d %s\n", code, reason);
  return common::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n%s",
      code, reason, body.size(), body);
}

}  // namespace

void BrowserServer::serveConnection(const std::shared_ptr<Conn>& conn) {
  const RequestGate gate{port_, secret_};
  std::string buf;
  for (;;) {
    // Read one request head, whole, before its deadline.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeaderDeadlineMs);
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeaderBytes) {
        conn->sendRaw(statusResponse(431, "Request Header Fields Too Large"));
        return;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        if (!buf.empty()) conn->sendRaw(statusResponse(408, "Request Timeout"));
        return;
      }
      // Not yet readable: the deadline check above answers.
      if (!platform::WaitReadable(conn->fd, static_cast<int>(left))) continue;
      char tmp[4096];
      long n = platform::Recv(conn->fd, tmp, sizeof(tmp));
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, headEnd + 2);
    buf.erase(0, headEnd + 4);
    auto req = ParseRequestHead(head);
    if (!req) {
      conn->sendRaw(statusResponse(400, "Bad Request"));
      return;
    }
    RequestVerdict verdict = JudgeRequest(*req, gate);
    if (verdict.kind == RequestVerdict::Refuse) {
      conn->sendRaw(statusResponse(verdict.status, verdict.reason));
      return;
    }
    if (verdict.kind == RequestVerdict::Bridge) {
      int expected = Conn::Unauthorised;
      if (!conn->state.compare_exchange_strong(expected, Conn::Bridge)) return;  // evicted
      std::string resp =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          WebSocketAccept(req->header("sec-websocket-key")) + "\r\n\r\n";
      if (!conn->sendRaw(resp)) return;
      conn->webSocket = true;
      serveWebSocket(conn, std::move(buf));
      return;
    }
    auto path = AssetPathFromURLPath(req->path);
    const AssetFile* file = path ? options_.assets.Find(*path) : nullptr;
    if (!file) {
      conn->sendRaw(statusResponse(404, "Not Found"));
      return;
    }
    bool closeAfter = HeaderHasToken(req->header("connection"), "close");
    std::string resp = common::Sprintf(
        "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n",
        MimeType(*path), file->data.size());
    resp += closeAfter ? "Connection: close\r\n\r\n" : "\r\n";
    if (req->method == "GET") resp.append(file->data);
    if (!conn->sendRaw(resp) || closeAfter) return;
  }
}

void BrowserServer::serveWebSocket(const std::shared_ptr<Conn>& conn, std::string buf) {
  std::string message;
  int messageOpcode = 0;
  auto closeWith = [&](uint16_t code) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    conn->sendRaw(WebSocketFrame(8, payload));
  };
  for (;;) {
    if (!readExact(conn->fd, buf, 2, -1)) return;
    unsigned char b0 = static_cast<unsigned char>(buf[0]);
    unsigned char b1 = static_cast<unsigned char>(buf[1]);
    bool fin = b0 & 0x80;
    int opcode = b0 & 0x0f;
    bool masked = b1 & 0x80;
    uint64_t len = b1 & 0x7f;
    size_t headerLen = 2;
    if (b0 & 0x70) return closeWith(1002);  // no extensions were agreed
    if (!masked) return closeWith(1002);    // clients must mask
    if (len == 126) {
      headerLen = 4;
      if (!readExact(conn->fd, buf, headerLen, kIdleTimeoutMs)) return;
      len = (static_cast<uint64_t>(static_cast<unsigned char>(buf[2])) << 8) |
            static_cast<unsigned char>(buf[3]);
    } else if (len == 127) {
      headerLen = 10;
      if (!readExact(conn->fd, buf, headerLen, kIdleTimeoutMs)) return;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
    }
    if (len > kMaxMessageBytes || message.size() + len > kMaxMessageBytes) {
      return closeWith(1009);
    }
    size_t total = headerLen + 4 + static_cast<size_t>(len);
    if (!readExact(conn->fd, buf, total, kIdleTimeoutMs)) return;
    const unsigned char* mask = reinterpret_cast<const unsigned char*>(buf.data() + headerLen);
    std::string payload = buf.substr(headerLen + 4, static_cast<size_t>(len));
    for (size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    buf.erase(0, total);

    if (opcode >= 8) {  // control frames
      if (!fin || payload.size() > 125) return closeWith(1002);
      if (opcode == 8) return closeWith(1000);
      if (opcode == 9) conn->sendRaw(WebSocketFrame(10, payload));
      continue;
    }
    if (opcode == 0) {
      if (messageOpcode == 0) return closeWith(1002);
    } else {
      if (messageOpcode != 0) return closeWith(1002);
      if (opcode != 1 && opcode != 2) return closeWith(1002);
      messageOpcode = opcode;
    }
    message += payload;
    if (!fin) continue;
    int kind = messageOpcode;
    messageOpcode = 0;
    if (kind != 1) return closeWith(1003);  // the bridge speaks text only
    std::weak_ptr<Conn> weak = conn;
    options_.bridge->Handle(std::move(message), context_, [weak](std::string answer) {
      if (auto c = weak.lock()) c->sendText(answer);
    });
    message.clear();
  }
}

// ---- the shell context of the browser shell ----

namespace {

// A second "show" this soon after opening the page finds it still loading, not missing.
constexpr auto kReopenPause = std::chrono::seconds(5);

class BrowserContext : public Context {
 public:
  BrowserContext(BrowserServer* server, bool openInBrowser)
      : server_(server), openInBrowser_(openInBrowser) {}
  void EmitEvent(const std::string& name, const std::vector<std::string>& jsonArgs) override {
    server_->Broadcast(Bridge::EventMessage(name, jsonArgs));
  }
  // The browser owns its window: these have nothing to act on.
  void WindowMinimise() override {}
  void WindowUnminimise() override {}
  void WindowHide() override {}
  // When this shell stands in for the window, showing it means opening the page again once
  // its tab was closed. A tab that is open cannot be raised from outside the browser.
  void WindowShow() override {
    if (!openInBrowser_ || server_->BridgeConnections() > 0) return;
    {
      std::lock_guard lock(openMu_);
      auto now = std::chrono::steady_clock::now();
      if (opened_ && now - lastOpen_ < kReopenPause) return;
      opened_ = true;
      lastOpen_ = now;
    }
    OpenPage();
  }
  void WindowSetAlwaysOnTop(bool) override {}
  void WindowStartDrag() override {}
  // The clipboard that matters is the one of the browser showing the page: the text goes to
  // the page, which puts it there. Where the system keeps clipboard text by itself (Windows)
  // it goes there as well, so the copy holds even when the browser refuses the page's write.
  common::Status ClipboardSetText(const std::string& text) override {
    size_t pages = server_->Broadcast(Bridge::EventMessage(
        "shell.clipboard",
        {nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}));
    bool system = platform::SetClipboardText(text).has_value();
    if (pages == 0 && !system)
      return common::Fail("clipboard is not available: no page is connected");
    return common::Ok();
  }
  common::Status BrowserOpenURL(const std::string& url) override {
    return OpenURLInSystemBrowser(url);
  }
  void Quit() override { server_->RequestQuit(); }
  common::Status HandOverPage() override { return server_->WriteHandOver(); }

  common::Status OpenPage() {
    {
      std::lock_guard lock(openMu_);
      opened_ = true;
      lastOpen_ = std::chrono::steady_clock::now();
    }
    return OpenURLInSystemBrowser(server_->URL());
  }

 private:
  BrowserServer* server_;
  bool openInBrowser_;
  std::mutex openMu_;
  bool opened_ = false;
  std::chrono::steady_clock::time_point lastOpen_;
};

}  // namespace

size_t BrowserServer::BridgeConnections() {
  std::lock_guard lock(connsMu_);
  size_t n = 0;
  for (auto& c : conns_) {
    if (c->webSocket.load() && !c->finished.load()) ++n;
  }
  return n;
}

common::Status RunBrowser(const Options& options) {
  if (!options.bridge) return common::Fail("browser shell: no bridge");
  auto lock = internal::takeSingleInstance(options.singleInstance);
  if (!lock) return common::Fail(lock.error());
  if (!*lock) return common::Ok();  // another copy runs and was told to come forward

  BrowserServer server(options);
  if (auto st = server.Listen(); !st) return common::Fail(st.error());
  auto ctx = std::make_shared<BrowserContext>(&server, options.openInBrowser);
  server.SetContext(ctx);

  // The system's requests to end the process end the loop the same way the tray's quit does.
  platform::TerminateRequests terminate(server.QuitWaker());

  if (options.announce) {
    std::fprintf(options.announce, "ui-url: %s\n", server.URL().c_str());
    std::fflush(options.announce);
  }
  // A tab of the previous copy reconnects by itself: another one would be a second page.
  if (server.TookOver())
    std::fprintf(stderr, "[ui] took over the page address of the previous copy\n");
  if (options.openInBrowser && !server.TookOver()) {
    // The page can still be opened by hand from the address above, or through the tray.
    if (auto st = ctx->OpenPage(); !st)
      std::fprintf(stderr, "[ui] %s\n", st.error().Text().c_str());
  }
  std::thread startup;
  if (options.onStartup) startup = std::thread([&] { options.onStartup(ctx); });
  server.Serve();
  if (options.onShutdown) options.onShutdown();
  if (startup.joinable()) startup.join();
  server.Close();
  return common::Ok();
}

}  // namespace shell

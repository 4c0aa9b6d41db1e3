#pragma once
// A real HTTP server on 127.0.0.1 (random port) for tests: each path answers with a scripted
// status, body and optional delay, and every request is recorded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/test_system.h"
#include "platform/sockets.h"

namespace testsrv {

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Held back until the server stops (a source that never answers in time).
  bool hang = false;
};

struct Seen {
  std::string method;
  std::string path;
  std::string query;  // raw, as sent
  std::map<std::string, std::string> headers;
  std::string body;
};

class Server {
 public:
  Server() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    };
    srv_.Get(".*", handler);
    srv_.Post(".*", handler);
    // One request per connection: a kept-alive connection would hold the server's stop.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void On(const std::string& path, Reply r) {
    std::lock_guard lk(mu_);
    replies_[path] = std::move(r);
  }
  // A handler of its own for a path (dynamic answers).
  void On(const std::string& path, std::function<Reply(const Seen&)> fn) {
    std::lock_guard lk(mu_);
    handlers_[path] = std::move(fn);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t Count(const std::string& path) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& s : seen_) n += s.path == path;
    return n;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Seen s;
    s.method = req.method;
    s.path = req.path;
    s.body = req.body;
    if (auto q = req.target.find('?'); q != std::string::npos) s.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) s.headers[k] = v;
    Reply r;
    {
      std::unique_lock lk(mu_);
      seen_.push_back(s);
      if (auto h = handlers_.find(req.path); h != handlers_.end()) {
        auto fn = h->second;
        lk.unlock();
        r = fn(s);
        lk.lock();
      } else if (auto it = replies_.find(req.path); it != replies_.end()) {
        r = it->second;
      } else {
        r = Reply{404, "<html><body>404 page not found</body></html>", "text/html"};
      }
      if (r.hang) cv_.wait(lk, [this] { return stopping_; });
    }
    res.status = r.status;
    res.set_content(r.body, r.contentType.c_str());
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::function<Reply(const Seen&)>> handlers_;
  std::vector<Seen> seen_;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
inline int DeadPort() {
  platform::InitSockets();
  auto fd = static_cast<intptr_t>(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  testutil::CloseSocket(fd);
  return ntohs(a.sin_port);
}

// A socket that accepts connections in the kernel but never answers (requests hang until the
// deadline). Closed at the end of the scope.
class BlackHole {
 public:
  BlackHole() {
    platform::InitSockets();
    fd_ = static_cast<intptr_t>(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BlackHole() { testutil::CloseSocket(fd_); }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  intptr_t fd_ = -1;  // a socket (a SOCKET on Windows)
  int port_ = 0;
};

}  // namespace testsrv

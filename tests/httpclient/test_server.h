#pragma once
// An in-process HTTP server on a random loopback port for tests that need shapes of answers
// a real service would rarely produce (stalls, broken bodies, redirect loops).

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace testsupport {

class TestServer {
 public:
  httplib::Server srv;

  TestServer() = default;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() { Stop(); }

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  void Start() {
    port_ = srv.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Stop() {
    if (thread_.joinable()) {
      srv.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport

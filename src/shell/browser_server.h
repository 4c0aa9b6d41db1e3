#pragma once
// The small HTTP + WebSocket server behind the browser shell (exposed for tests).
// Page files go to any local client that names our address; the bridge needs the secret.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/socket_io.h"
#include "shell/shell.h"

namespace shell {

// Sec-WebSocket-Accept for a client key.
std::string WebSocketAccept(std::string_view key);
// One unmasked, final frame as the server sends it.
std::string WebSocketFrame(int opcode, std::string_view payload);

class BrowserServer {
 public:
  explicit BrowserServer(const Options& options);
  ~BrowserServer();
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  // Binds a port on 127.0.0.1: the one a previous copy handed over (with its secret) when its
  // hand-over file is fresh and the port free, else a random one.
  common::Status Listen();
  // Whether Listen took the address of a previous copy.
  bool TookOver() const { return tookOver_; }
  // Keeps the port and secret in the hand-over file (private to this user) for the next copy.
  common::Status WriteHandOver() const;
  void SetContext(ContextPtr ctx) { context_ = std::move(ctx); }
  // Accepts and serves until RequestQuit (or a wake of QuitWaker).
  void Serve();
  void RequestQuit();
  // Closes the listener and every connection, waiting for their threads.
  void Close();
  // Sends a message to every connected page; gives how many there were.
  size_t Broadcast(const std::string& message);
  // How many pages are connected to the bridge.
  size_t BridgeConnections();

  uint16_t Port() const { return port_; }
  const std::string& Secret() const { return secret_; }
  std::string Origin() const;
  std::string URL() const;
  // Waking it ends Serve as RequestQuit does (for the system's requests to end the process).
  platform::Waker* QuitWaker() const { return waker_.get(); }

 private:
  struct Conn;
  void serveConnection(const std::shared_ptr<Conn>& conn);
  void serveWebSocket(const std::shared_ptr<Conn>& conn, std::string buffered);
  void reap();

  const Options& options_;
  std::string secret_;
  ContextPtr context_;
  platform::Socket listenFd_ = platform::kNoSocket;
  std::unique_ptr<platform::Waker> waker_;
  uint16_t port_ = 0;
  bool tookOver_ = false;
  std::atomic<bool> quit_{false};
  std::mutex connsMu_;
  std::list<std::shared_ptr<Conn>> conns_;
};

}  // namespace shell

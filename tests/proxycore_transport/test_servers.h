#pragma once
// Small real servers on 127.0.0.1 for the transport tests: TCP echo (echoes until the peer's end,
// then ends its own side), UDP echo, TLS echo (OpenSSL server side), and a server that accepts
// and never answers. Each picks a free port and stops (joining its threads) when destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testservers {

inline int ListenTcp(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 64);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A port that was free a moment ago (for a peer process that binds it itself).
inline uint16_t FreePort() {
  uint16_t port;
  int fd = ListenTcp(&port);
  close(fd);
  return port;
}

// Accepts connections and runs `handle(fd)` on a thread each; the fd is closed afterwards.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int)> handle) : handle_(std::move(handle)) {
    lfd_ = ListenTcp(&port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        if (stopping_) {
          close(c);
          return;
        }
        conns_.push_back(c);
        workers_.emplace_back([this, c] { handle_(c); });
      }
    });
  }
  ~TcpServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int c : conns_) close(c);
    close(lfd_);
  }
  uint16_t port() const { return port_; }
  size_t accepted() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

 private:
  std::function<void(int)> handle_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

inline void EchoHandler(int fd) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = send(fd, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
  }
  shutdown(fd, SHUT_WR);
}

class TcpEchoServer : public TcpServer {
 public:
  TcpEchoServer() : TcpServer(EchoHandler) {}
};

// Accepts and holds connections without a byte of answer (until stopped).
class SilentServer : public TcpServer {
 public:
  SilentServer()
      : TcpServer([](int fd) {
          char b[256];
          while (recv(fd, b, sizeof b, 0) > 0) {
          }
        }) {}
};

class UdpEchoServer {
 public:
  UdpEchoServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      for (;;) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n =
            recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0 || stop_) return;
        sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEchoServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// TLS echo with the given certificate chain (PEM) and key; records the ALPN offers it saw.
class TlsEchoServer {
 public:
  TlsEchoServer(const std::string& certPem, const std::string& keyPem) {
    // OpenSSL writes with write(2): a client that hung up must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    X509_free(cert);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_PrivateKey(ctx_, key);
    EVP_PKEY_free(key);
    BIO_free(kb);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void* arg) -> int {
          auto* self = static_cast<TlsEchoServer*>(arg);
          std::lock_guard lk(self->mu_);
          self->alpnOffered_.assign(reinterpret_cast<const char*>(in), inlen);
          *out = in + 1;
          *outlen = in[0];
          return SSL_TLSEXT_ERR_OK;
        },
        this);
    server_ = std::make_unique<TcpServer>([this](int fd) {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::vector<char> buf(64 * 1024);
        for (;;) {
          int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
          if (n <= 0) break;
          if (SSL_write(ssl, buf.data(), n) != n) break;
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    });
  }
  ~TlsEchoServer() {
    server_.reset();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return server_->port(); }
  // The client's ALPN list in wire form (length-prefixed names), empty when none was offered.
  std::string alpnOffered() {
    std::lock_guard lk(mu_);
    return alpnOffered_;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  std::mutex mu_;
  std::string alpnOffered_;
  std::unique_ptr<TcpServer> server_;
};

}  // namespace testservers

#pragma once
// Small real servers on 127.0.0.1 for the transport tests: TCP echo (echoes until the peer's end,
// then ends its own side), UDP echo, TLS echo (OpenSSL server side), and a server that accepts
// and never answers. Each picks a free port and stops (joining its threads) when destroyed.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/netsocket.h"

namespace testservers {

using platform::NetSocket;

inline platform::NetEndpoint LoopbackAt(uint16_t port) {
  platform::NetEndpoint e;
  e.bytes = {127, 0, 0, 1};
  e.port = port;
  return e;
}

inline NetSocket ListenTcp(uint16_t* port, int backlog = 64) {
  return platform::NetListen(LoopbackAt(0), backlog, port);
}

// A port that was free a moment ago (for a peer process that binds it itself).
inline uint16_t FreePort() {
  uint16_t port;
  NetSocket fd = ListenTcp(&port);
  platform::NetClose(fd);
  return port;
}

// Accepts connections and runs `handle(fd)` on a thread each; the fd is closed afterwards.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(NetSocket)> handle) : handle_(std::move(handle)) {
    lfd_ = ListenTcp(&port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        // Short waits: a listener shut down from another thread does not wake every system.
        platform::NetPollItem p{lfd_, false, false};
        if (platform::NetPoll(std::span(&p, 1), 50) <= 0) {
          std::lock_guard lk(mu_);
          if (stopping_) return;
          continue;
        }
        NetSocket c = platform::NetAccept(lfd_, nullptr);
        std::lock_guard lk(mu_);
        if (stopping_) {
          platform::NetClose(c);
          return;
        }
        if (c == platform::kNoNetSocket) continue;
        conns_.push_back(c);
        workers_.emplace_back([this, c] { handle_(c); });
      }
    });
  }
  ~TcpServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (NetSocket c : conns_) platform::NetShutdown(c, platform::NetShut::Both);
    }
    acceptor_.join();
    for (auto& t : workers_) t.join();
    for (NetSocket c : conns_) platform::NetClose(c);
    platform::NetClose(lfd_);
  }
  uint16_t port() const { return port_; }
  size_t accepted() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }

 private:
  std::function<void(NetSocket)> handle_;
  NetSocket lfd_ = platform::kNoNetSocket;
  uint16_t port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<NetSocket> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

inline void EchoHandler(NetSocket fd) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    long n = platform::NetRecv(fd, buf.data(), buf.size());
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      long w = platform::NetSend(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w <= 0) return;
      off += w;
    }
  }
  platform::NetShutdown(fd, platform::NetShut::Write);
}

class TcpEchoServer : public TcpServer {
 public:
  TcpEchoServer() : TcpServer(EchoHandler) {}
};

// Accepts and holds connections without a byte of answer (until stopped).
class SilentServer : public TcpServer {
 public:
  SilentServer()
      : TcpServer([](NetSocket fd) {
          char b[256];
          while (platform::NetRecv(fd, b, sizeof b) > 0) {
          }
        }) {}
};

class UdpEchoServer {
 public:
  UdpEchoServer() {
    fd_ = platform::NetOpen(false, false, false);
    platform::NetBind(fd_, LoopbackAt(0), &port_);
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      for (;;) {
        platform::NetPollItem p{fd_, false, false};
        if (platform::NetPoll(std::span(&p, 1), 50) <= 0) {
          if (stop_) return;
          continue;
        }
        platform::NetEndpoint from;
        long n = platform::NetRecvFrom(fd_, buf.data(), buf.size(), &from);
        if (stop_) return;
        if (n < 0) continue;  // Windows reports an earlier datagram's unreachable port here
        platform::NetSendTo(fd_, buf.data(), static_cast<size_t>(n), from);
      }
    });
  }
  ~UdpEchoServer() {
    stop_ = true;
    thread_.join();
    platform::NetClose(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  NetSocket fd_ = platform::kNoNetSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// TLS echo with the given certificate chain (PEM) and key; records the ALPN offers it saw.
class TlsEchoServer {
 public:
  TlsEchoServer(const std::string& certPem, const std::string& keyPem) {
    // OpenSSL writes to the socket itself: a client that hung up must not kill the test.
    platform::NetIgnoreBrokenPipe();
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
    server_ = std::make_unique<TcpServer>([this](NetSocket fd) {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, static_cast<int>(fd));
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

// TLS client over any Stream, with OpenSSL working on memory buffers: the stream's own Read and
// Write carry the records, so one thread can read while another writes. The SSL object is locked
// only while it encrypts or decrypts; records leave in the order they were made (a reader that
// must answer, a key update say, queues behind the writer's records).

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>

#include "common/format.h"
#include "platform/rootcerts.h"
#include "proxycore/outbound.h"
#include "proxycore/transport_internal.h"

namespace proxycore {

using common::Context;
using common::Error;
using common::Fail;
using common::Result;
using common::Status;

namespace {

constexpr std::chrono::milliseconds kHandshakeCap{15000};
// Buffers per connection are what hundreds of open flows cost: ciphertext is read, and
// plaintext encrypted, one record's worth at a time, and OpenSSL gives back its own record
// buffers while a connection is idle.
constexpr size_t kCipherChunk = 16 * 1024;
constexpr size_t kPlainPiece = 16 * 1024;  // the largest record's payload

std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    // Only the reason part: "error:0A000086:SSL routines::certificate verify failed" -> last.
    std::string s = buf;
    auto pos = s.rfind(':');
    out += pos == std::string::npos ? s : s.substr(pos + 1);
  }
  return out.empty() ? "unknown error" : out;
}

std::string HexColon(std::span<const uint8_t> b) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ':';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

// One context for all connections: loading the system's CAs costs milliseconds.
SSL_CTX* SharedContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    // Where the system keeps its roots out of OpenSSL's sight (Windows), they are added here.
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    for (const auto& der : platform::SystemRootCertificates()) {
      const unsigned char* p = der.data();
      if (X509* x = d2i_X509(nullptr, &p, long(der.size()))) {
        X509_STORE_add_cert(store, x);
        X509_free(x);
      }
    }
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return c;
  }();
  return ctx;
}

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> inner, SSL* ssl, BIO* wbio)
      : inner_(std::move(inner)), ssl_(ssl), wbio_(wbio) {
    rbuf_.resize(kCipherChunk);
  }
  ~TlsStream() override { SSL_free(ssl_); }

  // The client handshake; the caller bounds it with a guard that closes the inner stream.
  Status Handshake() {
    for (;;) {
      int rc;
      int err;
      {
        std::lock_guard lk(sslMu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (auto st = Flush(); !st) return st;
      if (rc == 1) return common::Ok();
      if (err == SSL_ERROR_WANT_READ) {
        auto st = Feed();
        if (!st) return Fail(st.error());
        if (!*st) return Fail("tls: handshake: connection closed by the server");
        continue;
      }
      if (err == SSL_ERROR_SSL) {
        long vr = SSL_get_verify_result(ssl_);
        if (vr != X509_V_OK)
          return Fail(common::Sprintf("tls: certificate verify failed: %s",
                                      X509_verify_cert_error_string(vr)));
        return Fail("tls: handshake: " + OpenSslErrors());
      }
      return Fail(common::Sprintf("tls: handshake: error %d", err));
    }
  }

  // The SHA-256 of the peer's leaf certificate.
  std::vector<uint8_t> PeerFingerprint() {
    std::vector<uint8_t> out;
    X509* cert = SSL_get0_peer_certificate(ssl_);
    if (!cert) return out;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha256(), md, &n) == 1) out.assign(md, md + n);
    return out;
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      int rc;
      int err;
      bool pending;
      {
        std::lock_guard lk(sslMu_);
        ERR_clear_error();
        size_t n = 0;
        rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        pending = BIO_ctrl_pending(wbio_) > 0;
        if (rc == 1) rc = static_cast<int>(n);
      }
      // Whatever reading made (an alert, a key update) goes out in order with the writer's.
      if (pending) {
        if (auto st = Flush(); !st) return Fail(st.error());
      }
      if (err == SSL_ERROR_NONE) return static_cast<size_t>(rc);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err == SSL_ERROR_WANT_READ) {
        auto st = Feed();
        if (!st) return Fail(st.error());
        if (!*st) return Fail("tls: unexpected EOF (the server closed without close_notify)");
        continue;
      }
      if (err == SSL_ERROR_SSL) return Fail("tls: read: " + OpenSslErrors());
      return Fail(common::Sprintf("tls: read: error %d", err));
    }
  }

  Status Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      // Encrypt one record at a time so the queue of records stays small.
      size_t piece = std::min(data.size(), kPlainPiece);
      {
        std::lock_guard lk(sslMu_);
        ERR_clear_error();
        size_t written = 0;
        int rc = SSL_write_ex(ssl_, data.data(), piece, &written);
        if (rc != 1) {
          int err = SSL_get_error(ssl_, rc);
          if (err == SSL_ERROR_SSL) return Fail("tls: write: " + OpenSslErrors());
          return Fail(common::Sprintf("tls: write: error %d", err));
        }
        piece = written;
      }
      if (auto st = Flush(); !st) return st;
      data = data.subspan(piece);
    }
    return common::Ok();
  }

  void CloseWrite() override {
    {
      std::lock_guard lk(sslMu_);
      if (!(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) {
        ERR_clear_error();
        SSL_shutdown(ssl_);  // queues close_notify
      }
    }
    if (Flush()) inner_->CloseWrite();
  }

  void Close() override { inner_->Close(); }

 private:
  // Sends the records OpenSSL made (they wait in wbio_). The writer's lock is held across
  // taking and sending, so records leave in the order they were made.
  Status Flush() {
    std::lock_guard wl(writeMu_);
    {
      std::lock_guard lk(sslMu_);
      size_t pending = BIO_ctrl_pending(wbio_);
      if (!pending) return common::Ok();
      sending_.resize(pending);
      int n = BIO_read(wbio_, sending_.data(), static_cast<int>(pending));
      sending_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    auto st = inner_->Write(sending_);
    sending_.clear();
    return st;
  }

  // Reads ciphertext from the inner stream into OpenSSL. False at the inner stream's end.
  // Called only when OpenSSL asked for more, so the read BIO is empty: a new one that reads
  // straight from rbuf_ takes its place, and the ciphertext is not copied into a second buffer.
  Result<bool> Feed() {
    std::lock_guard rl(readMu_);
    auto n = inner_->Read(rbuf_);
    if (!n) return Fail(n.error());
    if (*n == 0) return false;
    BIO* in = BIO_new_mem_buf(rbuf_.data(), static_cast<int>(*n));
    if (!in) return Fail("tls: " + OpenSslErrors());
    // Once read, "wait for more", not end of file.
    BIO_set_mem_eof_return(in, -1);
    std::lock_guard lk(sslMu_);
    SSL_set0_rbio(ssl_, in);
    return true;
  }

  std::unique_ptr<Stream> inner_;
  SSL* ssl_;
  BIO* wbio_;  // owned by ssl_
  std::mutex sslMu_;
  std::mutex writeMu_;
  std::mutex readMu_;
  std::vector<uint8_t> sending_;  // records being sent (writeMu_)
  std::vector<uint8_t> rbuf_;     // ciphertext read buffer (readMu_)
};

}  // namespace

Result<std::unique_ptr<Stream>> NewTlsStream(const Context& ctx, std::unique_ptr<Stream> inner,
                                             const TlsOptions& options) {
  if (!inner) return Fail("tls: no stream to run over");
  SSL* ssl = SSL_new(SharedContext());
  if (!ssl) return Fail("tls: " + OpenSslErrors());
  // Until the first ciphertext arrives, an empty read BIO (Feed replaces it).
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    return Fail("tls: " + OpenSslErrors());
  }
  // An empty read buffer means "wait for more", not end of file.
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);

  Stream* rawInner = inner.get();
  auto stream = std::make_unique<TlsStream>(std::move(inner), ssl, wbio);

  const std::string& name = options.serverName;
  const bool isIP = IP::Parse(name).has_value();
  if (!name.empty() && !isIP) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!options.alpn.empty()) {
    std::vector<uint8_t> protos;
    for (const auto& p : options.alpn) {
      if (p.empty() || p.size() > 255) return Fail(common::Sprintf("tls: invalid alpn %q", p));
      protos.push_back(static_cast<uint8_t>(p.size()));
      protos.insert(protos.end(), p.begin(), p.end());
    }
    SSL_set_alpn_protos(ssl, protos.data(), static_cast<unsigned>(protos.size()));
  }
  const bool pinned = !options.fingerprint.empty();
  if (pinned || options.skipCertVerify) {
    // A pin decides alone, whatever the chain; it is checked right after the handshake, before
    // any data of ours goes out.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else {
    if (name.empty()) return Fail("tls: no server name to verify the certificate against");
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1
             : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
      return Fail(common::Sprintf("tls: invalid server name %q", name));
  }

  Context hctx = transport::HandshakeContext(ctx, kHandshakeCap);
  Status st;
  {
    transport::DeadlineGuard guard(hctx, [rawInner] { rawInner->Close(); });
    st = stream->Handshake();
    if (!st && guard.Fired())
      return Fail(common::Sprintf("tls: handshake with %q: %s", name,
                                  hctx.Err() ? hctx.Err() : "i/o timeout"));
  }
  if (!st) return Fail(st.error());

  if (pinned) {
    auto got = stream->PeerFingerprint();
    if (got != options.fingerprint) {
      stream->Close();
      return Fail(
          common::Sprintf("tls: certificate fingerprint mismatch: server has %s, configured %s",
                          got.empty() ? std::string("no certificate") : HexColon(got),
                          HexColon(options.fingerprint)));
    }
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace proxycore

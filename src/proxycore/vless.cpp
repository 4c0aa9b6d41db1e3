// The VLESS outbound: its carrier (TCP, TLS, WebSocket) and the VLESS framing on top. The
// request header waits for the flow's first bytes so that both leave in one write (and, with
// WebSocket early data, inside the upgrade request itself).

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/format.h"
#include "proxycore/outbound.h"
#include "proxycore/transport_internal.h"

namespace proxycore {

using common::Context;
using common::Error;
using common::Fail;
using common::Result;
using common::Status;

namespace transport {

// Appends the request header without clearing `out`: version 0, the 16-byte id, an add-on length
// of 0, the command, the port big-endian (443 gives 0x01 0xBB), then an address type with its
// address: 1 and four IPv4 bytes, 2 and a length-prefixed name, or 3 and sixteen IPv6 bytes. On
// failure `out` may already hold part of the header.
Status AppendVlessRequest(std::vector<uint8_t>& out, const std::array<uint8_t, 16>& uuid,
                          VlessCommand cmd, const Endpoint& dst) {
  out.push_back(0);  // version
  out.insert(out.end(), uuid.begin(), uuid.end());
  out.push_back(0);  // no add-ons
  out.push_back(static_cast<uint8_t>(cmd));
  out.push_back(static_cast<uint8_t>(dst.port >> 8));
  out.push_back(static_cast<uint8_t>(dst.port));
  // The domain when known: the server resolves it (the point of fake-IP and sniffing).
  if (!dst.domain.empty()) {
    // The name's length travels in one byte.
    if (dst.domain.size() > 255)
      return Fail(common::Sprintf("vless: domain name of %d bytes is too long", dst.domain.size()));
    out.push_back(2);
    out.push_back(static_cast<uint8_t>(dst.domain.size()));
    out.insert(out.end(), dst.domain.begin(), dst.domain.end());
  } else if (dst.ip && !dst.ip->v6) {
    out.push_back(1);
    out.insert(out.end(), dst.ip->bytes.begin(), dst.ip->bytes.begin() + 4);
  } else if (dst.ip) {
    out.push_back(3);
    out.insert(out.end(), dst.ip->bytes.begin(), dst.ip->bytes.end());
  } else {
    return Fail("vless: destination has neither address nor name");
  }
  return common::Ok();
}

// Skips the response header, which may arrive split across reads: a version byte that must be 0,
// an add-on length, then that many add-on bytes. Returns how much of `data` belonged to the
// header; the rest is payload. Example: 00 02 aa in one call uses 3 and leaves one add-on byte; bb
// cc in the next uses 1, so cc is payload. A bad version byte is not counted as used.
size_t VlessResponseParser::Feed(std::span<const uint8_t> data) {
  size_t used = 0;
  while (used < data.size() && state_ != State::Done && state_ != State::Bad) {
    switch (state_) {
      case State::Version:
        version_ = data[used];
        if (version_ != 0) {
          state_ = State::Bad;
          return used;
        }
        ++used;
        state_ = State::AddonsLength;
        break;
      case State::AddonsLength:
        addonsLeft_ = data[used++];
        state_ = addonsLeft_ ? State::Addons : State::Done;
        break;
      case State::Addons: {
        // Add-ons longer than this chunk are skipped across several calls through addonsLeft_.
        size_t n = std::min(addonsLeft_, data.size() - used);
        used += n;
        addonsLeft_ -= n;
        if (addonsLeft_ == 0) state_ = State::Done;
        break;
      }
      case State::Done:
      case State::Bad:
        break;
    }
  }
  return used;
}

// Meaningful only once Failed reports true: version_ then holds the offending byte.
common::Error VlessResponseParser::Error() const {
  return common::Error(
      common::Sprintf("vless: the server answered with version %d, not 0", int(version_)));
}

namespace {

constexpr const char* kNoAnswer =
    "vless: server closed before answering (wrong user id, or the server refused the request)";
constexpr const char* kClosed = "use of closed network connection";

// The part both VLESS flavours share: the carrier is started by the first write (or, for a
// reader that cannot wait, by the reader with the header alone); Close reaches the carrier
// whether or not it started.
class VlessBase {
 protected:
  // header_ waits for the first payload. start_ is called at most once, with header and payload
  // together. abort_ is the way to reach a start still in progress when Close comes.
  VlessBase(std::vector<uint8_t> header, VlessStarter start, VlessAbort abort)
      : header_(std::move(header)), start_(std::move(start)), abort_(std::move(abort)) {}

  // Starts the carrier with header + `payload` unless it started already; then `payload` is
  // written plainly.
  Status StartWith(std::span<const uint8_t> payload) {
    // startMu_ serialises starters, so start_ runs once. A writer that arrives during a start
    // waits here and then writes its payload plainly.
    std::unique_lock sl(startMu_);
    if (started_.load(std::memory_order_acquire)) {
      sl.unlock();
      // The acquire load of started_ makes startError_ and conn_, which are both stored before it,
      // visible here.
      if (!startError_.Text().empty()) return Fail(startError_);
      return payload.empty() ? common::Ok() : conn_->Write(payload);
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail(kClosed);
    }
    // The header and the first payload go to start_ in a single buffer, so they leave in a single
    // write.
    header_.insert(header_.end(), payload.begin(), payload.end());
    auto conn = start_(header_);
    // Releases the header buffer's memory; it is never needed again.
    std::vector<uint8_t>().swap(header_);
    std::unique_lock lk(mu_);
    if (!conn) {
      startError_ = conn.error();
      // An empty text is how "no error" is told apart here, so a failure must never leave it
      // empty.
      if (startError_.Text().empty()) startError_ = Error("vless: start failed");
    } else {
      conn_ = std::move(*conn);
      // Close may have come while start_ ran, when conn_ was still null and it could only call
      // abort_; this closes the carrier it missed.
      if (closed_) conn_->Close();
    }
    // Stored under mu_ and followed by notify_all, so a reader waiting in AwaitStart cannot miss
    // the change.
    started_.store(true, std::memory_order_release);
    lk.unlock();
    cv_.notify_all();
    if (!conn) return Fail(startError_);
    return common::Ok();
  }

  // For readers: waits up to `wait` for a writer to start the carrier, then starts it with the
  // header alone (`wait` < 0: waits until started or closed).
  Status AwaitStart(std::chrono::milliseconds wait) {
    if (!started_.load(std::memory_order_acquire)) {
      std::unique_lock lk(mu_);
      auto ready = [&] { return started_.load(std::memory_order_acquire) || closed_; };
      if (wait.count() < 0)
        cv_.wait(lk, ready);
      else
        cv_.wait_for(lk, wait, ready);
      // Closed before any start: fail. If a start has finished, that wins over closed_, and its
      // result is reported below.
      if (closed_ && !started_.load()) return Fail(kClosed);
      lk.unlock();
      // The wait ran out with no writer. The reader starts the carrier with the header alone; if a
      // writer got in meanwhile, StartWith sees started_ under startMu_ and sends nothing more.
      if (!started_.load(std::memory_order_acquire)) {
        if (auto st = StartWith({}); !st) return st;
      }
    }
    if (!startError_.Text().empty()) return Fail(startError_);
    return common::Ok();
  }

  // Runs once, guarded by closed_. The carrier's pointer is taken under mu_ and closed outside it.
  // Without a carrier, abort_ is used instead.
  void CloseBase() {
    Stream* c = nullptr;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      c = conn_.get();
    }
    cv_.notify_all();
    if (c)
      c->Close();
    else
      abort_();  // wakes a start in progress; the start sees closed_ afterwards
  }

  std::vector<uint8_t> header_;
  VlessStarter start_;
  VlessAbort abort_;
  std::mutex startMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> started_{false};
  bool closed_ = false;           // mu_
  Error startError_;              // set before started_
  std::unique_ptr<Stream> conn_;  // set before started_, then fixed
  VlessResponseParser response_;  // reader's
};

class VlessStream final : public Stream, private VlessBase {
 public:
  VlessStream(std::vector<uint8_t> header, VlessStarter start, VlessAbort abort,
              std::chrono::milliseconds wait)
      : VlessBase(std::move(header), std::move(start), std::move(abort)), wait_(wait) {}
  ~VlessStream() override { CloseBase(); }

  // Until the response header is consumed, its bytes are cut from the front of each read. For
  // example, a read of 00 00 61 62 63 uses 2 bytes, moves the rest down and returns 3. A read that
  // held only header bytes loops for more. An end of stream before the header is complete means
  // the server refused.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (auto st = AwaitStart(wait_); !st) return Fail(st.error());
    for (;;) {
      auto n = conn_->Read(buf);
      if (!n) return n;
      if (response_.Done()) return n;
      if (*n == 0) return Fail(kNoAnswer);
      size_t used = response_.Feed(buf.first(*n));
      if (response_.Failed()) return Fail(response_.Error());
      if (used < *n) {
        std::memmove(buf.data(), buf.data() + used, *n - used);
        return *n - used;
      }
    }
  }

  Status Write(std::span<const uint8_t> data) override {
    // A write before the start goes through StartWith, whose startMu_ keeps two racing first
    // writes from both starting the carrier.
    if (!started_.load(std::memory_order_acquire)) return StartWith(data);
    if (!startError_.Text().empty()) return Fail(startError_);
    return conn_->Write(data);
  }

  void CloseWrite() override {
    // Nothing sent yet: the header still goes, so that the server reaches the destination.
    if (!AwaitStart(std::chrono::milliseconds(0))) return;
    conn_->CloseWrite();
  }

  void Close() override { CloseBase(); }

 private:
  std::chrono::milliseconds wait_;
};

// Carries datagrams over the stream, each framed by a 2-byte big-endian length; the first frame
// travels together with the request header.
class VlessPacketConn final : public PacketConn, private VlessBase {
 public:
  VlessPacketConn(std::vector<uint8_t> header, VlessStarter start, VlessAbort abort)
      : VlessBase(std::move(header), std::move(start), std::move(abort)), in_(kReadChunk) {}
  ~VlessPacketConn() override { CloseBase(); }

  Status WritePacket(std::span<const uint8_t> payload) override {
    // The frame's length field is 16 bits.
    if (payload.size() > 0xFFFF)
      return Fail(common::Sprintf("vless: datagram of %d bytes is too long", payload.size()));
    // wbuf_ is reused by every call, so WritePacket calls must not overlap.
    wbuf_.clear();
    wbuf_.push_back(static_cast<uint8_t>(payload.size() >> 8));
    wbuf_.push_back(static_cast<uint8_t>(payload.size()));
    wbuf_.insert(wbuf_.end(), payload.begin(), payload.end());
    if (!started_.load(std::memory_order_acquire)) return StartWith(wbuf_);
    if (!startError_.Text().empty()) return Fail(startError_);
    return conn_->Write(wbuf_);
  }

  Result<size_t> ReadPacket(std::span<uint8_t> buf) override {
    // The server cannot send before it has our header: wait for the first datagram.
    if (auto st = AwaitStart(std::chrono::milliseconds(-1)); !st) return Fail(st.error());
    // The response header is parsed once per connection, out of the same read-ahead buffer that
    // holds the frames that follow it.
    while (!response_.Done()) {
      auto ok = Fill(1);
      if (!ok) return Fail(ok.error());
      if (!*ok) return Fail(kNoAnswer);
      in_.Consume(response_.Feed(in_.Pending()));
      if (response_.Failed()) return Fail(response_.Error());
    }
    // Reads one frame. Bytes 00 05 68 65 6c 6c 6f give len 5, Fill(7), five bytes copied, and 7
    // consumed.
    auto ok = Fill(2);
    if (!ok) return Fail(ok.error());
    if (!*ok) return Fail("vless: the server ended the UDP flow");
    size_t len = (size_t(in_.Pending()[0]) << 8) | in_.Pending()[1];
    ok = Fill(2 + len);
    if (!ok) return Fail(ok.error());
    if (!*ok) return Fail("vless: the server ended the UDP flow inside a datagram");
    // Like recv(2): what does not fit the buffer is dropped.
    size_t n = std::min(len, buf.size());
    std::memcpy(buf.data(), in_.Pending().data() + 2, n);
    // The whole frame is consumed even when it was truncated, so the next read starts at a frame
    // boundary.
    in_.Consume(2 + len);
    return n;
  }

  void Close() override { CloseBase(); }

 private:
  // Room for one frame of the largest size (2 + 65535 bytes), plus slack for the start of the next
  // frame.
  static constexpr size_t kReadChunk = 2 + 0xFFFF + 4096;

  // Makes `n` bytes available in in_. False: the flow ended before any byte.
  Result<bool> Fill(size_t n) {
    return in_.Fill(*conn_, n, "vless: the server ended the UDP flow inside a datagram");
  }

  std::vector<uint8_t> wbuf_;
  transport::ReadAhead in_;
};

}  // namespace

std::unique_ptr<Stream> NewVlessStream(std::vector<uint8_t> requestHeader, VlessStarter start,
                                       VlessAbort abort, std::chrono::milliseconds wait) {
  return std::make_unique<VlessStream>(std::move(requestHeader), std::move(start), std::move(abort),
                                       wait);
}

std::unique_ptr<PacketConn> NewVlessPacketConn(std::vector<uint8_t> requestHeader,
                                               VlessStarter start, VlessAbort abort) {
  return std::make_unique<VlessPacketConn>(std::move(requestHeader), std::move(start),
                                           std::move(abort));
}

}  // namespace transport

namespace {

using transport::DeadlineGuard;

// Lets Close reach a carrier that may be in the middle of a handshake on another thread, or
// already destroyed by a failed one.
class Closer {
 public:
  // target is the stream that Close should reach, or null; closed stays set once any Close has
  // happened, both under mu.
  struct State {
    std::mutex mu;
    Stream* target = nullptr;
    bool closed = false;
  };

  class Guarded final : public Stream {
   public:
    // Registers the inner stream under the lock. A close that was recorded before registration is
    // applied at once.
    Guarded(std::unique_ptr<Stream> inner, std::shared_ptr<State> st)
        : inner_(std::move(inner)), st_(std::move(st)) {
      std::lock_guard lk(st_->mu);
      st_->target = inner_.get();
      if (st_->closed) inner_->Close();
    }
    // Unregistering under the lock means Closer::Close either finishes before the stream is
    // destroyed or finds null, never a destroyed stream.
    ~Guarded() override {
      std::lock_guard lk(st_->mu);
      st_->target = nullptr;
    }
    Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
    Status Write(std::span<const uint8_t> d) override { return inner_->Write(d); }
    void CloseWrite() override { inner_->CloseWrite(); }
    void Close() override { inner_->Close(); }

   private:
    std::unique_ptr<Stream> inner_;
    std::shared_ptr<State> st_;
  };

  // target's Close is called with mu held, so a concurrent ~Guarded waits for it to finish.
  static void Close(const std::shared_ptr<State>& st) {
    std::lock_guard lk(st->mu);
    st->closed = true;
    if (st->target) st->target->Close();
  }
};

class VlessOutbound final : public Outbound {
 public:
  VlessOutbound(const VlessProxy& proxy, std::shared_ptr<DialEnv> env)
      : proxy_(proxy), env_(std::move(env)) {
    // SNI falls back to the server's name when servername is empty.
    tls_.serverName = proxy.servername.empty() ? proxy.server : proxy.servername;
    tls_.alpn = proxy.alpn;
    tls_.skipCertVerify = proxy.skipCertVerify;
    tls_.fingerprint = proxy.fingerprint;
    if (proxy.network == VlessProxy::Network::Ws) ws_ = transport::WsOptionsFor(proxy);
  }

  const std::string& Name() const override { return proxy_.name; }
  bool SupportsUDP() const override { return proxy_.udp; }
  std::vector<std::string> ServerHosts() const override { return {proxy_.server}; }

  // The header is built before dialing, so a destination it cannot encode fails without any
  // connection being made.
  Result<std::unique_ptr<Stream>> DialTCP(const Context& ctx, const Endpoint& dst) override {
    std::vector<uint8_t> header;
    if (auto st =
            transport::AppendVlessRequest(header, proxy_.uuid, transport::VlessCommand::Tcp, dst);
        !st)
      return Fail(st.error());
    auto parts = Dial(ctx);
    if (!parts) return Fail(parts.error());
    return transport::NewVlessStream(std::move(header), std::move(parts->start),
                                     std::move(parts->abort));
  }

  Result<std::unique_ptr<PacketConn>> DialUDP(const Context& ctx, const Endpoint& dst) override {
    if (!proxy_.udp)
      return Fail(common::Sprintf("vless %q: udp is not enabled for this proxy", proxy_.name));
    std::vector<uint8_t> header;
    if (auto st =
            transport::AppendVlessRequest(header, proxy_.uuid, transport::VlessCommand::Udp, dst);
        !st)
      return Fail(st.error());
    auto parts = Dial(ctx);
    if (!parts) return Fail(parts.error());
    return transport::NewVlessPacketConn(std::move(header), std::move(parts->start),
                                         std::move(parts->abort));
  }

 private:
  struct Parts {
    transport::VlessStarter start;
    transport::VlessAbort abort;
  };

  Error Wrap(const Error& e) const {
    return Error::Wrap(common::Sprintf("vless %q: %s", proxy_.name, e.Text()), e);
  }

  // Connects the carrier as far as it can go without the flow's first bytes: TCP, TLS, and the
  // WebSocket upgrade unless early data must ride in it.
  Result<Parts> Dial(const Context& ctx) {
    Context hctx = transport::HandshakeContext(ctx, env_->connectTimeout * 2);
    auto fd = transport::DialTCPHost(*env_, hctx, proxy_.server, proxy_.port);
    if (!fd) return Fail(Wrap(fd.error()));
    std::unique_ptr<Stream> s = NewSocketStream(*fd);
    if (proxy_.tls) {
      auto t = NewTlsStream(hctx, std::move(s), tls_);
      if (!t) return Fail(Wrap(t.error()));
      s = std::move(*t);
    }
    auto closer = std::make_shared<Closer::State>();
    // Guarded sits under every layer added later, so abort closes the bottom stream, which
    // unblocks whatever handshake is running above it.
    s = std::make_unique<Closer::Guarded>(std::move(s), closer);
    transport::VlessAbort abort = [closer] { Closer::Close(closer); };

    // With early data enabled and not in httpUpgrade mode, the upgrade request has to carry the
    // first bytes, so it cannot run until they exist.
    const bool deferUpgrade = ws_ && ws_->maxEarlyData > 0 && !ws_->httpUpgrade;
    if (ws_ && !deferUpgrade) {
      // The guard runs abort when hctx ends. Fired tells such a timeout apart from an upgrade
      // error of its own.
      DeadlineGuard guard(hctx, abort);
      auto w = transport::WebSocketConnect(std::move(s), *ws_, {});
      if (!w)
        return Fail(Wrap(guard.Fired()
                             ? Error(common::Sprintf("websocket: upgrade: %s",
                                                     hctx.Err() ? hctx.Err() : "i/o timeout"))
                             : w.error()));
      s = std::move(*w);
    }
    // The move-only stream is shared between the starters through this holder. The first use
    // empties it, and any later call fails with "already used".
    auto holder = std::make_shared<std::unique_ptr<Stream>>(std::move(s));
    if (deferUpgrade) {
      // The upgrade waits for the first bytes; it runs on the flow's writer thread, bounded by
      // the connect timeout.
      auto opts = *ws_;
      auto timeout = env_->connectTimeout;
      auto name = proxy_.name;
      auto wrap = [name](const Error& e) {
        return Error::Wrap(common::Sprintf("vless %q: %s", name, e.Text()), e);
      };
      return Parts{[holder, opts, timeout, abort,
                    wrap](std::span<const uint8_t> first) -> Result<std::unique_ptr<Stream>> {
                     if (!*holder) return Fail("vless: carrier already used");
                     // The deadline is counted from this first write and is not derived from the
                     // dial's ctx.
                     Context uctx = Context::WithTimeout(Context::Background(), timeout);
                     DeadlineGuard guard(uctx, abort);
                     auto w = transport::WebSocketConnect(std::move(*holder), opts, first);
                     if (!w)
                       return Fail(wrap(guard.Fired() ? Error("websocket: upgrade: i/o timeout")
                                                      : w.error()));
                     return w;
                   },
                   abort};
    }
    // Without a deferred upgrade, the header and the first bytes go out as one Write on the
    // already connected carrier.
    return Parts{[holder](std::span<const uint8_t> first) -> Result<std::unique_ptr<Stream>> {
                   if (!*holder) return Fail("vless: carrier already used");
                   std::unique_ptr<Stream> s = std::move(*holder);
                   if (auto st = s->Write(first); !st) return Fail(st.error());
                   return s;
                 },
                 abort};
  }

  VlessProxy proxy_;
  std::shared_ptr<DialEnv> env_;
  TlsOptions tls_;
  std::optional<transport::WsClientOptions> ws_;
};

}  // namespace

Result<std::unique_ptr<Outbound>> NewVlessOutbound(const VlessProxy& proxy,
                                                   std::shared_ptr<DialEnv> env) {
  if (!env) return Fail("vless: no dial environment");
  if (proxy.server.empty()) return Fail(common::Sprintf("vless %q: no server", proxy.name));
  if (proxy.port == 0) return Fail(common::Sprintf("vless %q: no port", proxy.name));
  // A SHA-256 digest is 32 bytes long.
  if (!proxy.fingerprint.empty() && proxy.fingerprint.size() != 32)
    return Fail(common::Sprintf("vless %q: fingerprint must be 32 bytes of SHA-256", proxy.name));
  // Said once per proxy of an applied configuration.
  if (!proxy.clientFingerprint.empty() && env->log)
    env->log(LogLevel::Info,
             common::Sprintf("vless %q: client-fingerprint %q is accepted but not imitated: the "
                             "TLS ClientHello is OpenSSL's own",
                             proxy.name, proxy.clientFingerprint));
  return std::unique_ptr<Outbound>(std::make_unique<VlessOutbound>(proxy, std::move(env)));
}

}  // namespace proxycore

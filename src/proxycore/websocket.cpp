// WebSocket client stream (RFC 6455) over any Stream, and the plain HTTP-upgrade variant. The
// server's bytes are parsed defensively: frame lengths are bounded, payloads are streamed into
// the caller's buffer (never gathered whole), and any protocol fault ends the stream with an error.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/format.h"
#include "proxycore/transport_internal.h"

namespace proxycore::transport {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;

namespace {

// Appended to the client's key text before hashing in WsAcceptFor; the server must do the same to
// show it read the key.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Bound on the server's upgrade answer up to its blank line; WebSocketConnect fails once a buffer
// of this size fills without one.
constexpr size_t kMaxAnswerHeader = 16 * 1024;
// Larger writes go out as several frames so the frame buffer stays bounded.
constexpr size_t kMaxWriteFrame = 256 * 1024;

// Values of the low four bits of a frame's first byte; NextFrame refuses any other value.
enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// ASCII-only lowercasing, so header names and tokens compare the same in every locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips spaces and tabs at both ends, and a trailing carriage return that a split header line may
// still carry.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Case-insensitive search of a comma-separated header value, each item trimmed; e.g. "keep-alive,
// Upgrade" holds "upgrade". Only the list is lowered, so token must be given in lowercase. The
// loop runs while start <= size, so an empty last item after a trailing comma is also checked.
bool HasToken(std::string_view list, std::string_view token) {
  std::string l = Lower(list);
  size_t start = 0;
  while (start <= l.size()) {
    size_t comma = l.find(',', start);
    if (comma == std::string::npos) comma = l.size();
    if (Trim(std::string_view(l).substr(start, comma - start)) == token) return true;
    start = comma + 1;
  }
  return false;
}

// A header line of ours must not carry line breaks: the texts come from the configuration.
bool SafeHeaderText(std::string_view s) {
  // NUL bytes are refused as well as CR and LF.
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string::npos;
}

// A fresh 4-byte key from OpenSSL's generator for each frame this client sends.
std::array<uint8_t, 4> RandomMask() {
  std::array<uint8_t, 4> m{};
  RAND_bytes(m.data(), 4);
  return m;
}

// Gives `prefix` (bytes that came with the upgrade answer) before the inner stream's own.
class PrefixedStream final : public Stream {
 public:
  // Reads return prefix first, possibly over several calls, and only then reach inner; writes and
  // closes go straight to inner.
  PrefixedStream(std::unique_ptr<Stream> inner, std::vector<uint8_t> prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      // Once the prefix is used up its memory is released and pos_ reset, so every later read goes
      // to the inner stream.
      if (pos_ == prefix_.size()) std::vector<uint8_t>().swap(prefix_), pos_ = 0;
      return n;
    }
    return inner_->Read(buf);
  }
  Status Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  void CloseWrite() override { inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::vector<uint8_t> prefix_;
  size_t pos_ = 0;
};

// Client end of a WebSocket: Read returns only data payload bytes, answering pings and close
// frames on the way; Write wraps bytes in masked binary frames.
class WsStream final : public Stream {
 public:
  // buffered holds the bytes that came after the upgrade answer; they seed the read-ahead so the
  // first frame is not cut.
  WsStream(std::unique_ptr<Stream> inner, std::vector<uint8_t> buffered)
      : inner_(std::move(inner)), in_(kReadChunk, std::move(buffered)) {}

  // Loops until it can return payload bytes, end of stream or an error. With payload left, bytes
  // come from the read-ahead first and are read directly only when it is empty; otherwise
  // NextFrame parses a header, which may be a control frame handled in place, and the loop goes
  // round again. Message and frame boundaries are not shown to the caller.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (eof_) return size_t{0};
      if (payloadLeft_ > 0) {
        // Capped at payloadLeft_ so a call never takes bytes of the next frame header; e.g. 10
        // payload bytes left and a 4096-byte buffer give at most 10.
        size_t want = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, buf.size()));
        auto have = in_.Pending();
        if (!have.empty()) {
          size_t n = std::min(want, have.size());
          std::memcpy(buf.data(), have.data(), n);
          in_.Consume(n);
          payloadLeft_ -= n;
          return n;
        }
        // Nothing buffered: the payload goes straight into the caller's buffer.
        auto n = inner_->Read(buf.first(want));
        if (!n) return Fail(n.error());
        if (*n == 0) return Fail("websocket: connection closed in the middle of a frame");
        payloadLeft_ -= *n;
        return *n;
      }
      auto st = NextFrame();
      if (!st) return Fail(st.error());
    }
  }

  // Holds writeMu_ for the whole call, so a pong or close answer from the reader cannot land
  // between its frames. Each piece is at most kMaxWriteFrame bytes with its own mask; e.g. 600 KiB
  // goes out as 256, 256 and 88 KiB frames. Being a do-while, an empty write still sends one empty
  // binary frame.
  Status Write(std::span<const uint8_t> data) override {
    std::lock_guard lk(writeMu_);
    do {
      auto piece = data.first(std::min(data.size(), kMaxWriteFrame));
      wbuf_.clear();
      AppendWsFrame(wbuf_, kBinary, piece, RandomMask());
      // On failure the frames already written stay sent.
      if (auto st = inner_->Write(wbuf_); !st) return st;
      data = data.subspan(piece.size());
    } while (!data.empty());
    return common::Ok();
  }

  // A WebSocket cannot end one direction only: a close frame ends both.
  void CloseWrite() override {}
  // Closes the transport only; no close frame is sent.
  void Close() override { inner_->Close(); }

 private:
  static constexpr size_t kReadChunk = 16 * 1024;

  // Makes `n` bytes available in in_. False: the stream ended before any of them.
  Result<bool> Fill(size_t n) {
    return in_.Fill(*inner_, n, "websocket: connection closed in the middle of a frame");
  }

  // Reads one frame header and acts on it: control frames are handled whole, a data frame sets
  // payloadLeft_.
  Status NextFrame() {
    // Running out at a frame boundary is a clean end; running out inside a header is an error.
    auto ok = Fill(2);
    if (!ok) return Fail(ok.error());
    if (!*ok) {
      // The server hung up without a close frame: the end of the stream all the same.
      eof_ = true;
      return common::Ok();
    }
    const uint8_t b0 = in_.Pending()[0], b1 = in_.Pending()[1];
    const bool fin = b0 & 0x80;
    const uint8_t opcode = b0 & 0x0F;
    const bool masked = b1 & 0x80;
    uint64_t len = b1 & 0x7F;
    // A 7-bit length of 126 adds a 16-bit length and 127 a 64-bit one; e.g. second byte 0x7E gives
    // a 4-byte header.
    size_t headerLen = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0);
    if (b0 & 0x70) return Fail("websocket: frame with reserved bits set");
    // Frames from the server must come unmasked; a masked one is a protocol fault.
    if (masked) return Fail("websocket: the server sent a masked frame");
    ok = Fill(headerLen);
    if (!ok) return Fail(ok.error());
    if (!*ok) return Fail("websocket: connection closed in the middle of a frame");
    // The extended length follows the two fixed bytes and is big-endian.
    const uint8_t* p = in_.Pending().data() + 2;
    if (len == 126) {
      len = (uint64_t(p[0]) << 8) | p[1];
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[i];
    }
    // Only the header is consumed; payload bytes already buffered stay in in_ for Read or Control.
    in_.Consume(headerLen);

    // Continuation frames are valid only inside a fragmented message, text or binary only outside
    // one; both kinds are delivered as raw bytes.
    switch (opcode) {
      case kContinuation:
        if (!inMessage_) return Fail("websocket: continuation frame outside a message");
        break;
      case kText:
      case kBinary:
        if (inMessage_) return Fail("websocket: new message inside a fragmented one");
        break;
      case kClose:
      case kPing:
      case kPong:
        return Control(opcode, fin, len);
      default:
        return Fail(common::Sprintf("websocket: unknown opcode %d", opcode));
    }
    // Applies to data frames only and is checked before payloadLeft_ is set, so an oversized
    // length never drives any reads; control frames are bounded in Control.
    if (len > kMaxWsFrameLength)
      return Fail(common::Sprintf("websocket: frame of %d bytes exceeds the limit of %d bytes", len,
                                  kMaxWsFrameLength));
    // A non-final frame opens or continues a fragmented message; the final continuation closes it.
    inMessage_ = !fin;
    payloadLeft_ = len;
    return common::Ok();
  }

  Status Control(uint8_t opcode, bool fin, uint64_t len) {
    // Control frames must be final and carry at most 125 bytes, so the whole payload is buffered
    // at once.
    if (!fin || len > 125) return Fail("websocket: malformed control frame");
    auto ok = Fill(static_cast<size_t>(len));
    if (!ok) return Fail(ok.error());
    // An empty control frame needs no payload bytes, so an ended stream is accepted when len is 0.
    if (!*ok && len > 0) return Fail("websocket: connection closed in the middle of a frame");
    auto payload = in_.Pending().first(static_cast<size_t>(len));
    // Copied out before Consume so the answer no longer refers into in_. A ping is answered with a
    // pong holding the same bytes; a pong is dropped.
    std::vector<uint8_t> copy(payload.begin(), payload.end());
    in_.Consume(payload.size());
    if (opcode == kPing) return SendControl(kPong, copy);
    if (opcode == kClose) {
      // Answer with the status the server gave (none when it gave none), then end the stream.
      if (copy.size() > 2) copy.resize(2);
      if (copy.size() == 1) copy.clear();
      (void)SendControl(kClose, copy);
      eof_ = true;
    }
    return common::Ok();
  }

  Status SendControl(uint8_t opcode, std::span<const uint8_t> payload) {
    // Uses its own frame vector, not wbuf_, and the same lock as Write, so control answers never
    // interleave with data frames.
    std::lock_guard lk(writeMu_);
    std::vector<uint8_t> frame;
    AppendWsFrame(frame, opcode, payload, RandomMask());
    return inner_->Write(frame);
  }

  std::unique_ptr<Stream> inner_;
  // Reader's state.
  ReadAhead in_;
  // Payload bytes of the current data frame not yet returned; while nonzero the read-ahead begins
  // inside that payload.
  uint64_t payloadLeft_ = 0;
  // True from a non-final data frame until the final continuation.
  bool inMessage_ = false;
  // Set by a close frame or a clean hang-up; from then on Read returns 0.
  bool eof_ = false;
  // Writer's state (pongs and close answers come from the reader, hence the lock).
  std::mutex writeMu_;
  // Reused across writes to keep its capacity; touched only under writeMu_.
  std::vector<uint8_t> wbuf_;
};

}  // namespace

// Sized to 4 characters per started 3 bytes (16 key bytes give 24 characters), then cut to the
// count EVP_EncodeBlock reports, or to empty if it is negative.
std::string Base64Std(std::span<const uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// URL alphabet without padding, as sent in the early-data header: "+/8=" becomes "-_8".
std::string Base64UrlNoPad(std::span<const uint8_t> data) {
  std::string out = Base64Std(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// SHA-1 of key followed by kAcceptGuid, in standard Base64: 20 digest bytes give 28 characters.
std::string WsAcceptFor(std::string_view key) {
  std::string in(key);
  in += kAcceptGuid;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr);
  return Base64Std({md, n});
}

// offset says where in the 4-byte pattern data begins, so a payload can be masked in pieces; with
// offset 2 the bytes take mask[2], mask[3], mask[0], mask[1] and so on.
void WsMask(std::span<uint8_t> data, std::array<uint8_t, 4> mask, size_t offset) {
  uint8_t m[8];
  for (int i = 0; i < 8; ++i) m[i] = mask[(offset + i) & 3];
  uint64_t m64;
  std::memcpy(&m64, m, 8);
  size_t i = 0;
  // Eight bytes at a time; the mask repeats every four, so its 8-byte form lines up.
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, data.data() + i, 8);
    v ^= m64;
    std::memcpy(data.data() + i, &v, 8);
  }
  // For the tail, m[i & 7] equals mask[(offset + i) & 3], since 8 is a multiple of 4.
  for (; i < data.size(); ++i) data[i] ^= m[i & 7];
}

// Appends one final frame: the mask bit is always set, the length takes 7, 16 or 64 big-endian
// bits, then come the key and the masked payload. E.g. 300 bytes give 0xFE, 0x01, 0x2C.
void AppendWsFrame(std::vector<uint8_t>& out, uint8_t opcode, std::span<const uint8_t> payload,
                   std::array<uint8_t, 4> mask) {
  const size_t len = payload.size();
  out.push_back(static_cast<uint8_t>(0x80 | opcode));
  if (len < 126) {
    out.push_back(static_cast<uint8_t>(0x80 | len));
  } else if (len <= 0xFFFF) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
  } else {
    out.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(uint64_t(len) >> (8 * i)));
  }
  out.insert(out.end(), mask.begin(), mask.end());
  size_t start = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  // The payload is masked after being copied, so the caller's bytes stay unchanged.
  WsMask(std::span<uint8_t>(out).subspan(start), mask, 0);
}

WsClientOptions WsOptionsFor(const VlessProxy& proxy) {
  WsClientOptions o;
  o.path = proxy.ws.path.empty() ? "/" : proxy.ws.path;
  o.maxEarlyData = proxy.ws.maxEarlyData;
  o.earlyDataHeaderName = proxy.ws.earlyDataHeaderName;
  o.httpUpgrade = proxy.ws.v2rayHttpUpgrade;
  std::string host;
  // Host is pulled out of the extra headers so the request carries exactly one, from its own Host
  // line.
  for (const auto& [k, v] : proxy.ws.headers) {
    if (Lower(k) == "host")
      host = v;  // a later Host wins, as in a header map
    else
      o.headers.emplace_back(k, v);
  }
  // With no configured Host, servername or else server is used, with the port added only when it
  // differs from 443 under TLS or 80 without. A bare host holding ':' is bracketed, as an IPv6
  // literal must be in a Host header.
  if (host.empty()) {
    host = proxy.servername.empty() ? proxy.server : proxy.servername;
    const uint16_t defaultPort = proxy.tls ? 443 : 80;
    if (proxy.port != defaultPort)
      host = HostPort(host, proxy.port);
    else if (host.find(':') != std::string::npos)
      host = "[" + host + "]";
  }
  o.host = host;
  return o;
}

// Sends the upgrade request, reads and checks the 101 answer, then wraps inner in WsStream or, for
// httpUpgrade, in PrefixedStream, which passes raw bytes. Bytes of first not carried in the
// request are written through the new stream.
Result<std::unique_ptr<Stream>> WebSocketConnect(std::unique_ptr<Stream> inner,
                                                 const WsClientOptions& opts,
                                                 std::span<const uint8_t> first) {
  // Checked before any text goes into the request, so configuration cannot add header lines.
  if (!SafeHeaderText(opts.host) || !SafeHeaderText(opts.path) ||
      !SafeHeaderText(opts.earlyDataHeaderName))
    return Fail("websocket: line break in host, path or header name");
  for (const auto& [k, v] : opts.headers)
    if (!SafeHeaderText(k) || !SafeHeaderText(v) || k.empty() || k.find(':') != std::string::npos)
      return Fail(common::Sprintf("websocket: invalid header %q", k));

  // 16 random bytes give a 24-character key; with httpUpgrade it is neither sent nor checked.
  uint8_t keyBytes[16];
  RAND_bytes(keyBytes, sizeof keyBytes);
  const std::string key = Base64Std(keyBytes);

  std::string req;
  req.reserve(512);
  req += "GET " + opts.path + " HTTP/1.1\r\n";
  req += "Host: " + opts.host + "\r\n";
  req += "Upgrade: websocket\r\n";
  req += "Connection: Upgrade\r\n";
  if (!opts.httpUpgrade) {
    req += "Sec-WebSocket-Key: " + key + "\r\n";
    req += "Sec-WebSocket-Version: 13\r\n";
  }
  for (const auto& [k, v] : opts.headers) req += k + ": " + v + "\r\n";
  std::span<const uint8_t> rest = first;
  // Up to maxEarlyData bytes of first ride Base64url-encoded in the header named
  // earlyDataHeaderName; the rest goes as frames after the upgrade. E.g. a limit of 2048 and 3000
  // bytes leave 952 for a frame.
  if (!opts.httpUpgrade && opts.maxEarlyData > 0 && !first.empty()) {
    auto early = first.first(std::min<size_t>(first.size(), opts.maxEarlyData));
    req += opts.earlyDataHeaderName + ": " + Base64UrlNoPad(early) + "\r\n";
    rest = first.subspan(early.size());
  }
  req += "\r\n";
  if (auto st = inner->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}); !st)
    return Fail(Error::Wrap("websocket: send upgrade request: " + st.error().Text(), st.error()));

  // The answer's header block; bytes after it already belong to the stream.
  std::vector<uint8_t> buf(kMaxAnswerHeader);
  size_t have = 0;
  size_t headerEnd = 0;
  while (headerEnd == 0) {
    if (have == buf.size()) return Fail("websocket: the server's answer header is too long");
    auto n = inner->Read(std::span<uint8_t>(buf).subspan(have));
    if (!n)
      return Fail(Error::Wrap("websocket: read upgrade answer: " + n.error().Text(), n.error()));
    if (*n == 0)
      return Fail("websocket: the server closed the connection before answering the upgrade");
    // The search starts 3 bytes back so a blank line split across reads is found, e.g. "\r\n\r"
    // ending one read and "\n" starting the next.
    size_t from = have >= 3 ? have - 3 : 0;
    have += *n;
    std::string_view sv(reinterpret_cast<const char*>(buf.data()), have);
    size_t pos = sv.find("\r\n\r\n", from);
    if (pos != std::string_view::npos) headerEnd = pos + 4;
  }
  // head stops before the closing "\r\n\r\n".
  std::string_view head(reinterpret_cast<const char*>(buf.data()), headerEnd - 4);
  size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols"
  if (!(status.starts_with("HTTP/1.1 101") || status.starts_with("HTTP/1.0 101")) ||
      (status.size() > 12 && status[12] != ' '))
    return Fail(common::Sprintf("websocket: upgrade refused: %q", std::string(status)));
  std::string upgrade, connection, accept;
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  // Lines without a colon are skipped; for a repeated header the last one wins.
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(Trim(line.substr(0, colon)));
    std::string value(Trim(line.substr(colon + 1)));
    if (name == "upgrade")
      upgrade = value;
    else if (name == "connection")
      connection = value;
    else if (name == "sec-websocket-accept")
      accept = value;
  }
  // Upgrade must equal "websocket" as a whole, ignoring case; Connection only has to list the
  // "upgrade" token.
  if (Lower(upgrade) != "websocket" || !HasToken(connection, "upgrade"))
    return Fail("websocket: the 101 answer does not upgrade to websocket");
  if (!opts.httpUpgrade && accept != WsAcceptFor(key))
    return Fail(common::Sprintf("websocket: wrong Sec-WebSocket-Accept %q", accept));

  // Bytes read past the answer already belong to the stream and are handed over to be read first.
  std::vector<uint8_t> leftover(buf.begin() + static_cast<long>(headerEnd),
                                buf.begin() + static_cast<long>(have));
  std::unique_ptr<Stream> out;
  if (opts.httpUpgrade)
    out = std::make_unique<PrefixedStream>(std::move(inner), std::move(leftover));
  else
    out = std::make_unique<WsStream>(std::move(inner), std::move(leftover));
  // Written after the wrap, so the rest of first is framed, or passed raw under httpUpgrade, where
  // it is all of first.
  if (!rest.empty()) {
    if (auto st = out->Write(rest); !st) return Fail(st.error());
  }
  return out;
}

}  // namespace proxycore::transport

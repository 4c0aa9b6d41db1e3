// Talking to one upstream resolver: UDP, TCP (two-octet length prefix), DNS over TLS and DNS
// over HTTPS (POST application/dns-message over HTTP/1.1).

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/resolve.h"
#include "proxycore/dns_internal.h"
#include "proxycore/outbound.h"

namespace proxycore::dns_internal {
namespace {

// Upper bound on one DNS answer, the largest a two-octet length prefix can state. kMaxHttpHeader
// bounds the HTTP head read for DNS over HTTPS.
constexpr size_t kMaxAnswer = 65535;
constexpr size_t kMaxHttpHeader = 16 << 10;

// Streams and packet flows block without a deadline of their own: this closes the carrier when
// the context ends, which wakes the blocked read.
class Watchdog {
 public:
  // The thread waits on a child context, which ends when the caller's context ends or when the
  // destructor cancels it. If finished_ is still false when it wakes, the carrier is closed.
  Watchdog(const common::Context& ctx, std::function<void()> close)
      : ctx_(common::Context::WithCancel(ctx)), close_(std::move(close)) {
    thread_ = std::jthread([this] {
      ctx_.SleepFor(std::chrono::hours(1));
      if (!finished_.load()) close_();
    });
  }
  // finished_ is set before the cancel, so the woken thread skips close_. thread_ is declared
  // last, so it is joined before close_ and ctx_ are destroyed.
  ~Watchdog() {
    finished_.store(true);
    ctx_.Cancel();
  }

 private:
  common::Context ctx_;
  std::function<void()> close_;
  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

// A zero-byte read means the peer closed the stream, and it counts as a failure if buf is not yet
// full.
common::Status ReadFull(Stream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(buf.subspan(got));
    if (!n) return common::Fail(n.error());
    if (*n == 0) return common::Fail("connection closed early");
    got += *n;
  }
  return common::Ok();
}

// When the watchdog closed the carrier, the error reported is the context's reason, such as a
// deadline, not the error from the closed stream.
std::string TimeoutOr(const common::Context& ctx, const common::Error& e) {
  return ctx.Done() ? std::string(ctx.Err()) : e.Text();
}

// Example: a 300-byte query is sent after the prefix bytes 0x01 0x2C. The answer's own prefix
// gives the exact number of bytes read next.
common::Result<std::vector<uint8_t>> OverStream(const common::Context& ctx, Stream& s,
                                                std::span<const uint8_t> query) {
  std::vector<uint8_t> out;
  out.reserve(query.size() + 2);
  out.push_back(uint8_t(query.size() >> 8));
  out.push_back(uint8_t(query.size()));
  out.insert(out.end(), query.begin(), query.end());
  if (auto w = s.Write(out); !w) return common::Fail(TimeoutOr(ctx, w.error()));
  uint8_t len[2];
  if (auto r = ReadFull(s, len); !r) return common::Fail(TimeoutOr(ctx, r.error()));
  std::vector<uint8_t> answer(size_t(len[0]) << 8 | len[1]);
  if (auto r = ReadFull(s, answer); !r) return common::Fail(TimeoutOr(ctx, r.error()));
  return answer;
}

common::Result<std::vector<uint8_t>> OverHttp(const common::Context& ctx, Stream& s,
                                              const DnsUpstream& up,
                                              std::span<const uint8_t> query) {
  // A host containing ':' is an IPv6 literal and goes in brackets; the port is written only when
  // it is not 443.
  std::string host = up.host.find(':') != std::string::npos ? "[" + up.host + "]" : up.host;
  if (up.port != 443) host += ":" + std::to_string(up.port);
  std::string req = "POST " + up.path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nContent-Type: application/dns-message\r\nAccept: "
                    "application/dns-message\r\nContent-Length: " +
                    std::to_string(query.size()) + "\r\nConnection: close\r\n\r\n";
  req.append(reinterpret_cast<const char*>(query.data()), query.size());
  if (auto w = s.Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())); !w)
    return common::Fail(TimeoutOr(ctx, w.error()));
  // Connection: close lets the answer end where the stream ends; a Content-Length answer is
  // taken as soon as it is complete.
  std::string resp;
  uint8_t buf[4096];
  // Reading stops once the buffer passes kMaxAnswer + kMaxHttpHeader bytes. HttpBody is tried
  // before each read, so a complete answer is taken without waiting for the server to close.
  while (resp.size() <= kMaxAnswer + kMaxHttpHeader) {
    if (auto body = HttpBody(resp); body) return body;
    auto n = s.Read(buf);
    if (!n) return common::Fail(TimeoutOr(ctx, n.error()));
    if (*n == 0) break;
    resp.append(reinterpret_cast<const char*>(buf), *n);
  }
  auto body = HttpBody(resp);
  // Reached when the stream ended, or the size limit was hit, without a complete body.
  if (!body && resp.find("\r\n\r\n") != std::string::npos &&
      resp.find("Content-Length") == std::string::npos &&
      resp.find("content-length") == std::string::npos) {
    // No length: everything up to the end of the stream is the body.
    auto start = resp.find("\r\n\r\n") + 4;
    if (resp.starts_with("HTTP/1.1 200") || resp.starts_with("HTTP/1.0 200"))
      return std::vector<uint8_t>(resp.begin() + long(start), resp.end());
  }
  return body;
}

}  // namespace

// Parses a buffered HTTP/1.x answer whose status must be 200. A chunked body is decoded; otherwise
// Content-Length must be present and the body must be complete. "incomplete" means more bytes
// could still complete it, and OverHttp relies on that to keep reading.
common::Result<std::vector<uint8_t>> HttpBody(std::string_view r) {
  auto end = r.find("\r\n\r\n");
  if (end == std::string_view::npos) return common::Fail("incomplete HTTP answer");
  std::string_view head = r.substr(0, end);
  auto sp = head.find(' ');
  // Requiring head.size() >= sp + 4 ensures three status characters follow the first space.
  if (!head.starts_with("HTTP/1.") || sp == std::string_view::npos || head.size() < sp + 4)
    return common::Fail("not an HTTP answer");
  std::string_view status = head.substr(sp + 1, 3);
  if (status != "200") return common::Fail("HTTP status " + std::string(status));
  std::optional<size_t> length;
  bool chunked = false;
  size_t pos = head.find("\r\n");
  // Header lines start after the status line. Names are compared in lower case, and values lose
  // their leading spaces.
  while (pos != std::string_view::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? head.npos : next - pos - 2);
    pos = next;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key;
    for (char c : line.substr(0, colon)) key += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (key == "content-length") {
      size_t n = 0;
      // At most six digits are accepted, then the kMaxAnswer limit applies: "70000" is rejected as
      // too large.
      if (v.empty() || v.size() > 6) return common::Fail("bad Content-Length");
      for (char c : v) {
        if (c < '0' || c > '9') return common::Fail("bad Content-Length");
        n = n * 10 + size_t(c - '0');
      }
      if (n > kMaxAnswer) return common::Fail("answer too large");
      length = n;
    } else if (key == "transfer-encoding") {
      chunked = v.find("chunked") != std::string_view::npos;
    }
  }
  std::string_view body = r.substr(end + 4);
  // Example: "5\r\nhello\r\n0\r\n\r\n" yields "hello". Chunk extensions after ';' are dropped, and
  // trailers after the zero-size chunk are not read. Chunked encoding takes precedence over
  // Content-Length.
  if (chunked) {
    std::vector<uint8_t> out;
    while (true) {
      auto eol = body.find("\r\n");
      if (eol == std::string_view::npos) return common::Fail("incomplete HTTP answer");
      size_t n = 0;
      std::string_view hex = body.substr(0, eol);
      if (auto semi = hex.find(';'); semi != std::string_view::npos) hex = hex.substr(0, semi);
      if (hex.empty() || hex.size() > 5) return common::Fail("bad chunk size");
      for (char c : hex) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return common::Fail("bad chunk size");
        n = n * 16 + size_t(d);
      }
      body.remove_prefix(eol + 2);
      if (n == 0) return out;
      // Each chunk must be followed by its CRLF, hence n + 2.
      if (body.size() < n + 2) return common::Fail("incomplete HTTP answer");
      if (out.size() + n > kMaxAnswer) return common::Fail("answer too large");
      out.insert(out.end(), body.begin(), body.begin() + long(n));
      body.remove_prefix(n + 2);
    }
  }
  if (!length) return common::Fail("incomplete HTTP answer");
  if (body.size() < *length) return common::Fail("incomplete HTTP answer");
  return std::vector<uint8_t>(body.begin(), body.begin() + long(*length));
}

// Sends one query to one address of an upstream and returns the raw answer. The dialer chooses the
// path, and physical asks it for the direct one.
common::Result<std::vector<uint8_t>> Exchange(const common::Context& ctx, const DnsDialer& dialer,
                                              const DnsUpstream& up, const IP& ip, bool physical,
                                              std::span<const uint8_t> query) {
  Endpoint ep{ip, "", up.port};
  // Twelve bytes is the DNS header size; the id in bytes 0–1 and the flags in byte 2 are read
  // below.
  if (query.size() < 12) return common::Fail("dns: query too short");
  if (up.kind == DnsUpstream::Kind::Udp) {
    if (!dialer.dialUDP) return common::Fail("dns: no UDP dialer");
    auto conn = dialer.dialUDP(ctx, ep, physical);
    if (!conn) return common::Fail(conn.error());
    PacketConn& c = **conn;
    // dog is declared after conn, so it is destroyed first and its thread never closes a
    // connection that has already been freed.
    Watchdog dog(ctx, [&c] { c.Close(); });
    if (auto w = c.WritePacket(query); !w) return common::Fail(TimeoutOr(ctx, w.error()));
    std::vector<uint8_t> buf(kMaxAnswer);
    while (true) {
      auto n = c.ReadPacket(buf);
      if (!n) return common::Fail(TimeoutOr(ctx, n.error()));
      // Answers to someone else's query (or stale ones) are not ours.
      if (*n < 12 || buf[0] != query[0] || buf[1] != query[1] || !(buf[2] & 0x80)) continue;
      // 0x02 of byte 2 is the TC bit. The same address and port are then asked again through a
      // copy of the upstream set to TCP.
      if (buf[2] & 0x02) break;  // truncated: ask again over TCP
      buf.resize(*n);
      return buf;
    }
    DnsUpstream tcp = up;
    tcp.kind = DnsUpstream::Kind::Tcp;
    return Exchange(ctx, dialer, tcp, ip, physical, query);
  }

  if (!dialer.dialTCP) return common::Fail("dns: no TCP dialer");
  auto s = dialer.dialTCP(ctx, ep, physical);
  if (!s) return common::Fail(s.error());
  std::unique_ptr<Stream> stream = std::move(*s);
  if (up.kind == DnsUpstream::Kind::Tls || up.kind == DnsUpstream::Kind::Https) {
    TlsOptions opts;
    // The TLS server name is up.host, the configured name, while the connection goes to ip.
    opts.serverName = up.host;
    if (up.kind == DnsUpstream::Kind::Https) opts.alpn = {"http/1.1"};
    auto t = NewTlsStream(ctx, std::move(stream), opts);
    if (!t) return common::Fail(t.error());
    stream = std::move(*t);
  }
  Stream& st = *stream;
  Watchdog dog(ctx, [&st] { st.Close(); });
  if (up.kind == DnsUpstream::Kind::Https) return OverHttp(ctx, st, up, query);
  auto answer = OverStream(ctx, st, query);
  // TCP and TLS answers must echo the query's id in their first two bytes.
  if (answer && (answer->size() < 2 || (*answer)[0] != query[0] || (*answer)[1] != query[1]))
    return common::Fail("dns: the answer does not match the query");
  return answer;
}

// Both a lookup error and an empty address list count as failures.
common::Result<std::vector<IP>> SystemResolve(const std::string& name) {
  auto found = LookupSystem(name);
  if (found.error)
    return common::Fail("system resolver: " + platform::AddressLookupErrorText(found.error));
  if (found.ips.empty()) return common::Fail("system resolver: no address for \"" + name + "\"");
  return std::move(found.ips);
}

}  // namespace proxycore::dns_internal

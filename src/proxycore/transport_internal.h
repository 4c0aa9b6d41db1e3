#pragma once
// Internals of the outbounds and their transports, shared by their .cpp files, the tests and the
// fuzz target: the handshake watchdog, the WebSocket client, the VLESS header codec and the
// VLESS stream that waits for the flow's first bytes before it speaks.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "proxycore/config.h"
#include "proxycore/netaddr.h"
#include "proxycore/outbound.h"
#include "proxycore/stream.h"

namespace proxycore::transport {

// "1.2.3.4:443" or "[::1]:443".
std::string HostPort(const IP& ip, uint16_t port);
std::string HostPort(const std::string& host, uint16_t port);

// Resolves `host` (an IP literal stands for itself; otherwise env.resolve, or the system
// resolver when the core set none) and connects to each address in order until one answers.
// Errors read "dial tcp host:port: cause".
common::Result<platform::NetSocket> DialTCPHost(const DialEnv& env, const common::Context& ctx,
                                                const std::string& host, uint16_t port);
common::Result<std::vector<IP>> ResolveHost(const DialEnv& env, const common::Context& ctx,
                                            const std::string& host);

// A connected datagram socket (taking ownership) as a PacketConn; Close wakes a blocked read.
std::unique_ptr<PacketConn> NewSocketPacketConn(platform::NetSocket fd);

// Calls `onExpire` once when `ctx` ends (deadline or cancel) while the guard lives; the
// destructor waits for a running call. Handshakes over blocking streams use it to Close the
// stream, which wakes the blocked Read/Write.
class DeadlineGuard {
 public:
  DeadlineGuard(const common::Context& ctx, std::function<void()> onExpire);
  ~DeadlineGuard();
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;
  // Whether onExpire ran.
  bool Fired() const;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// A handshake's context: the caller's, capped at `cap` when it has no earlier deadline.
common::Context HandshakeContext(const common::Context& ctx, std::chrono::milliseconds cap);

// Bytes read ahead from a stream and handed out in whole units (frame headers, datagrams).
class ReadAhead {
 public:
  // `already`: bytes that arrived before (they come first).
  explicit ReadAhead(size_t capacity, std::vector<uint8_t> already = {});
  // Makes `n` bytes available in Pending(). False: the stream ended before any byte; an end
  // inside the n bytes fails with `cutError`.
  common::Result<bool> Fill(Stream& from, size_t n, std::string_view cutError);
  std::span<const uint8_t> Pending() const { return {buf_.data() + pos_, len_ - pos_}; }
  void Consume(size_t n) { pos_ += n; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
};

// Base64 without line breaks: standard alphabet with padding, or URL-safe without padding.
std::string Base64Std(std::span<const uint8_t> data);
std::string Base64UrlNoPad(std::span<const uint8_t> data);

// ---- WebSocket client ----------------------------------------------------------------------

struct WsClientOptions {
  std::string host;  // the Host header
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers, Host excluded
  uint32_t maxEarlyData = 0;
  std::string earlyDataHeaderName = "Sec-WebSocket-Protocol";
  bool httpUpgrade = false;  // after 101: raw bytes, no framing
};

// The largest data frame a server may send us; longer ones are refused as absurd.
inline constexpr uint64_t kMaxWsFrameLength = 64ull << 20;

// The options for a configured proxy: Host from the ws-opts headers, else the server name,
// else the server (with the port when it is not the scheme's default).
WsClientOptions WsOptionsFor(const VlessProxy& proxy);

// Runs the upgrade over `inner` and gives the WebSocket stream. Up to maxEarlyData first bytes of
// `first` ride in the upgrade request (the rest follows in the first frame); all of `first` is
// sent on success. Fails on anything but a correct 101 answer. The caller bounds the time with a
// DeadlineGuard that closes `inner`.
common::Result<std::unique_ptr<Stream>> WebSocketConnect(std::unique_ptr<Stream> inner,
                                                         const WsClientOptions& opts,
                                                         std::span<const uint8_t> first);

// Builds one client frame (FIN set, masked with `mask`) carrying `payload`.
void AppendWsFrame(std::vector<uint8_t>& out, uint8_t opcode, std::span<const uint8_t> payload,
                   std::array<uint8_t, 4> mask);
// XORs `data` with the mask, starting at mask position `offset % 4`.
void WsMask(std::span<uint8_t> data, std::array<uint8_t, 4> mask, size_t offset);
// The Sec-WebSocket-Accept value for a key.
std::string WsAcceptFor(std::string_view key);

// ---- VLESS ----------------------------------------------------------------------------------

enum class VlessCommand : uint8_t { Tcp = 1, Udp = 2 };

// Appends the request header for `dst` (a domain when one is known, else its IP). Fails for a
// domain longer than 255 bytes or an endpoint with neither.
common::Status AppendVlessRequest(std::vector<uint8_t>& out, const std::array<uint8_t, 16>& uuid,
                                  VlessCommand cmd, const Endpoint& dst);

// Strips the response header (version, add-ons length N, N bytes) from the front of the
// server's bytes, fed in any pieces. A version other than ours means the far end speaks
// something else: its bytes must not reach the application as data.
class VlessResponseParser {
 public:
  // Consumes header bytes from the front of `data`; returns how many. Once Done() or Failed(),
  // consumes 0.
  size_t Feed(std::span<const uint8_t> data);
  bool Done() const { return state_ == State::Done; }
  bool Failed() const { return state_ == State::Bad; }
  // The error of a failed answer.
  common::Error Error() const;

 private:
  enum class State { Version, AddonsLength, Addons, Done, Bad } state_ = State::Version;
  size_t addonsLeft_ = 0;
  uint8_t version_ = 0;
};

// Sets up the carrier of a VLESS flow and sends `first` (request header and first payload) over
// it, ideally in one write; gives the carrier.
using VlessStarter =
    std::function<common::Result<std::unique_ptr<Stream>>(std::span<const uint8_t> first)>;
// Closes whatever the starter holds before it ran (wakes a start in progress).
using VlessAbort = std::function<void()>;

// How long a Read before any Write waits for the flow's first bytes before the request header
// goes out alone (protocols where the server speaks first).
inline constexpr std::chrono::milliseconds kFirstPayloadWait{100};

// A VLESS TCP stream: the request header rides with the first Write.
std::unique_ptr<Stream> NewVlessStream(
    std::vector<uint8_t> requestHeader, VlessStarter start, VlessAbort abort,
    std::chrono::milliseconds firstPayloadWait = kFirstPayloadWait);
// A VLESS UDP flow: the request header rides with the first datagram; each datagram is framed
// with a 2-byte big-endian length in both directions.
std::unique_ptr<PacketConn> NewVlessPacketConn(std::vector<uint8_t> requestHeader,
                                               VlessStarter start, VlessAbort abort);

}  // namespace proxycore::transport

// Throughput of our VLESS outbound against v2ray's own VLESS client, side by side in one run:
// both talk to the same v2ray server on 127.0.0.1 (TCP, TLS, WebSocket), which forwards to a
// local source/sink. For each transport and direction it prints both figures and their ratio.
// The relay of the TUN path copies with 16–64 KiB buffers through Read/Write; so does this.
//
//   transport_bench [MiB per run]      (default 512)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "proxycore/config.h"
#include "proxycore/outbound.h"
#include "proxycore_transport/test_certs.h"
#include "proxycore_transport/test_servers.h"
#include "proxycore_transport/v2ray_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using proxycore::Stream;

// The same id goes to the peer's inbound, the peer's client outbound and our proxy through
// ParseUUID, so all three authenticate alike.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Used for every Read and Write buffer here and for the sink's buffer.
constexpr size_t kChunk = 64 * 1024;

// The far end: the first byte says 'U' (we send `total` bytes; it counts them) or 'D' (it sends
// `total` bytes).
struct SourceSink {
  size_t total;
  // Atomic because Serve runs on the server's worker threads.
  std::atomic<size_t> received{0};
  // Declared after total and received, so both are initialised before the server starts accepting
  // and calling Serve.
  testservers::TcpServer server{[this](int fd) { Serve(fd); }};

  explicit SourceSink(size_t t) : total(t) {}
  void Serve(int fd) {
    char mode;
    // MSG_WAITALL waits until the single mode byte has arrived.
    if (recv(fd, &mode, 1, MSG_WAITALL) != 1) return;
    std::vector<char> buf(kChunk);
    if (mode == 'U') {
      size_t got = 0;
      while (got < total) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      received = got;
      // The one-byte reply tells the client every byte was counted, which ends its uplink timing;
      // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
      send(fd, "k", 1, MSG_NOSIGNAL);
    } else {
      for (size_t sent = 0; sent < total;) {
        ssize_t n = send(fd, buf.data(), std::min(buf.size(), total - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    // Ending the write side lets the reader see end-of-stream in either mode.
    shutdown(fd, SHUT_WR);
  }
};

// Moves `total` bytes up or down over a Stream; returns Gbit/s (0 on failure).
double Run(Stream& s, char mode, size_t total) {
  std::vector<uint8_t> buf(kChunk, 'x');
  auto start = Clock::now();
  buf[0] = static_cast<uint8_t>(mode);
  // The clock starts before the mode byte, so time spent before the first write completes is part
  // of the figure.
  if (!s.Write(std::span<const uint8_t>(buf).first(1))) return 0;
  size_t moved = 0;
  if (mode == 'U') {
    while (moved < total) {
      size_t n = std::min(kChunk, total - moved);
      if (!s.Write(std::span<const uint8_t>(buf).first(n))) return 0;
      moved += n;
    }
    auto n = s.Read(buf);  // the sink's "k" once it counted everything
    if (!n || *n == 0) return 0;
  } else {
    while (moved < total) {
      auto n = s.Read(buf);
      if (!n || *n == 0) return 0;
      // Counts bytes until total has arrived; an early end or error yields 0.
      moved += *n;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Bytes times 8 over seconds over 1e9: 536,870,912 bytes in 2 s gives about 2.15 Gbit/s.
  return static_cast<double>(total) * 8 / secs / 1e9;
}

// Returns -1 when the connect fails; SOCK_CLOEXEC keeps the descriptor out of child processes.
int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// v2ray as the client: a dokodemo-door port forwarding to `dst` through a VLESS outbound.
std::string ClientConfig(uint16_t listen, uint16_t server, uint16_t dst, const std::string& net,
                         bool tls) {
  using nlohmann::json;
  json stream = {{"network", net}};
  if (net == "ws") stream["wsSettings"] = {{"path", "/vl"}};
  if (tls)
    stream["security"] = "tls",
    stream["tlsSettings"] = {{"serverName", "vless.test"}, {"allowInsecure", true}};
  json cfg = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       json::array(
           {{{"listen", "127.0.0.1"},
             {"port", listen},
             {"protocol", "dokodemo-door"},
             {"settings", {{"address", "127.0.0.1"}, {"port", dst}, {"network", "tcp"}}}}})},
      {"outbounds",
       json::array(
           {{{"protocol", "vless"},
             {"settings",
              {{"vnext", json::array({{{"address", "127.0.0.1"},
                                       {"port", server},
                                       {"users", json::array({{{"id", kUuid},
                                                               {"encryption", "none"}}})}}})}}},
             {"streamSettings", stream}}})},
  };
  return cfg.dump(2);
}

}  // namespace

int main(int argc, char** argv) {
  // A missing peer program counts as a skip, so the exit status stays 0.
  if (!v2raypeer::V2rayPeer::Available()) {
    std::printf("transport_bench: skipped (v2ray is not installed)\n");
    return 0;
  }
  // The MiB count is shifted by 20: the default 512 gives 536,870,912 bytes; stoul throws on a
  // non-number.
  const size_t total = (argc > 1 ? std::stoul(argv[1]) : 512) << 20;
  SourceSink far(total);
  struct Case {
    const char* name;
    std::string network;
    bool tls;
  } cases[] = {
      {"tcp", "tcp", false}, {"tls", "tcp", true}, {"ws", "ws", false}, {"ws+tls", "ws", true}};
  std::printf("%-8s %-5s %12s %12s %7s\n", "carrier", "dir", "ours Gbit/s", "v2ray Gbit/s",
              "ratio");
  for (const auto& c : cases) {
    // Both peers are created per case and end with the iteration.
    v2raypeer::V2rayPeer server, client;
    v2raypeer::VlessInbound in;
    in.port = testservers::FreePort();
    in.uuid = kUuid;
    in.network = c.network;
    in.wsPath = "/vl";
    // A certificate is made each case but written to files only for TLS cases.
    auto cert = testcerts::Make("vless.test", "DNS:vless.test");
    if (c.tls) {
      in.certFile = server.Dir() + "/cert.pem";
      in.keyFile = server.Dir() + "/key.pem";
      cert.WriteFiles(in.certFile, in.keyFile);
    }
    // An empty string means started; any error ends the whole run with status 1.
    if (auto err = server.Start(v2raypeer::ServerConfig(in), in.port); !err.empty()) {
      std::printf("%s: %s\n", c.name, err.c_str());
      return 1;
    }
    uint16_t door = testservers::FreePort();
    if (auto err =
            client.Start(ClientConfig(door, in.port, far.server.port(), c.network, c.tls), door);
        !err.empty()) {
      std::printf("%s: v2ray client: %s\n", c.name, err.c_str());
      return 1;
    }

    proxycore::VlessProxy proxy;
    proxy.name = c.name;
    proxy.server = "127.0.0.1";
    proxy.port = in.port;
    proxy.uuid = proxycore::ParseUUID(kUuid).value();
    proxy.tls = c.tls;
    proxy.servername = "vless.test";
    // Our side pins the server certificate by its SHA-256 digest.
    proxy.fingerprint = c.tls ? cert.sha256 : std::vector<uint8_t>{};
    if (c.network == "ws") {
      proxy.network = proxycore::VlessProxy::Network::Ws;
      proxy.ws.path = "/vl";
    }
    auto ob = proxycore::NewVlessOutbound(proxy, std::make_shared<proxycore::DialEnv>());
    if (!ob) {
      std::printf("%s: %s\n", c.name, ob.error().Text().c_str());
      return 1;
    }
    // For each direction, ours and the peer client run back to back over fresh connections to the
    // same sink.
    for (char mode : {'U', 'D'}) {
      proxycore::Endpoint dst{proxycore::IP::Parse("127.0.0.1"), "", far.server.port()};
      auto s = (*ob)->DialTCP(common::Context::Background(), dst);
      // A failed dial is recorded as 0 rather than skipped.
      double ours = s ? Run(**s, mode, total) : 0;
      int fd = Connect(door);
      double theirs = 0;
      if (fd >= 0) {
        auto plain = proxycore::NewSocketStream(fd);
        theirs = Run(*plain, mode, total);
      }
      std::printf("%-8s %-5s %12.2f %12.2f %7.2f\n", c.name, mode == 'U' ? "up" : "down", ours,
                  theirs, theirs > 0 ? ours / theirs : 0.0);
      std::fflush(stdout);
    }
  }
  return 0;
}

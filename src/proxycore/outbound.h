#pragma once
// Outbounds: where a flow goes once the rules chose. DIRECT dials from the physical interface;
// a VLESS proxy dials its server (TCP, TLS, WebSocket) and speaks VLESS over it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/netsocket.h"
#include "proxycore/config.h"
#include "proxycore/log.h"
#include "proxycore/netaddr.h"
#include "proxycore/stream.h"

namespace proxycore {

// What every outbound socket needs from the core: the interface to bind to (so that nothing
// loops into the TUN), name resolution for servers and DIRECT destinations, and the log.
class DialEnv {
 public:
  // The physical interface outbound sockets are bound to; empty: unbound.
  // The core updates it when the default route changes.
  void SetBindInterface(std::string name);
  std::string BindInterface() const;

  // Resolves a host name (an IP literal resolves to itself). Set by the core: the proxies'
  // names go through `proxy-server-nameserver`/`default-nameserver`/the system resolver.
  std::function<common::Result<std::vector<IP>>(const common::Context&, const std::string&)>
      resolve;
  LogSink log;
  std::chrono::milliseconds connectTimeout{5000};

  // A TCP socket connected to `ip:port` (bound to the interface), or an error. The caller owns
  // the descriptor.
  common::Result<platform::NetSocket> DialTCPSocket(const common::Context& ctx, const IP& ip,
                                                    uint16_t port) const;
  // A UDP socket bound to the interface and connected to `ip:port`.
  common::Result<platform::NetSocket> DialUDPSocket(const IP& ip, uint16_t port) const;

 private:
  mutable std::mutex mu_;
  std::string bindInterface_;
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual const std::string& Name() const = 0;
  // Whether UDP flows may use this outbound.
  virtual bool SupportsUDP() const = 0;
  // The servers this outbound dials (kept on the physical route by auto-route); empty for DIRECT.
  virtual std::vector<std::string> ServerHosts() const = 0;
  virtual common::Result<std::unique_ptr<Stream>> DialTCP(const common::Context& ctx,
                                                          const Endpoint& dst) = 0;
  virtual common::Result<std::unique_ptr<PacketConn>> DialUDP(const common::Context& ctx,
                                                              const Endpoint& dst) = 0;
};

// DIRECT: a plain socket from the physical interface; a domain destination is resolved first.
std::unique_ptr<Outbound> NewDirectOutbound(std::shared_ptr<DialEnv> env);

// A VLESS proxy of the configuration. Settings we do not support were refused by ParseConfig.
common::Result<std::unique_ptr<Outbound>> NewVlessOutbound(const VlessProxy& proxy,
                                                           std::shared_ptr<DialEnv> env);

// Wraps a connected socket descriptor (taking ownership) as a Stream.
std::unique_ptr<Stream> NewSocketStream(platform::NetSocket fd);

struct TlsOptions {
  std::string serverName;  // SNI and, without a fingerprint, the name checked in the certificate
  std::vector<std::string> alpn;
  bool skipCertVerify = false;
  // SHA-256 of the leaf certificate: when set, the certificate is accepted exactly when it
  // matches, whatever its chain; otherwise the system's CAs verify it.
  std::vector<uint8_t> fingerprint;
};

// Runs a TLS client handshake over `inner` (a plain stream, or anything else) and gives the
// protected stream. Used by the VLESS transport and by the DNS upstreams (tls://, https://).
common::Result<std::unique_ptr<Stream>> NewTlsStream(const common::Context& ctx,
                                                     std::unique_ptr<Stream> inner,
                                                     const TlsOptions& options);

}  // namespace proxycore

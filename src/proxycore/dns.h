#pragma once
// DNS for the TUN: answers the queries that dns-hijack catches, in fake-IP or real-IP mode, from
// `hosts` and the upstreams, and resolves names for the rules and the outbounds.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "proxycore/config.h"
#include "proxycore/log.h"
#include "proxycore/netaddr.h"
#include "proxycore/stream.h"

namespace proxycore {

// How upstream queries reach their server: the core routes them through the rules, so these
// dial through the chosen outbound. `physical` asks for the physical path (for the proxies' own
// server names and the default nameservers).
struct DnsDialer {
  std::function<common::Result<std::unique_ptr<Stream>>(const common::Context&, const Endpoint&,
                                                        bool physical)>
      dialTCP;
  std::function<common::Result<std::unique_ptr<PacketConn>>(const common::Context&, const Endpoint&,
                                                            bool physical)>
      dialUDP;
};

class DnsServer {
 public:
  virtual ~DnsServer() = default;
  // Answers one DNS message (as carried in a UDP datagram or after the TCP length prefix).
  // An error means: drop the query (unparseable input).
  virtual common::Result<std::vector<uint8_t>> Handle(const common::Context& ctx,
                                                      std::span<const uint8_t> query) = 0;
  // The domain behind a fake address, when `ip` is one this server handed out.
  virtual std::optional<std::string> DomainForFakeIP(const IP& ip) const = 0;
  virtual bool IsFakeIP(const IP& ip) const = 0;
  // Real addresses of a name: hosts, then the nameservers (cached per TTL).
  virtual common::Result<std::vector<IP>> Resolve(const common::Context& ctx,
                                                  const std::string& domain) = 0;
  // Resolves a proxy server's name: proxy-server-nameserver, else default-nameserver, else the
  // system resolver, always on the physical path.
  virtual common::Result<std::vector<IP>> ResolveProxyServer(const common::Context& ctx,
                                                             const std::string& domain) = 0;
};

common::Result<std::unique_ptr<DnsServer>> NewDnsServer(const Config& cfg, DnsDialer dialer,
                                                        LogSink log);

namespace dnsmsg {
// The parts of a DNS message the core looks at. Parse never reads past the input and refuses
// malformed messages (compression loops, lengths past the end) with an error.
struct Question {
  std::string name;  // lower case, no trailing dot
  uint16_t qtype = 0;
  uint16_t qclass = 0;
};
struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = 1;
  uint32_t ttl = 0;
  std::vector<uint8_t> data;  // A: 4 bytes, AAAA: 16 bytes; others raw
};
struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
};
common::Result<Message> Parse(std::span<const uint8_t> bytes);
std::vector<uint8_t> Build(const Message& msg);
}  // namespace dnsmsg

}  // namespace proxycore

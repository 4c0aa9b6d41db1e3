#pragma once
// The configuration language of the proxy core: the subset of the widely used rule-based proxy
// format that we accept, received as JSON. ParseConfig turns the document into these records;
// unknown keys are logged at info level and ignored, a known key with a value we cannot honour
// fails with an error that names the key and the value.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "proxycore/log.h"
#include "proxycore/netaddr.h"

namespace proxycore {

enum class Mode { Rule, Global, Direct };

struct WsOptions {
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // in document order
  uint32_t maxEarlyData = 0;
  std::string earlyDataHeaderName = "Sec-WebSocket-Protocol";
  bool v2rayHttpUpgrade = false;
};

// One `type: vless` entry of `proxies`.
struct VlessProxy {
  std::string name;
  std::string server;  // host name or IP literal
  uint16_t port = 0;
  bool udp = false;
  std::array<uint8_t, 16> uuid{};

  bool tls = false;
  std::string servername;  // SNI; empty: the server
  std::vector<std::string> alpn;
  bool skipCertVerify = false;
  std::vector<uint8_t> fingerprint;  // SHA-256 of the leaf certificate (32 bytes) or empty
  std::string clientFingerprint;     // accepted, not honoured (logged once)

  enum class Network { Tcp, Ws } network = Network::Tcp;
  WsOptions ws;
};

struct ProxyGroup {
  std::string name;
  enum class Type { Select, UrlTest, Fallback } type = Type::Select;
  std::vector<std::string> proxies;  // names of proxies, groups or built-ins, in order
  std::string url;                   // url-test / fallback probe
  uint32_t intervalSeconds = 300;
  uint32_t toleranceMs = 0;
};

// A DNS upstream: "1.2.3.4", "udp://1.2.3.4:53", "tcp://...", "tls://host:853",
// "https://host/dns-query".
struct DnsUpstream {
  enum class Kind { Udp, Tcp, Tls, Https } kind = Kind::Udp;
  std::string host;  // IP literal or name
  uint16_t port = 53;
  std::string path;  // https only
  std::string text;  // as written, for logs
};

struct DnsConfig {
  bool enable = false;
  bool ipv6 = false;
  enum class EnhancedMode { Normal, FakeIP } enhancedMode = EnhancedMode::Normal;
  CIDR fakeIPRange = *CIDR::Parse("198.18.0.1/16");
  // Addresses the pool leaves out: the TUN's own subnet when `tun.inet4-address` was left at its
  // default inside the fake-IP range (both defaults lie in 198.18.0.0/16).
  std::optional<CIDR> fakeIPExclude;
  std::vector<std::string> fakeIPFilter;  // "+.a.com" means a.com and its subdomains
  std::vector<IP> defaultNameserver;
  std::vector<DnsUpstream> nameserver;
  std::vector<DnsUpstream> proxyServerNameserver;
};

// `dns-hijack` entry: "any:53", "tcp://any:53", "udp://1.2.3.4:53", "1.2.3.4:53".
struct DnsHijack {
  bool tcp = false;      // tcp:// given (else UDP)
  std::optional<IP> ip;  // nullopt: any
  uint16_t port = 53;
};

struct TunConfig {
  bool enable = false;
  std::string device;
  std::string stack = "system";  // as asked; one stack serves all
  uint32_t mtu = 9000;
  CIDR inet4Address = *CIDR::Parse("198.18.0.1/30");
  // The adapter's own address as written in inet4-address (the prefix above has its host bits
  // cleared).
  IP inet4Host = *IP::Parse("198.18.0.1");
  bool autoRoute = false;
  bool autoDetectInterface = false;
  std::vector<DnsHijack> dnsHijack;
  std::vector<CIDR> routeAddress;
  std::vector<CIDR> routeExcludeAddress;
  uint32_t udpTimeoutSeconds = 300;
};

struct Config {
  Mode mode = Mode::Rule;
  LogLevel logLevel = LogLevel::Info;
  bool ipv6 = false;
  std::vector<VlessProxy> proxies;
  std::vector<ProxyGroup> groups;
  std::vector<std::string> rules;  // the rule texts as written; the router parses them
  DnsConfig dns;
  TunConfig tun;
  std::map<std::string, IP> hosts;  // lower-case domain to address
};

// A UUID in its 8-4-4-4-12 hex form (either case) as 16 bytes; nullopt for anything else.
std::optional<std::array<uint8_t, 16>> ParseUUID(std::string_view text);

// Reads a configuration document (JSON). Semantic checks that need the rules (targets that
// exist) are the router's; everything else is checked here.
common::Result<Config> ParseConfig(std::string_view json, const LogSink& log);

}  // namespace proxycore

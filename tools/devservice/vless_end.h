#pragma once
// The simulator's VLESS end: Debian's v2ray runs as the service's VLESS server with one client
// id per account, over TLS (a certificate the simulator makes, pinned by its fingerprint in the
// configurations) and over WebSocket inside TLS. The configuration a VLESS connection downloads
// is written in the proxy core's language and points at this server.

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace devservice {

// The certificate of the VLESS server, kept with the accounts so that its fingerprint (and so
// every configuration) survives a restart of the simulator.
struct VlessCert {
  std::string certPEM;
  std::string keyPEM;
};

// A self-signed certificate (P-256) for serverName. Returns an error text.
std::optional<std::string> MakeVlessCert(const std::string& serverName, VlessCert& out);
// The lower-case hex SHA-256 of the certificate's DER form; empty when it cannot be read.
std::string CertFingerprint(const std::string& certPEM);
// A random version-4 UUID in its textual form.
std::string NewUUID();

struct VlessOptions {
  std::string v2rayPath;  // empty: configurations are issued, but no server runs
  std::string dir;        // the server's configuration, certificate, key and logs
  std::string listenHost = "0.0.0.0";
  int tlsPort = 10443;  // VLESS over TLS
  int wsPort = 10444;   // VLESS over WebSocket inside TLS
};

inline constexpr const char* kVlessServerName = "vless.devservice.test";
inline constexpr const char* kVlessWsPath = "/vless";

// What one account's configuration needs.
struct VlessClient {
  std::string uuid;
  std::string email;          // shown on the server's access log lines
  std::string network;        // "tcp" (TLS) or "ws" (WebSocket inside TLS)
  std::string host;           // the server's address as the client reaches it
  nlohmann::json proxyPatch;  // keys merged into the proxy entry (null: none)
};

// The proxy core configuration (the envelope's mihomo_config) for one account.
nlohmann::json VlessClientConfig(const VlessClient& c, const VlessOptions& opts,
                                 const std::string& fingerprint);

// The v2ray server configuration for these client ids.
nlohmann::json V2rayServerConfig(const std::vector<VlessClient>& clients, const VlessOptions& opts);

class VlessEnd {
 public:
  VlessEnd(VlessOptions opts, VlessCert cert);
  ~VlessEnd();
  VlessEnd(const VlessEnd&) = delete;
  VlessEnd& operator=(const VlessEnd&) = delete;

  // Writes the certificate and starts v2ray with these clients (restarting it when it runs
  // with others). Returns an error text.
  std::optional<std::string> SetClients(const std::vector<VlessClient>& clients);
  void Stop();
  pid_t Pid() const { return pid_; }
  const VlessOptions& Options() const { return opts_; }

 private:
  std::optional<std::string> start();

  VlessOptions opts_;
  VlessCert cert_;
  std::string running_;  // the configuration v2ray runs with
  pid_t pid_ = -1;
};

}  // namespace devservice

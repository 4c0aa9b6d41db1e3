#pragma once
// The simulator's tunnel end: our own engine (awgtun) runs as the service's server, and every
// account's configuration names it. The simulator adds, replaces and removes the accounts' peers
// through the engine's UAPI socket.

#include <sys/types.h>

#include <optional>
#include <string>

namespace devservice {

struct TunnelOptions {
  std::string awgtunPath;  // the engine executable
  std::string name = "simtun0";
  int listenPort = 51820;
  std::string socketDir;                        // where the engine puts its UAPI socket
  std::string serverAddress = "198.18.0.1/16";  // the server's address inside the tunnel
  bool obfs = false;  // issue an obfspsk line and run the server with the same key
};

// Server-wide tunnel values that survive a restart of the simulator.
struct TunnelKeys {
  std::string privateKey;  // base64
  std::string obfsPsk;     // base64, empty without the obfuscation layer
};

// The magic headers and junk sizes both ends must agree on.
inline constexpr const char* kAWGParams[][2] = {
    {"jc", "4"},          {"jmin", "40"},       {"jmax", "70"},
    {"s1", "15"},         {"s2", "68"},         {"h1", "1020325451"},
    {"h2", "3288052141"}, {"h3", "1766607858"}, {"h4", "2528465083"},
};

std::string NewPrivateKey();
// The X25519 public key of a base64 private key; empty when the key is malformed.
std::string PublicKeyOf(const std::string& privateKey);
std::string RandomKey();

class TunnelEnd {
 public:
  TunnelEnd(TunnelOptions opts, TunnelKeys keys);
  ~TunnelEnd();
  TunnelEnd(const TunnelEnd&) = delete;
  TunnelEnd& operator=(const TunnelEnd&) = delete;

  // Starts the engine, configures the server and its address. Returns an error text.
  std::optional<std::string> Start();
  const TunnelKeys& Keys() const { return keys_; }
  std::string PublicKey() const { return publicKey_; }
  std::string ServerIP() const;  // the server's address inside the tunnel, without the length

  // Makes the server accept the peer with this key at this tunnel address; a peer that had the
  // address before loses it. Returns an error text.
  std::optional<std::string> SetPeer(const std::string& publicKey, const std::string& presharedKey,
                                     const std::string& address);
  // Leaves the peer nothing to carry.
  std::optional<std::string> RemovePeer(const std::string& publicKey);

 private:
  std::optional<std::string> uapiSet(const std::string& body);

  TunnelOptions opts_;
  TunnelKeys keys_;
  std::string publicKey_;
  pid_t pid_ = -1;
};

}  // namespace devservice

#pragma once
// A local stand-in for the commercial VPN service: accounts and subscription requests,
// e-mail one-time codes, countries, server changes, tunnel configurations, and the product
// configuration, country list and help catalogue documents. An admin API on loopback lets
// tests script states and faults.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunnel_end.h"
#include "updates.h"
#include "vless_end.h"

namespace devservice {

// Where the two default sources of the home country's prefix list live below their hosts.
inline constexpr const char* kPrefixListPath = "public/main/elmarin/amnezia/local.json";
inline constexpr const char* kZoneFilePath = "ipblocks/data/countries/ru.zone";

struct Options {
  std::string dataPath;   // accounts file; empty keeps accounts in memory only
  std::string otpCode;    // fixed one-time code; empty draws a random one per request
  std::string publicURL;  // http://host:port the service is reachable at (no trailing "/")
  std::string tunnelHost = "127.0.0.1";  // Endpoint host written into tunnel configurations
  int tunnelPort = 51820;                // Endpoint port written into tunnel configurations
  int refreshMinutes = 720;              // the watcher's period in the product configuration
  std::string vpnType = "awg";           // the connection's vpn_type in the product configuration
  std::string vlessNetwork = "tcp";      // an account's VLESS transport unless it names its own
  VlessOptions vless;                    // ports (and, once started, the server) of the VLESS end
  std::string updateExe;         // the executable update archives are made from (empty: none)
  std::string signingKey;        // PEM Ed25519 key that signs them (empty: unsigned archives)
  std::string authenticodeCert;  // PEM certificate and key that sign a Windows executable
  std::string authenticodeKey;   // in the archives (empty: not code-signed)
  std::string foreignCert, foreignKey;  // the signer of "foreign-signer" archives (empty: made)
};

struct Account {
  std::string email;
  std::string publicRequestID;
  std::string simplifiedStatus = "trial";
  std::string paidUntil;
  std::string paymentLink;
  nlohmann::json alias;  // text or null
  bool isBrandNew = true;
  int64_t keyLimit = 3;
  std::vector<std::string> devices;  // device ids bound to the request, oldest first
  nlohmann::json autoRenewal;        // boolean or null
  nlohmann::json priceRub;           // number, text or null (the service is lenient here)
  nlohmann::json period;             // integer or null
  nlohmann::json periodName;         // text or null
  bool deleted = false;
  bool changeServerAvailable = true;
  std::string keyType;
  std::string isoCountryCode;
  int64_t addressIndex = 2;
  std::string privateKey;
  std::string serverPublicKey;
  std::string presharedKey;
  std::string configOverride;      // when set, served instead of the generated configuration
  std::string vlessUUID;           // the account's VLESS client id
  std::string vlessNetwork;        // "tcp", "ws", or empty for the service's default
  nlohmann::json vlessProxyPatch;  // keys merged into the account's VLESS proxy entry, or null
};

void to_json(nlohmann::json& j, const Account& a);
void from_json(const nlohmann::json& j, Account& a);

class Service {
 public:
  explicit Service(Options options);

  // Reads the accounts file (a missing file is an empty service). Returns an error text.
  std::optional<std::string> Load();
  // Runs the tunnel's server end and registers every account's peer with it; from then on the
  // configurations name this server. Call after Load. Returns an error text.
  std::optional<std::string> StartTunnel(TunnelOptions options);
  // Runs v2ray as the VLESS server with every account's client id (needs Load first). Returns
  // an error text.
  std::optional<std::string> StartVless(const std::string& v2rayPath, const std::string& dir);
  void Register(httplib::Server& srv);
  // Waits for a change in progress to be stored and keeps any further one from starting, so
  // that the process can end at once.
  void Freeze();
  // Stops the VLESS server (the tunnel end stops with the process).
  void StopServers();

 private:
  struct Fault {
    std::string endpoint;  // path without leading "/", its last segment, or "*"
    int status = 0;        // 0: answer normally after the delay
    std::string body;
    std::string contentType = "application/json";
    int delayMs = 0;
    int times = -1;  // how many requests it hits; -1 for all
  };
  struct Document {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };
  struct Otp {
    std::string code;
    std::chrono::steady_clock::time_point expires;
  };

  // Everything below is guarded by mu_.
  std::optional<std::string> save();
  Account makeAccount(const std::string& email);
  Account& createAccount(const std::string& email);
  Account* findByID(const std::string& id);
  Account* findByEmail(const std::string& email);
  nlohmann::json requestJSON(const Account& a) const;
  std::string tunnelConfig(const Account& a) const;
  std::string tunnelAddress(const Account& a) const;
  // Gives the account new client keys and address, so that its configuration (and its hash)
  // changes.
  void rotateKeys(Account& a);
  // Tells the tunnel end about the account's peer after its keys or address changed.
  void syncPeer(const Account& a, const std::string& oldPrivateKey = "");
  nlohmann::json productConfig(const std::string& product) const;
  // The VLESS envelope of an account's configuration.
  nlohmann::json vlessEnvelope(const Account& a) const;
  // Gives v2ray the current client ids after accounts changed.
  void syncVless();

  void handleAPI(const httplib::Request& req, httplib::Response& res);
  void handleDocument(const httplib::Request& req, httplib::Response& res);
  void handlePrefixList(const httplib::Request& req, httplib::Response& res);
  void handleAdmin(const httplib::Request& req, httplib::Response& res);
  // Applies a scripted fault; true when the answer is already made.
  bool applyFault(const httplib::Request& req, httplib::Response& res);

  Options opts_;
  std::mutex mu_;
  std::map<std::string, Account> accounts_;  // by public request id
  std::map<std::string, Otp> otps_;          // by lower-cased e-mail
  std::vector<Fault> faults_;
  std::map<std::string, Document> documents_;  // "<product>/<kind>"
  std::map<std::string, int64_t> hits_;        // requests per path
  nlohmann::json countries_;
  std::vector<std::string> prefixes_;  // the home country's address space, as served
  std::optional<Document> prefixOverride_;
  int64_t nextAddress_ = 2;
  TunnelKeys tunnelKeys_;  // as read from the accounts file
  std::unique_ptr<TunnelEnd> tunnel_;
  VlessCert vlessCert_;  // as read from the accounts file, or made at start
  std::unique_ptr<VlessEnd> vless_;
  std::unique_ptr<Updates> updates_;  // not guarded by mu_: it has its own lock
};

}  // namespace devservice

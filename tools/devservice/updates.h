#pragma once
// The simulator's update offer: what the product configuration announces (an available and a
// required version with localized texts and download addresses) and the archives it serves,
// built from a given executable stamped with the offered version and signed, as a publisher
// would ship them.
//
// A Linux executable ships as "<product>" with an Ed25519 signature "<product>.sig". A Windows
// executable (a PE file) ships as "<product>.exe", Authenticode-signed in place when a
// certificate is given, and with "<product>.exe.sig" when an Ed25519 key is given. For the
// client's refusal paths an offer may ask for a faulty Windows archive (see Set).

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace devservice {

struct UpdateSigning {
  std::string ed25519Key;        // PEM Ed25519 private key (empty: no ".sig" entry)
  std::string authenticodeCert;  // PEM certificate (with its chain) for Windows executables
  std::string authenticodeKey;   // PEM private key of that certificate
  // Certificate and key of the "foreign-signer" archives (empty: one the simulator makes).
  std::string foreignCert, foreignKey;
};

class Updates {
 public:
  // exePath: the executable archives are made from (empty: no archives).
  Updates(std::string exePath, UpdateSigning signing)
      : exePath_(std::move(exePath)), signing_(std::move(signing)) {}
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // The "update_info" section of the product configuration; nullopt keeps the default.
  std::optional<nlohmann::json> Info(const std::string& publicURL,
                                     const std::string& product) const;
  // Admin call: {available_version, available_text: {lang: text}, available_url, required_version,
  // required_text, required_url, download_url, archive} or {reset: true}. archive picks how the
  // Windows archives of this offer are made: "signed" (the default), "tampered" (one byte of the
  // executable changed after its Authenticode signature was made) or "foreign-signer"
  // (code-signed by another certificate than the given one). The Ed25519 signature is always
  // made over the final bytes with the given key, so that only the code signature tells.
  // Returns an error text.
  std::optional<std::string> Set(const nlohmann::json& body);
  // The archive of a version for GET /downloads/<product>/<product>-<version>.zip, or an error
  // text (and the status to answer with).
  std::optional<std::string> Archive(const std::string& product, const std::string& version,
                                     std::string& zip, int& status);

 private:
  std::optional<std::string> foreignSigner(std::string& cert, std::string& key);

  std::string exePath_;
  UpdateSigning signing_;
  mutable std::mutex mu_;
  std::optional<nlohmann::json> offer_;
  std::map<std::string, std::string> archives_;  // by version and kind
  std::string workDir_;                          // the foreign certificate (made on first use)
};

}  // namespace devservice

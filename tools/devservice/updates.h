#pragma once
// The simulator's update offer: what the product configuration announces (an available and a
// required version with localized texts and download addresses) and the archives it serves,
// built from a given executable stamped with the offered version and signed with the given
// Ed25519 key, as a publisher would ship them.

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace devservice {

class Updates {
 public:
  // exePath: the executable archives are made from (empty: no archives); keyPath: PEM private
  // key that signs them (empty: archives without a signature).
  Updates(std::string exePath, std::string keyPath)
      : exePath_(std::move(exePath)), keyPath_(std::move(keyPath)) {}

  // The "update_info" section of the product configuration; nullopt keeps the default.
  std::optional<nlohmann::json> Info(const std::string& publicURL,
                                     const std::string& product) const;
  // Admin call: {available_version, available_text: {lang: text}, available_url, required_version,
  // required_text, required_url, download_url} or {reset: true}. Returns an error text.
  std::optional<std::string> Set(const nlohmann::json& body);
  // The archive of a version for GET /downloads/<product>/<product>-<version>.zip, or an error
  // text (and the status to answer with).
  std::optional<std::string> Archive(const std::string& product, const std::string& version,
                                     std::string& zip, int& status);

 private:
  std::string exePath_, keyPath_;
  mutable std::mutex mu_;
  std::optional<nlohmann::json> offer_;
  std::map<std::string, std::string> archives_;  // by version
};

}  // namespace devservice

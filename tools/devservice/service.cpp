/*
 * Simulates the client-facing VPN service for development and tests: an HTTP server built on
 * cpp-httplib answers the client API, per-product documents, prefix lists and update archives, and
 * a loopback-only admin API lets tests reshape its state. Accounts live in a map keyed by public
 * request id and are written, with the tunnel keys and the VLESS certificate, to one JSON file by
 * save(); faults, overrides, countries, one-time codes and hit counts stay in memory only. One
 * mutex, mu_, guards all of this: the handlers that touch state take it, and save, syncPeer,
 * syncVless and rotateKeys are only called from code already holding it. Load must run before
 * StartTunnel, which reads the keys Load restored. After any account change, syncPeer and
 * syncVless push its keys to the running tunnel and VLESS ends, and they do nothing when those
 * ends were never started.
 */
#include "service.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace devservice {

using json = nlohmann::json;

namespace {

// Invalid UTF-8 in a value is replaced rather than thrown on, so account text taken from a request
// or file can always be serialized; an indent of -1 gives a single line.
std::string dumpJSON(const json& j, int indent = -1) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

// The static mutex keeps log lines from concurrent request threads from interleaving on stderr.
void log(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::cerr << "[devservice] " << line << std::endl;
}

// The cast to unsigned char matters: std::tolower on a negative char, such as a byte of a UTF-8
// letter, is undefined behaviour.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Random bytes come from libsodium's generator, so the strings built from them (request ids,
// one-time codes) cannot be predicted from earlier ones.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

// Sixteen random bytes become 32 lowercase hex characters, high nibble first; for example the byte
// 0x3a is written as "3a".
std::string newRequestID() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = randomBytes(16), out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Two random bytes form a 16-bit value reduced modulo 10000 and zero-padded to four digits; for
// example bytes 0x01 and 0x02 give 258, sent as "0258".
std::string newOtpCode() {
  std::string raw = randomBytes(2);
  unsigned v = (uint8_t(raw[0]) << 8 | uint8_t(raw[1])) % 10000;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04u", v);
  return buf;
}

// Formats in UTC with whole seconds and a trailing Z; gmtime_r is the reentrant form, needed
// because handlers run on several threads.
std::string isoTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Every error the service sends uses this one shape, an "error" object holding a code and a
// localized message, which clients and fault bodies match.
void sendError(httplib::Response& res, int status, const std::string& code,
               const std::string& message) {
  res.status = status;
  res.set_content(dumpJSON({{"error", {{"code", code}, {"localized_message", message}}}}),
                  "application/json");
}

void sendJSON(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.set_content(dumpJSON(j), "application/json");
}

// Accepts any IPv4 127/8 address, the IPv6 loopback and the IPv4-mapped form of 127/8 that a
// dual-stack listener reports.
bool isLoopback(const std::string& addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

// Body of a POST as a JSON object, or nothing (the answer is then already made).
std::optional<json> bodyObject(const httplib::Request& req, httplib::Response& res) {
  // Parsing with exceptions off yields a discarded value on bad input, so malformed JSON and a
  // valid non-object (an array, a number) both get the same 400.
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    sendError(res, 400, "bad_request", "Request body must be a JSON object");
    return std::nullopt;
  }
  return j;
}

// A missing key and a value of any other JSON kind both read as the empty string, so a numeric
// email or id behaves like an absent one.
std::string textField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The country list served until the admin "countries" action replaces countries_; it is copied
// into the service at construction.
const json kDefaultCountries = json::array({
    {{"country_label", "🇳🇱 Нидерланды"}, {"iso_country_code", "NL"}},
    {{"country_label", "🇩🇪 Германия"}, {"iso_country_code", "DE"}},
    {{"country_label", "🇫🇮 Финляндия"}, {"iso_country_code", "FI"}},
    {{"country_label", "🇹🇷 Турция"}, {"iso_country_code", "TR"}},
    {{"country_label", "🇺🇸 США"}, {"iso_country_code", "US"}},
});

// Built anew on each call; it is what help-config returns when no document override is set for
// that product.
json helpCatalogue() {
  return {{"main_description",
           "Собрали ответы на самые частые вопросы. Если вы не нашли свой — напишите нам."},
          {"topics",
           json::array({{{"id", "connection"},
                         {"title", "Подключение"},
                         {"questions",
                          json::array({{{"id", "no-connect"},
                                        {"title", "VPN не подключается"},
                                        {"type", "text"},
                                        {"text", "Проверьте интернет.\nПопробуйте другую страну."},
                                        {"link", nullptr}},
                                       {{"id", "speed"},
                                        {"title", "Низкая скорость"},
                                        {"type", "text"},
                                        {"text", "Выберите страну поближе."},
                                        {"link", "https://example.org/help/speed"}}})}}})}};
}

}  // namespace

// Writes every stored field, secrets included; the same shape is the persisted file format and
// what the admin API shows, which is why from_json reads back the very same keys.
void to_json(json& j, const Account& a) {
  j = json{{"email", a.email},
           {"public_request_id", a.publicRequestID},
           {"simplified_status", a.simplifiedStatus},
           {"paid_until", a.paidUntil},
           {"payment_link", a.paymentLink},
           {"alias", a.alias},
           {"is_brand_new", a.isBrandNew},
           {"key_limit", a.keyLimit},
           {"devices", a.devices},
           {"auto_renewal", a.autoRenewal},
           {"price_rub", a.priceRub},
           {"period", a.period},
           {"period_name", a.periodName},
           {"deleted", a.deleted},
           {"change_server_available", a.changeServerAvailable},
           {"key_type", a.keyType},
           {"iso_country_code", a.isoCountryCode},
           {"address_index", a.addressIndex},
           {"private_key", a.privateKey},
           {"server_public_key", a.serverPublicKey},
           {"preshared_key", a.presharedKey},
           {"config_override", a.configOverride},
           {"vless_uuid", a.vlessUUID},
           {"vless_network", a.vlessNetwork},
           {"vless_proxy_patch", a.vlessProxyPatch}};
}

// Only keys present in j overwrite a, so an update merged onto a full account leaves absent fields
// as they were. A value of the wrong JSON kind makes get throw, and the two checks at the end
// throw std::invalid_argument; Load and handleAdmin both turn these into error answers before
// anything is stored.
void from_json(const json& j, Account& a) {
  auto text = [&](const char* k, std::string& out) {
    if (j.contains(k)) out = j.at(k).get<std::string>();
  };
  auto raw = [&](const char* k, json& out) {
    if (j.contains(k)) out = j.at(k);
  };
  text("email", a.email);
  text("public_request_id", a.publicRequestID);
  text("simplified_status", a.simplifiedStatus);
  text("paid_until", a.paidUntil);
  text("payment_link", a.paymentLink);
  raw("alias", a.alias);
  if (j.contains("is_brand_new")) a.isBrandNew = j.at("is_brand_new").get<bool>();
  if (j.contains("key_limit")) a.keyLimit = j.at("key_limit").get<int64_t>();
  if (j.contains("devices")) a.devices = j.at("devices").get<std::vector<std::string>>();
  raw("auto_renewal", a.autoRenewal);
  raw("price_rub", a.priceRub);
  raw("period", a.period);
  raw("period_name", a.periodName);
  if (j.contains("deleted")) a.deleted = j.at("deleted").get<bool>();
  if (j.contains("change_server_available"))
    a.changeServerAvailable = j.at("change_server_available").get<bool>();
  text("key_type", a.keyType);
  text("iso_country_code", a.isoCountryCode);
  if (j.contains("address_index")) a.addressIndex = j.at("address_index").get<int64_t>();
  text("private_key", a.privateKey);
  text("server_public_key", a.serverPublicKey);
  text("preshared_key", a.presharedKey);
  text("config_override", a.configOverride);
  text("vless_uuid", a.vlessUUID);
  text("vless_network", a.vlessNetwork);
  if (a.vlessNetwork != "" && a.vlessNetwork != "tcp" && a.vlessNetwork != "ws")
    throw std::invalid_argument("vless_network must be \"tcp\" or \"ws\"");
  raw("vless_proxy_patch", a.vlessProxyPatch);
  if (!a.vlessProxyPatch.is_null() && !a.vlessProxyPatch.is_object())
    throw std::invalid_argument("vless_proxy_patch must be an object or null");
}

// The country's address space as the simulator serves it: a benchmark range no real list holds,
// so that tests and the development rig can own addresses in it on the service's side.
const std::vector<std::string> kDefaultPrefixes = {"198.19.0.0/16"};

// The VLESS certificate made here is a fresh one; Load later replaces it with the stored one when
// the file holds a usable pair, so existing client configurations keep their pinned fingerprint.
Service::Service(Options options)
    : opts_(std::move(options)),
      countries_(kDefaultCountries),
      prefixes_(kDefaultPrefixes),
      updates_(std::make_unique<Updates>(
          opts_.updateExe,
          UpdateSigning{opts_.signingKey, opts_.authenticodeCert, opts_.authenticodeKey,
                        opts_.foreignCert, opts_.foreignKey})) {
  // A failure is only logged: the service still runs, but StartVless will then refuse to start.
  if (auto err = MakeVlessCert(kVlessServerName, vlessCert_))
    log("no certificate for the VLESS end: " + *err);
}

// No data path means purely in-memory operation; a file that does not exist yet is a normal first
// start, while one that exists but cannot be opened is an error.
std::optional<std::string> Service::Load() {
  if (opts_.dataPath.empty()) return std::nullopt;
  std::ifstream in(opts_.dataPath, std::ios::binary);
  if (!in) {
    if (!std::filesystem::exists(opts_.dataPath)) return std::nullopt;
    return "cannot open " + opts_.dataPath;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    json j = json::parse(ss.str());
    // A missing "accounts" key or a wrong field kind throws and is reported as a malformed file;
    // accounts read before that point stay in the map.
    for (const auto& item : j.at("accounts")) {
      Account a = item.get<Account>();
      if (a.publicRequestID.empty()) return "an account without public_request_id";
      // Each account needs a VLESS client id, so accounts stored without one are given a fresh id
      // here.
      if (a.vlessUUID.empty()) a.vlessUUID = NewUUID();  // a file from before the VLESS end
      // Keeps new address indices above every stored one; for example accounts with indices 0, 4
      // and 2 leave nextAddress_ at 5.
      nextAddress_ = std::max(nextAddress_, a.addressIndex + 1);
      // A duplicated id in the file keeps the later entry.
      accounts_[a.publicRequestID] = std::move(a);
    }
    // Only read into tunnelKeys_ here; they take effect when StartTunnel builds the tunnel end
    // from them.
    if (j.contains("tunnel")) {
      tunnelKeys_.privateKey = j["tunnel"].value("private_key", std::string());
      tunnelKeys_.obfsPsk = j["tunnel"].value("obfs_psk", std::string());
    }
    if (j.contains("vless")) {
      VlessCert cert{j["vless"].value("cert_pem", std::string()),
                     j["vless"].value("key_pem", std::string())};
      // The stored pair replaces the generated certificate only when the certificate parses to a
      // fingerprint and a key is present; otherwise the one made in the constructor stays.
      if (!CertFingerprint(cert.certPEM).empty() && !cert.keyPEM.empty()) vlessCert_ = cert;
    }
  } catch (const std::exception& e) {
    return std::string("malformed accounts file: ") + e.what();
  }
  return std::nullopt;
}

// Takes mu_ and never releases it, so from then on every handler and method that locks mu_ blocks.
void Service::Freeze() {
  mu_.lock();
}

// Writes to a temporary file first, then renames it over the real one, so a crash mid-write leaves
// either the old file or the complete new one, never half of either.
std::optional<std::string> Service::save() {
  if (opts_.dataPath.empty()) return std::nullopt;
  json list = json::array();
  for (const auto& [id, a] : accounts_) list.push_back(a);
  json doc = {{"accounts", list}};
  // The server's keys stay with the accounts, whose configurations name them.
  if (tunnel_)
    doc["tunnel"] = {{"private_key", tunnel_->Keys().privateKey},
                     {"obfs_psk", tunnel_->Keys().obfsPsk}};
  // So is the VLESS server's certificate, whose fingerprint the configurations pin.
  doc["vless"] = {{"cert_pem", vlessCert_.certPEM}, {"key_pem", vlessCert_.keyPEM}};
  std::string text = dumpJSON(doc, 2) + "\n";
  std::string tmp = opts_.dataPath + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return "cannot write " + tmp;
  // Each step below runs even after an earlier one failed, with the result and-ed on the right, so
  // the file is always flushed and closed before the outcome is judged.
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fflush(f) == 0 && ok;
  // fsync forces the bytes to disk before the rename makes them the live file.
  ok = fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), opts_.dataPath.c_str()) != 0) {
    // A failed write or rename removes the temporary file and leaves the previous data file
    // untouched.
    std::remove(tmp.c_str());
    return "cannot write " + opts_.dataPath;
  }
  return std::nullopt;
}

// Builds an account without storing it; the admin API uses it as the default that a request body
// then overrides. Each call consumes one address index.
Account Service::makeAccount(const std::string& email) {
  Account a;
  a.email = email;
  a.publicRequestID = newRequestID();
  // The trial the onboarding screen promises: seven days for a new user, to the next whole
  // hour, so that the page shows "Осталось 7 дней" rather than six days and 23 hours.
  auto end = std::chrono::ceil<std::chrono::hours>(
      std::chrono::system_clock::now() + std::chrono::hours(24 * 7) + std::chrono::seconds(1));
  // The added second makes a start exactly on the hour still round up: at 10:00:00 the end is
  // seven days later at 11:00, and at 10:15 it is also 11:00, so the time left always exceeds
  // seven days.
  a.paidUntil = isoTime(end);
  a.paymentLink = opts_.publicURL + "/pay/" + a.publicRequestID;
  a.addressIndex = nextAddress_++;
  a.privateKey = NewPrivateKey();
  // The private half of this server key is thrown away; the public key only fills the
  // configuration when no tunnel end is running.
  a.serverPublicKey = PublicKeyOf(NewPrivateKey());
  a.presharedKey = RandomKey();
  a.vlessUUID = NewUUID();
  return a;
}

// The reference points into accounts_ and stays valid while the entry is not erased, which the
// service never does.
Account& Service::createAccount(const std::string& email) {
  Account a = makeAccount(email);
  auto& slot = accounts_[a.publicRequestID];
  slot = std::move(a);
  log("created trial request " + slot.publicRequestID + " for " + email);
  syncPeer(slot);
  syncVless();
  return slot;
}

Account* Service::findByID(const std::string& id) {
  auto it = accounts_.find(id);
  return it == accounts_.end() ? nullptr : &it->second;
}

// The comparison ignores case and skips deleted accounts, so a deleted user's address can sign up
// again and gets a fresh account; the scan is linear in the number of accounts.
Account* Service::findByEmail(const std::string& email) {
  for (auto& [id, a] : accounts_)
    if (lower(a.email) == lower(email) && !a.deleted) return &a;
  return nullptr;
}

json Service::requestJSON(const Account& a) const {
  // Available keys never go negative: a key limit of 3 with 5 bound devices reports 0, not -2.
  int64_t available = std::max<int64_t>(0, a.keyLimit - static_cast<int64_t>(a.devices.size()));
  return {{"public_request_id", a.publicRequestID},
          {"simplified_status", a.simplifiedStatus},
          {"paid_until", a.paidUntil},
          {"payment_link", a.paymentLink},
          {"alias", a.alias},
          {"is_brand_new", a.isBrandNew},
          {"number_of_available_keys", available},
          {"key_limit", a.keyLimit},
          {"user", {{"email", a.email}}},
          {"auto_renewal", a.autoRenewal},
          {"price_rub", a.priceRub},
          {"period", a.period},
          {"period_name", a.periodName}};
}

std::string Service::tunnelAddress(const Account& a) const {
  return "198.18." + std::to_string(a.addressIndex / 250 % 256) + "." +
         std::to_string(a.addressIndex % 250 + 2);
}

std::string Service::tunnelConfig(const Account& a) const {
  // A stored override is handed out verbatim, with none of the generated fields below.
  if (!a.configOverride.empty()) return a.configOverride;
  std::ostringstream o;
  o << "[Interface]\n"
    << "PrivateKey = " << a.privateKey << "\n"
    << "Address = " << tunnelAddress(a) << "/32\n"
    << "DNS = 198.18.0.1\n"
    << "MTU = 1360\n";
  // Each parameter name gets its first letter uppercased for the configuration file, so a name
  // such as "abc" is written as "Abc".
  for (const auto& kv : kAWGParams) {
    std::string key = kv[0];
    key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    o << key << " = " << kv[1] << "\n";
  }
  if (tunnel_ && !tunnel_->Keys().obfsPsk.empty())
    o << "obfspsk = " << tunnel_->Keys().obfsPsk << "\n";
  // With a running tunnel the real server key is used; without one, the account's own generated
  // key stands in.
  o << "\n[Peer]\n"
    << "PublicKey = " << (tunnel_ ? tunnel_->PublicKey() : a.serverPublicKey) << "\n"
    << "PresharedKey = " << a.presharedKey << "\n"
    << "AllowedIPs = 0.0.0.0/0, ::/0\n"
    << "Endpoint = " << opts_.tunnelHost << ":" << opts_.tunnelPort << "\n"
    << "PersistentKeepalive = 25\n";
  return o.str();
}

// Called with mu_ held; the caller persists the account afterwards, since this only changes memory
// and the running ends.
void Service::rotateKeys(Account& a) {
  // A new address as well: the old configuration keeps working (its tunnel carries the answer
  // to the very request that asked for the change) until the client moves to the new one.
  a.addressIndex = nextAddress_++;
  a.privateKey = NewPrivateKey();
  a.presharedKey = RandomKey();
  // With a running tunnel the server key is the tunnel's own and must not change.
  if (!tunnel_) a.serverPublicKey = PublicKeyOf(NewPrivateKey());  // a new (imagined) server
  a.configOverride.clear();
  a.vlessUUID = NewUUID();  // the old VLESS client id stops working as well
  syncPeer(a);
  syncVless();
}

// With an old private key given, a deleted account or one whose key yields no public key has its
// old peer removed; without one, nothing is removed. Any other account is added or updated under
// its current key and address. Errors are only logged, so an account change always proceeds in
// memory and on disk.
void Service::syncPeer(const Account& a, const std::string& oldPrivateKey) {
  if (!tunnel_) return;
  std::string pub = PublicKeyOf(a.privateKey);
  std::string oldPub = oldPrivateKey.empty() ? "" : PublicKeyOf(oldPrivateKey);
  std::optional<std::string> err;
  if (a.deleted || pub.empty())
    err = oldPub.empty() ? std::nullopt : tunnel_->RemovePeer(oldPub);
  else
    err = tunnel_->SetPeer(pub, a.presharedKey, tunnelAddress(a));
  if (err) log("tunnel peer of " + a.publicRequestID + ": " + *err);
}

// On any failure tunnel_ is reset, so syncPeer and tunnelConfig behave as if no tunnel had been
// asked for.
std::optional<std::string> Service::StartTunnel(TunnelOptions options) {
  std::lock_guard lk(mu_);
  tunnel_ = std::make_unique<TunnelEnd>(std::move(options), tunnelKeys_);
  if (auto err = tunnel_->Start()) {
    tunnel_.reset();
    return err;
  }
  // Saving right away stores the tunnel's keys next to the accounts whose configurations name
  // them; if that fails the tunnel is dropped rather than run with keys that would be lost.
  if (auto err = save()) {
    tunnel_.reset();
    return err;
  }
  // Deleted accounts are left out, so only live accounts can connect.
  for (const auto& [id, a] : accounts_)
    if (!a.deleted) syncPeer(a);
  log("tunnel end up: server " + tunnel_->ServerIP() + ", endpoint " + opts_.tunnelHost + ":" +
      std::to_string(opts_.tunnelPort) + ", public key " + tunnel_->PublicKey() +
      (tunnel_->Keys().obfsPsk.empty() ? "" : ", obfuscation on"));
  return std::nullopt;
}

// An account's own network choice wins over the service default, and the certificate fingerprint
// is passed in so the client configuration can pin it.
json Service::vlessEnvelope(const Account& a) const {
  VlessClient c{a.vlessUUID, a.publicRequestID,
                a.vlessNetwork.empty() ? opts_.vlessNetwork : a.vlessNetwork, opts_.tunnelHost,
                a.vlessProxyPatch};
  return {
      {"data",
       {{"mihomo_config", VlessClientConfig(c, opts_.vless, CertFingerprint(vlessCert_.certPEM))}}},
      {"error", nullptr}};
}

// Sends the whole list of live accounts each time, so adding, rotating and deleting all go through
// the same full replacement.
void Service::syncVless() {
  if (!vless_) return;
  std::vector<VlessClient> clients;
  for (const auto& [id, a] : accounts_)
    if (!a.deleted) clients.push_back({a.vlessUUID, a.publicRequestID, "", "", nullptr});
  if (auto err = vless_->SetClients(clients)) log("VLESS end: " + *err);
}

// Needs the certificate from construction or Load; without one the end is not started.
std::optional<std::string> Service::StartVless(const std::string& v2rayPath,
                                               const std::string& dir) {
  std::lock_guard lk(mu_);
  if (CertFingerprint(vlessCert_.certPEM).empty()) return "no certificate for the VLESS end";
  VlessOptions o = opts_.vless;
  o.v2rayPath = v2rayPath;
  o.dir = dir;
  // The path and directory are kept in opts_.vless so that later client configurations are built
  // with the same options as the running end.
  opts_.vless = o;
  vless_ = std::make_unique<VlessEnd>(o, vlessCert_);
  std::vector<VlessClient> clients;
  for (const auto& [id, a] : accounts_)
    if (!a.deleted) clients.push_back({a.vlessUUID, a.publicRequestID, "", "", nullptr});
  // Registers every live account before the end counts as up; on failure vless_ is reset and
  // syncVless stays a no-op.
  if (auto err = vless_->SetClients(clients)) {
    vless_.reset();
    return err;
  }
  // Saves so the certificate whose fingerprint clients will pin is on disk before any
  // configuration is handed out.
  if (auto err = save()) {
    vless_.reset();
    return err;
  }
  log("VLESS end up: v2ray on " + o.listenHost + " ports " + std::to_string(o.tlsPort) +
      " (TLS) and " + std::to_string(o.wsPort) + " (WebSocket), server " + opts_.tunnelHost +
      ", certificate sha256 " + CertFingerprint(vlessCert_.certPEM));
  return std::nullopt;
}

void Service::StopServers() {
  if (vless_) vless_->Stop();
}

// Most fields derive from the product name in the path and the public URL, so any product name
// gets a consistent document.
json Service::productConfig(const std::string& product) const {
  return {
      {"product_name", product},
      {"api_base_url", opts_.publicURL},
      {"support_link", "https://t.me/" + product + "_support_bot"},
      {"support_email", "support@" + product + ".example"},
      {"is_change_server_enabled", true},
      {"is_invite_code_on_login_enabled", true},
      {"support_chat_url", opts_.publicURL + "/support-chat"},
      {"telegram_channel_link", "https://t.me/" + product + "_news"},
      {"profile_bot_link", "https://t.me/" + product + "_bot"},
      {"update_info",
       updates_->Info(opts_.publicURL, product)
           .value_or(json{{"available_version", "1.1.0.75"},
                          {"download_url", opts_.publicURL + "/downloads/" + product + "/" +
                                               product + "-1.1.0.75.zip"}})},
      {"connections",
       json::array({{{"title", "Ostrel"},
                     {"localized_title", {{"en", "Ostrel"}, {"ru", "Острел"}}},
                     {"relative_path", "client-api/v1/download-awg-key"},
                     {"relative_path_vless", "vless-api/v1/download-vless-config"},
                     {"key_type", product},
                     {"vpn_type", opts_.vpnType},
                     {"is_local_routing_available", true},
                     {"local_routing_link", opts_.publicURL + "/" + kPrefixListPath}}})},
      // What a real configuration offers: the transport choice and a switch.
      {"settings",
       json::array({{{"key", "vpn_type"},
                     {"type", "select"},
                     {"title", "Протокол"},
                     {"description", "Способ подключения к серверу"},
                     {"default_value", opts_.vpnType},
                     {"select_options", json::array({{{"label", "AmneziaWG"}, {"value", "awg"}},
                                                     {{"label", "VLESS"}, {"value", "vless"}}})}},
                    {{"key", "auto_connect"},
                     {"type", "toggle"},
                     {"title", "Автоподключение"},
                     {"description", "Подключаться при запуске приложения"},
                     {"default_value", "false"}}})},
      {"is_background_config_refresh_enabled", true},
      {"config_refresh_interval_minutes", opts_.refreshMinutes}};
}

// Returns true only when a fault has fully answered the request. Matching runs under the lock, and
// the sleep after it runs outside, so a delay does not stall other requests.
bool Service::applyFault(const httplib::Request& req, httplib::Response& res) {
  Fault hit;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    // Paths are compared without the leading slash, matching how endpoints are stored by the admin
    // fault action.
    std::string path = req.path.substr(1);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      // An endpoint matches all paths when "*", the whole path, or a final path part after a
      // slash: "get-request" matches "client-api/v1/get-request" but not
      // "client-api/v1/xget-request".
      bool match = it->endpoint == "*" || it->endpoint == path ||
                   (path.size() > it->endpoint.size() && path.ends_with("/" + it->endpoint));
      if (!match) continue;
      hit = *it;
      found = true;
      // A positive count is used up and the fault removed at zero; zero or negative counts,
      // including the default of -1, never expire. Faults are scanned newest first, since the
      // admin action inserts at the front.
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      break;
    }
  }
  if (!found) return false;
  if (hit.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hit.delayMs));
  // A status of 0 comes from the delay action: the request is slowed down, then served normally.
  if (hit.status == 0) return false;
  res.status = hit.status;
  res.set_content(hit.body, hit.contentType.c_str());
  return true;
}

void Service::Register(httplib::Server& srv) {
  // Runs before any route: admin paths get only the loopback check and are neither counted nor
  // subject to faults; every other path is counted and may be answered by a fault.
  srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/admin/")) {
      if (!isLoopback(req.remote_addr)) {
        sendError(res, 403, "forbidden", "admin API is available on loopback only");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    {
      std::lock_guard lk(mu_);
      ++hits_[req.path];
    }
    return applyFault(req, res) ? httplib::Server::HandlerResponse::Handled
                                : httplib::Server::HandlerResponse::Unhandled;
  });
  // Runs after a handler or the library has set an error status.
  srv.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Only for paths nobody serves: every answer of ours, faults included, has its type.
    if (!res.body.empty() || res.has_header("Content-Type")) return;
    if (req.path.starts_with("/admin/")) {
      // The admin API answers in JSON whatever goes wrong. The HTTP library refuses a POST
      // that has no body at all (no Content-Length) before any routing; the calls that need no
      // body are made just like that ("curl -X POST .../clear-faults"), so they are answered
      // as if the body were empty.
      if (!isLoopback(req.remote_addr))
        return sendError(res, 403, "forbidden", "admin API is available on loopback only");
      // A POST with neither Content-Length nor Transfer-Encoding is the bodyless call described
      // above, which handleAdmin treats as an empty body.
      if (res.status == 400 && req.method == "POST" && !req.has_header("Content-Length") &&
          !req.has_header("Transfer-Encoding")) {
        return handleAdmin(req, res);
      }
      // Any other admin error keeps its status and gets the service's JSON error shape.
      return sendError(res, res.status, "bad_request", "admin request refused");
    }
    // What a front proxy would answer for a path nobody serves.
    res.set_content("<html><head><title>" + std::to_string(res.status) +
                        "</title></head><body><h1>" + std::to_string(res.status) +
                        "</h1><p>Not Found</p></body></html>",
                    "text/html");
  });
  // Admin traffic is left out so the log shows only what clients do.
  srv.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    if (!req.path.starts_with("/admin/"))
      log(req.method + " " + req.path + " -> " + std::to_string(res.status));
  });
  // The /vless-api GET route shares this handler; handleAPI tells the two apart by the request
  // path.
  auto api = [this](const httplib::Request& req, httplib::Response& res) { handleAPI(req, res); };
  srv.Get(R"(/client-api/v1/(.+))", api);
  srv.Post(R"(/client-api/v1/(.+))", api);
  srv.Get(R"(/vless-api/v1/(.+))", api);
  srv.Get(
      R"(/([^/]+)/desktop/(config|country-list|help-config)\.json)",
      [this](const httplib::Request& req, httplib::Response& res) { handleDocument(req, res); });
  auto prefixes = [this](const httplib::Request& req, httplib::Response& res) {
    handlePrefixList(req, res);
  };
  // Update archives: the executable stamped with the version and signed (see updates.h).
  srv.Get(R"(/downloads/([^/]+)/([^/]+)-([0-9][0-9A-Za-z.\-]*)\.zip)",
          [this](const httplib::Request& req, httplib::Response& res) {
            std::string zip;
            int status = 0;
            // The product directory and the archive's name must be the same:
            // /downloads/foo/foo-1.2.3.zip is served, /downloads/foo/bar-1.2.3.zip is a 404.
            if (req.matches[1] != req.matches[2])
              return sendError(res, 404, "not_found", "no such archive");
            // Archive fills both the archive bytes and the status to use when it reports an error.
            if (auto err = updates_->Archive(req.matches[1], req.matches[3], zip, status))
              return sendError(res, status, "update_unavailable", *err);
            res.set_content(std::move(zip), "application/zip");
          });
  srv.Get("/" + std::string(kPrefixListPath), prefixes);
  srv.Get("/" + std::string(kZoneFilePath), prefixes);
  // The caller's address as the service sees it: inside the tunnel or outside.
  srv.Get("/ip", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr + "\n", "text/plain");
  });
  auto admin = [this](const httplib::Request& req, httplib::Response& res) {
    handleAdmin(req, res);
  };
  srv.Get(R"(/admin/(.+))", admin);
  srv.Post(R"(/admin/(.+))", admin);
}

// A stored override for this product and kind wins over the built-in document; help-config is what
// remains after config and country-list.
void Service::handleDocument(const httplib::Request& req, httplib::Response& res) {
  std::string product = req.matches[1], kind = req.matches[2];
  std::lock_guard lk(mu_);
  if (auto it = documents_.find(product + "/" + kind); it != documents_.end()) {
    res.status = it->second.status;
    res.set_content(it->second.body, it->second.contentType.c_str());
    return;
  }
  if (kind == "config") return sendJSON(res, productConfig(product));
  if (kind == "country-list") return sendJSON(res, {{"countries", countries_}});
  sendJSON(res, helpCatalogue());
}

void Service::handlePrefixList(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lk(mu_);
  if (prefixOverride_) {
    res.status = prefixOverride_->status;
    res.set_content(prefixOverride_->body, prefixOverride_->contentType.c_str());
    return;
  }
  if (req.path.ends_with(".json")) return sendJSON(res, {{"prefixes", prefixes_}});
  std::string text;
  for (const auto& p : prefixes_) text += p + "\n";
  res.set_content(text, "text/plain");
}

void Service::handleAPI(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1];
  // All three headers are checked before the lock is taken, so requests missing one never contend
  // for mu_.
  for (const char* h : {"User-Agent", "X-Device-Id", "X-Supported-Awg-Version"}) {
    if (req.get_header_value(h).empty())
      return sendError(res, 400, "missing_header", std::string("Missing required header ") + h);
  }
  const std::string device = req.get_header_value("X-Device-Id");

  std::lock_guard lk(mu_);
  // Used after every change: a failed save gives a 500 while the change stays in memory.
  auto persist = [&]() -> bool {
    if (auto err = save()) {
      log("saving accounts failed: " + *err);
      sendError(res, 500, "internal_error", "could not store the account");
      return false;
    }
    return true;
  };
  // The request an id names, or nothing (the answer is then already made).
  auto lookup = [&](const std::string& id) -> Account* {
    Account* a = findByID(id);
    if (!a) {
      sendError(res, 404, "request_not_found", "Заявка не найдена");
      return nullptr;
    }
    if (a->deleted) {
      sendError(res, 410, "request_deleted", "Заявка удалена");
      return nullptr;
    }
    return a;
  };
  // A device already bound is always allowed; a new one is allowed only while free slots remain.
  auto deviceAllowed = [&](const Account& a) {
    return std::find(a.devices.begin(), a.devices.end(), device) != a.devices.end() ||
           static_cast<int64_t>(a.devices.size()) < a.keyLimit;
  };
  auto keyLimitError = [&] {
    sendError(res, 403, "key_limit_exceeded", "Достигнут лимит устройств");
  };
  // Only these two statuses may change server or download a configuration; "blocked", "expired"
  // and any other value may not.
  auto active = [](const Account& a) {
    return a.simplifiedStatus == "trial" || a.simplifiedStatus == "paid";
  };

  if (name == "get-request" && req.method == "GET") {
    Account* a = lookup(req.get_param_value("public_request_id"));
    if (!a) return;
    if (!deviceAllowed(*a)) return keyLimitError();
    return sendJSON(res, {{"data", {{"request", requestJSON(*a)}}}, {"error", nullptr}});
  }
  if (name == "request-email-verification" && req.method == "POST") {
    auto body = bodyObject(req, res);
    if (!body) return;
    std::string email = textField(*body, "email");
    auto at = email.find('@');
    // Needs at least one character before and after the @: "a@b" passes, "@b" and "a@" are
    // rejected.
    if (at == std::string::npos || at == 0 || at + 1 == email.size())
      return sendError(res, 400, "invalid_email", "Некорректный адрес электронной почты");
    // Only an address without a live account creates one, so asking again for a code does not make
    // a second account.
    if (!findByEmail(email)) {
      createAccount(email);
      if (!persist()) return;
    }
    // A fixed code from the options makes tests repeatable; otherwise a random one is drawn.
    std::string code = opts_.otpCode.empty() ? newOtpCode() : opts_.otpCode;
    // Keyed by the lowercased address and valid for ten minutes; a new request overwrites any
    // pending code for that address.
    otps_[lower(email)] = {code, std::chrono::steady_clock::now() + std::chrono::minutes(10)};
    log("one-time code for " + email + ": " + code + " (reason " + textField(*body, "reason") +
        ", referral " + textField(*body, "referral_code") + ")");
    return sendJSON(res, {{"data", "ok"}});
  }
  if (name == "check-email-otp" && req.method == "POST") {
    auto body = bodyObject(req, res);
    if (!body) return;
    std::string email = textField(*body, "email");
    auto it = otps_.find(lower(email));
    // A wrong or late code leaves the pending one in place, so the user can retry until it
    // expires; a right code is consumed below and works once.
    if (it == otps_.end() || it->second.code != textField(*body, "otp_code") ||
        std::chrono::steady_clock::now() > it->second.expires)
      return sendError(res, 400, "invalid_otp_code", "Неверный код");
    otps_.erase(it);
    Account* a = findByEmail(email);
    // The account can be gone if it was deleted after the code was sent.
    if (!a) return sendError(res, 410, "request_deleted", "Заявка удалена");
    if (!deviceAllowed(*a)) return keyLimitError();
    return sendJSON(res, {{"data", {{"request", requestJSON(*a)}}}, {"error", nullptr}});
  }
  if (name == "countries" && req.method == "GET") {
    return sendJSON(res, {{"data", {{"countries", countries_}}}, {"error", nullptr}});
  }
  if (name == "check-change-server" && req.method == "GET") {
    Account* a = lookup(req.get_param_value("public_request_id"));
    if (!a) return;
    bool ok = a->changeServerAvailable && active(*a);
    return sendJSON(res, {{"data", {{"is_change_server_available", ok}}}, {"error", nullptr}});
  }
  if (name == "change-server" && req.method == "POST") {
    auto body = bodyObject(req, res);
    if (!body) return;
    Account* a = lookup(textField(*body, "public_request_id"));
    if (!a) return;
    if (!a->changeServerAvailable || !active(*a))
      return sendError(res, 409, "change_server_unavailable", "Смена сервера недоступна");
    // The key type is always overwritten, with an empty string when the body has none, while the
    // country changes only when one is given.
    a->keyType = textField(*body, "key_type");
    if (auto iso = textField(*body, "iso_country_code"); !iso.empty()) a->isoCountryCode = iso;
    rotateKeys(*a);  // a new server: a new configuration
    if (!persist()) return;
    return sendJSON(res, {{"data", {{"success", true}}}, {"error", nullptr}});
  }
  const bool vlessPath = req.path.starts_with("/vless-api/");
  // Download of VLESS configurations is reachable only under /vless-api and every other name only
  // under /client-api; any other pairing is unknown.
  if (vlessPath != name.starts_with("download-vless-config"))
    return sendError(res, 404, "not_found", "Unknown endpoint " + name);
  if ((name.starts_with("download-awg-key") || vlessPath) && req.method == "GET") {
    Account* a = lookup(req.get_param_value("public_request_id"));
    if (!a) return;
    // Checked before the active test, because a blocked account is also not active and would
    // otherwise get the expiry error.
    if (a->simplifiedStatus == "blocked")
      return sendError(res, 403, "blocked", "Доступ заблокирован");
    if (!active(*a)) return sendError(res, 402, "subscription_expired", "Подписка закончилась");
    bool bound = std::find(a->devices.begin(), a->devices.end(), device) != a->devices.end();
    // A new device on a full account needs force_update_device=true and then takes the oldest
    // binding: limit 2 with [A, B] and new device C gives [B, C].
    if (!bound) {
      if (static_cast<int64_t>(a->devices.size()) >= a->keyLimit) {
        if (req.get_param_value("force_update_device") != "true") return keyLimitError();
        if (!a->devices.empty()) a->devices.erase(a->devices.begin());
      }
      a->devices.push_back(device);
    }
    a->isBrandNew = false;
    if (auto iso = req.get_param_value("iso_country_code"); !iso.empty()) a->isoCountryCode = iso;
    // Saved before any answer is sent, so the device binding a client receives is already on disk.
    if (!persist()) return;
    if (vlessPath) return sendJSON(res, vlessEnvelope(*a));
    syncPeer(*a);  // whatever changed the account, the configuration handed out works
    res.status = 200;
    res.set_content(tunnelConfig(*a), "text/plain; charset=utf-8");
    return;
  }
  sendError(res, 404, "not_found", "Unknown endpoint " + name);
}

// Each action reads its input from a JSON body; a GET or empty POST has an empty object, and only
// the otp action also reads the query string.
void Service::handleAdmin(const httplib::Request& req, httplib::Response& res) {
  const std::string action = req.path.substr(std::string_view("/admin/").size());
  std::lock_guard lk(mu_);
  json body = json::object();
  if (req.method == "POST" && !req.body.empty()) {
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return sendError(res, 400, "bad_request", "admin body must be a JSON object");
  }
  auto persistAndShow = [&](const Account& a) {
    if (auto err = save()) return sendError(res, 500, "internal_error", *err);
    sendJSON(res, json(a));
  };
  // A request id is tried first, then the email address, and only when no id matched and an email
  // was sent.
  auto target = [&]() -> Account* {
    Account* a = findByID(textField(body, "public_request_id"));
    if (!a && body.contains("email")) a = findByEmail(textField(body, "email"));
    if (!a) sendError(res, 404, "request_not_found", "no such account");
    return a;
  };

  try {
    if (action == "accounts" && req.method == "GET") {
      json list = json::array();
      for (const auto& [id, a] : accounts_) list.push_back(a);
      return sendJSON(res, {{"accounts", list}});
    }
    // The body is merged over a complete generated account, so a test can set any field and leave
    // the rest to defaults, including keys and a fresh address index.
    if (action == "accounts" && req.method == "POST") {
      std::string email = textField(body, "email");
      if (email.empty()) return sendError(res, 400, "bad_request", "email is required");
      json merged = json(makeAccount(email));
      merged.update(body);
      Account a = merged.get<Account>();  // a wrong kind throws: nothing is stored
      if (a.publicRequestID.empty() || accounts_.count(a.publicRequestID))
        return sendError(res, 409, "conflict", "public_request_id is empty or taken");
      // The default link was built from the generated id; it is rebuilt here because the body may
      // have chosen a different id.
      if (!body.contains("payment_link"))
        a.paymentLink = opts_.publicURL + "/pay/" + a.publicRequestID;
      // An address index chosen in the body still moves nextAddress_ past it, so later accounts do
      // not reuse it.
      nextAddress_ = std::max(nextAddress_, a.addressIndex + 1);
      Account& slot = accounts_[a.publicRequestID] = std::move(a);
      log("created request " + slot.publicRequestID + " for " + slot.email + " (admin)");
      syncPeer(slot);
      syncVless();
      return persistAndShow(slot);
    }
    if (action == "account" && req.method == "POST") {  // change any stored field
      Account* a = target();
      if (!a) return;
      // The account's current fields form the base, so the body changes only what it names; the id
      // is forced back so the map key and the stored id agree.
      json merged = json(*a);
      merged.update(body);
      merged["public_request_id"] = a->publicRequestID;
      std::string oldKey = a->privateKey;
      *a = merged.get<Account>();
      // The old key is passed so that deleting through this action also removes the tunnel peer
      // under the key it had.
      syncPeer(*a, oldKey);
      syncVless();
      return persistAndShow(*a);
    }
    if (action == "block" || action == "unblock" || action == "delete" || action == "expire" ||
        action == "exceed-device-limit") {
      Account* a = target();
      if (!a) return;
      if (action == "block") a->simplifiedStatus = "blocked";
      // Unblocking always sets "paid", whatever status the account had before it was blocked.
      if (action == "unblock") a->simplifiedStatus = "paid";
      if (action == "delete") {
        a->deleted = true;
        // Passing the account's own key makes syncPeer remove its peer, since the account is now
        // deleted; syncVless drops its client id.
        syncPeer(*a, a->privateKey);
        syncVless();
      }
      if (action == "expire") {
        a->simplifiedStatus = "expired";
        // The payment date is moved a day into the past so clients that compare dates also see the
        // account as lapsed.
        a->paidUntil = isoTime(std::chrono::system_clock::now() - std::chrono::hours(24));
      }
      if (action == "exceed-device-limit") {
        // Fills the binding list up to the key limit with placeholder devices: limit 3 with [A]
        // gives [A, other-device-0, other-device-1], so any new device is then refused.
        for (int i = 0; static_cast<int64_t>(a->devices.size()) < a->keyLimit; ++i)
          a->devices.push_back("other-device-" + std::to_string(i));
      }
      return persistAndShow(*a);
    }
    if (action == "rotate-config") {  // the service issues the account a new configuration
      Account* a = target();
      if (!a) return;
      rotateKeys(*a);
      return persistAndShow(*a);
    }
    if (action == "prefixes") {
      // Three modes: reset restores the default list, a "prefixes" list replaces it and clears any
      // override, and any other body sets a raw response for both prefix paths. None of these are
      // saved to disk.
      if (body.value("reset", false)) {
        prefixOverride_.reset();
        prefixes_ = kDefaultPrefixes;
      } else if (body.contains("prefixes")) {
        prefixes_ = body["prefixes"].get<std::vector<std::string>>();
        prefixOverride_.reset();
      } else {
        prefixOverride_ = Document{body.value("status", 200), body.value("body", std::string()),
                                   body.value("content_type", std::string("text/plain"))};
      }
      return sendJSON(res, {{"ok", true}});
    }
    if (action == "fault" || action == "delay") {
      Fault f;
      f.endpoint = textField(body, "endpoint");
      if (f.endpoint.empty()) return sendError(res, 400, "bad_request", "endpoint is required");
      while (f.endpoint.starts_with("/")) f.endpoint.erase(0, 1);
      // A delay keeps status 0, which applyFault treats as "sleep, then serve normally".
      f.status = action == "fault" ? body.value("status", 500) : 0;
      f.body = body.value("body", std::string());
      if (!body.contains("body") && body.contains("code")) {
        // The service's own error shape, from a code and a message.
        f.body = dumpJSON({{"error",
                            {{"code", textField(body, "code")},
                             {"localized_message", textField(body, "message")}}}});
      }
      f.contentType = body.value("content_type", std::string("application/json"));
      f.delayMs = body.value("delay_ms", 0);
      // The default of -1 keeps the fault until clear-faults; a positive count limits how many
      // requests it answers.
      f.times = body.value("times", -1);
      // Inserted at the front, so the newest fault for an endpoint shadows older ones.
      faults_.insert(faults_.begin(), f);
      return sendJSON(res, {{"ok", true}});
    }
    if (action == "update") {
      if (auto err = updates_->Set(body)) return sendError(res, 400, "bad_request", *err);
      return sendJSON(res, {{"ok", true}});
    }
    if (action == "clear-faults") {
      faults_.clear();
      return sendJSON(res, {{"ok", true}});
    }
    if (action == "document") {
      std::string product = textField(body, "product"), kind = textField(body, "kind");
      // Only the three kinds the document route serves are accepted, so an override can never be
      // stored under a key no request reaches.
      if (product.empty() || (kind != "config" && kind != "country-list" && kind != "help-config"))
        return sendError(res, 400, "bad_request", "product and kind are required");
      if (body.value("reset", false)) {
        documents_.erase(product + "/" + kind);
      } else {
        documents_[product + "/" + kind] = {
            body.value("status", 200), body.value("body", std::string()),
            body.value("content_type", std::string("application/json"))};
      }
      return sendJSON(res, {{"ok", true}});
    }
    if (action == "countries") {
      if (!body.contains("countries") || !body["countries"].is_array())
        return sendError(res, 400, "bad_request", "countries must be a list");
      // Any array is accepted as it stands; its entries are served to clients without checks.
      countries_ = body["countries"];
      return sendJSON(res, {{"ok", true}});
    }
    if (action == "otp") {
      // A query parameter wins over the body, so a plain GET with ?email= works.
      std::string email =
          req.has_param("email") ? req.get_param_value("email") : textField(body, "email");
      auto it = otps_.find(lower(email));
      if (it == otps_.end()) return sendError(res, 404, "not_found", "no pending code");
      return sendJSON(res, {{"code", it->second.code}});
    }
    if (action == "requests") {
      // Counts are per exact path as received, admin paths excluded by the pre-routing handler.
      return sendJSON(res, json(hits_));
    }
    if (action == "reset-requests") {
      hits_.clear();
      return sendJSON(res, {{"ok", true}});
    }
  } catch (const std::exception& e) {
    return sendError(res, 400, "bad_request", e.what());
  }
  sendError(res, 404, "not_found", "unknown admin action " + action);
}

}  // namespace devservice

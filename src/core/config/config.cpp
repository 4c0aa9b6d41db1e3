/*
 * Loads a product's application configuration by trying remote source URLs in order and falling
 * back to a built-in default, and offers lookups over the loaded record. Base URLs come from the
 * build-time OSTREL_CONFIG_SOURCES list on first use and can be replaced under a mutex. SourceURLs
 * joins each base URL with a product and a suffix, and the country and help catalogues reuse both
 * SourceURLs and FetchDocument. FetchDocument bounds each GET by a process-wide timeout held
 * atomically. LoadAppConfig tries an AWG_CONFIG_URL override first, then each source, and fills
 * missing update and product fields from the default; the remaining functions only read the
 * returned record.
 */
#include "core/config/config.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/format.h"
#include "core/httpclient/httpclient.h"
#include "core/logger/logger.h"
#include "core/models/json.h"

#ifndef OSTREL_CONFIG_SOURCES
#define OSTREL_CONFIG_SOURCES "http://127.0.0.1:8787/"
#endif

namespace config {
namespace {

// Only the six ASCII white-space characters count, so bytes of multi-byte UTF-8 text are never
// trimmed.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Narrows [b, e) from both ends; empty or all-blank input gives "".
std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Strips every leading '/', so "//client-api" becomes "client-api"; slashes further in stay.
std::string trimLeadingSlashes(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  return std::string(s.substr(i));
}

// Kept as a count of milliseconds so it can be atomic; FetchTimeout reads it at each fetch, so a
// change applies only to fetches started afterwards.
std::atomic<long long> fetchTimeoutMs{5000};

// Sibling products of the family; ostrel has no entry and always takes the minimal default.
const std::map<std::string, models::AppConfig>& defaultTable() {
  // Built once, on the first call, by the immediately invoked lambda; C++ makes that static
  // initialisation thread-safe, and buildSources copies out the entry it uses.
  static const std::map<std::string, models::AppConfig> table = [] {
    std::map<std::string, models::AppConfig> t;

    // brevant has neither connections nor an API base URL, so buildSources replaces it with the
    // minimal default, keeping only its update section; its support email is not carried over.
    models::AppConfig brevant;
    brevant.ProductName = "brevant";
    brevant.SupportEmail = "support@brevant.example";
    brevant.UpdateInfo.AvailableVersion = "1.0.0.0";
    brevant.UpdateInfo.DownloadURL =
        "https://downloads.ostrel.example/releases/brevant/brevant-1.0.0.0.zip";
    t["brevant"] = brevant;

    models::AppConfig calindo;
    calindo.ProductName = "calindo";
    calindo.APIBaseURL = "https://api.calindo.example/";
    calindo.SupportLink = "https://t.me/calindo_support_bot";
    calindo.SupportEmail = "support@calindo.example";
    calindo.SupportChatURL = "https://calindo.example/support-chat";
    calindo.TelegramChannelLink = "https://t.me/calindo_news";
    models::Connection cc;
    cc.Title = "Calindo";
    cc.RelativePath = kDefaultAWGDownloadPath;
    cc.KeyType = "calindo";
    calindo.Connections.push_back(cc);
    t["calindo"] = calindo;

    models::AppConfig dorvish;
    dorvish.ProductName = "dorvish";
    dorvish.APIBaseURL = "https://api.dorvish.example/";
    dorvish.SupportLink = "https://t.me/dorvish_support_bot";
    dorvish.SupportEmail = "support@dorvish.example";
    dorvish.UpdateInfo.AvailableVersion = "1.0.0.3";
    dorvish.UpdateInfo.DownloadURL =
        "https://downloads.ostrel.example/releases/dorvish/dorvish-1.0.0.3.zip";
    models::Connection dc;
    dc.Title = "Dorvish";
    dc.LocalizedTitle = std::map<std::string, std::string>{{"en", "Dorvish"}, {"tr", "Dorvish"}};
    dc.RelativePath = kDefaultAWGDownloadPath;
    dc.KeyType = "dorvish";
    dorvish.Connections.push_back(dc);
    t["dorvish"] = dorvish;
    return t;
  }();
  return table;
}

}  // namespace

namespace {

// An empty string becomes "/".
std::string withSlash(std::string u) {
  if (!u.ends_with('/')) u += '/';
  return u;
}

// The build setting is a space-separated list of base URLs.
std::vector<std::string> builtSources() {
  std::vector<std::string> out;
  std::string_view all = OSTREL_CONFIG_SOURCES;
  size_t pos = 0;
  // Each single space ends a piece, and runs of spaces give empty pieces that the end > pos test
  // drops: "a  b" yields "a/" and "b/". Tabs and other white space do not split.
  while (pos < all.size()) {
    size_t end = all.find(' ', pos);
    if (end == std::string_view::npos) end = all.size();
    if (end > pos) out.push_back(withSlash(std::string(all.substr(pos, end - pos))));
    pos = end + 1;
  }
  return out;
}

// Guards the vector behind sources(), including its first initialisation; every access goes
// through SourceBaseURLs or SetSourceBaseURLs while holding it.
std::mutex sourcesMu;
std::vector<std::string>& sources() {
  static std::vector<std::string> s = builtSources();
  return s;
}

}  // namespace

std::vector<std::string> SourceBaseURLs() {
  std::lock_guard lk(sourcesMu);
  // Returns a copy, so callers iterate a snapshot that a concurrent SetSourceBaseURLs cannot
  // change.
  return sources();
}

void SetSourceBaseURLs(std::vector<std::string> urls) {
  // Normalised before the lock is taken, so only the assignment is locked; an empty vector leaves
  // LoadAppConfig nothing but the override and the default.
  for (auto& u : urls) u = withSlash(std::move(u));
  std::lock_guard lk(sourcesMu);
  sources() = std::move(urls);
}

std::vector<std::string> SourceURLs(std::string_view product, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& base : SourceBaseURLs())
    out.push_back(base + std::string(product) + std::string(suffix));
  return out;
}

std::chrono::milliseconds FetchTimeout() {
  return std::chrono::milliseconds(fetchTimeoutMs.load());
}

void SetFetchTimeout(std::chrono::milliseconds timeout) {
  fetchTimeoutMs.store(timeout.count());
}

common::Result<std::string> FetchDocument(const common::Context& ctx, const std::string& url) {
  // Cancel releases the timed context once Do has returned, whether the request succeeded or
  // failed.
  auto deadline = common::Context::WithTimeout(ctx, FetchTimeout());
  httpclient::Request req;
  req.url = url;
  req.maxBodyBytes = kMaxDocumentBytes;
  auto resp = httpclient::DefaultClient().Do(deadline, req);
  deadline.Cancel();
  if (!resp) return common::Fail(resp.error());
  if (resp->status != 200)
    return common::Fail(common::Errorf("unexpected status code %d", resp->status));
  // Compared after trimming, so " null" followed by a newline is rejected too; any other body,
  // even an empty one, is left for the caller to decode.
  if (trimSpace(resp->body) == "null") return common::Fail("document is null");
  return std::move(resp->body);
}

std::pair<std::vector<std::string>, models::AppConfig> buildSources(std::string_view product) {
  models::AppConfig def;
  const auto& table = defaultTable();
  if (auto it = table.find(std::string(product)); it != table.end()) def = it->second;
  // Both empty covers an unknown product and brevant: the result becomes a record named after the
  // product with one connection on kDefaultAWGDownloadPath.
  if (def.Connections.empty() && def.APIBaseURL.empty()) {
    // Saved before the reset; for an unknown product it is empty anyway.
    models::UpdateInfo update = def.UpdateInfo;
    def = models::AppConfig{};
    def.ProductName = std::string(product);
    models::Connection c;
    c.RelativePath = kDefaultAWGDownloadPath;
    def.Connections.push_back(c);
    def.RawJSON = models::Marshal(def);
    // The update section survives but is not part of the default's document text.
    def.UpdateInfo = update;
  }
  // The list leaves out AWG_CONFIG_URL; LoadAppConfig adds that itself.
  return {SourceURLs(product, "/desktop/config.json"), def};
}

common::Result<models::AppConfig> fetchFromSource(const common::Context& ctx,
                                                  const std::string& url) {
  auto body = FetchDocument(ctx, url);
  if (!body) return common::Fail(body.error());
  // A body that does not decode counts as a failed source; RawJSON is set to the exact fetched
  // text only after decoding succeeds.
  auto cfg = models::Unmarshal<models::AppConfig>(*body);
  if (!cfg) return common::Fail(cfg.error());
  cfg->RawJSON = std::move(*body);
  return cfg;
}

models::AppConfig LoadAppConfig(const common::Context& ctx, std::string_view product) {
  auto [sources, def] = buildSources(product);
  const char* env = std::getenv("AWG_CONFIG_URL");
  // A value of only white space counts as unset; the trimmed value is the one fetched.
  std::string override = trimSpace(env ? env : "");
  if (!override.empty()) {
    logger::Printf("[config] %s override active: %s", "AWG_CONFIG_URL",
                   common::RedactURL(override));
    // Inserted first so the override wins whenever it answers, with the built sources behind it as
    // fallbacks.
    sources.insert(sources.begin(), override);
  }
  // Tried one after another, each under its own fetch timeout, so with three unreachable sources
  // and the 5-second default the call can take up to about 15 seconds before reaching the default.
  for (const auto& url : sources) {
    auto cfg = fetchFromSource(ctx, url);
    if (!cfg) {
      // Without this line a broken or hostile source is indistinguishable from a default
      // configuration. Queries and user information may carry tokens: never logged.
      logger::Printf("[config] source %s failed: %s", common::RedactURL(url),
                     common::RedactURLIn(cfg.error().Text(), url));
      continue;
    }
    logger::Printf("[config] loaded from %s", common::RedactURL(url));
    // An update section without a download URL is replaced whole by the default's, which drops any
    // remote AvailableVersion that came with it.
    if (cfg->UpdateInfo.DownloadURL.empty()) cfg->UpdateInfo = def.UpdateInfo;
    if (cfg->ProductName.empty()) cfg->ProductName = std::string(product);
    return std::move(*cfg);
  }
  logger::Printf("[config] no source gave a configuration; using the built-in default");
  return def;
}

models::AppConfig LoadAppConfig(std::string_view product) {
  return LoadAppConfig(common::Context::Background(), product);
}

std::string normalizedVPNType(std::string_view vpnType) {
  std::string s = trimSpace(vpnType);
  // Only ASCII letters are lowered, so " VLESS " normalises to "vless".
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool IsVLESS(const models::Connection& c) {
  return normalizedVPNType(c.VPNType) == "vless";
}

std::optional<models::Connection> ConnectionByKeyType(const models::AppConfig& cfg,
                                                      std::string_view keyType) {
  for (const auto& c : cfg.Connections)
    if (c.KeyType == keyType) return c;
  return std::nullopt;
}

bool HasVPNType(const models::AppConfig& cfg, std::string_view vpnType) {
  std::string want = normalizedVPNType(vpnType);
  for (const auto& c : cfg.Connections) {
    std::string have = normalizedVPNType(c.VPNType);
    // An empty type matches only a request for awg: HasVPNType(cfg, " AWG ") is true for a
    // connection whose VPNType is "", while HasVPNType(cfg, "vless") is not.
    if (have == want || (want == "awg" && have.empty())) return true;
  }
  return false;
}

std::optional<models::Setting> FindSetting(const models::AppConfig& cfg, std::string_view key) {
  for (const auto& s : cfg.Settings)
    if (s.Key == key) return s;
  return std::nullopt;
}

bool HasSetting(const models::AppConfig& cfg, std::string_view key) {
  return FindSetting(cfg, key).has_value();
}

std::string AWGRelativePath(const models::AppConfig& cfg) {
  for (const auto& c : cfg.Connections) {
    // The first pass prefers the connection whose trimmed key type equals ProductName, which is
    // itself not trimmed; the returned path loses only its leading slashes, not white space.
    if (trimSpace(c.KeyType) == cfg.ProductName && !trimSpace(c.RelativePath).empty())
      return trimLeadingSlashes(c.RelativePath);
  }
  // With ProductName "dorvish" and connections {"x", "/a"} then {"dorvish", "/b"}, the first pass
  // gives "b"; without the second connection this pass gives "a".
  for (const auto& c : cfg.Connections) {
    if (!trimSpace(c.RelativePath).empty()) return trimLeadingSlashes(c.RelativePath);
  }
  return kDefaultAWGDownloadPath;
}

std::string Lookup(const models::LocalizedText& text, std::string_view lang) {
  // An empty entry for lang falls through to "en", but an empty "en" entry is returned as is, the
  // same "" as no entry.
  if (auto it = text.find(std::string(lang)); it != text.end() && !it->second.empty())
    return it->second;
  if (auto it = text.find("en"); it != text.end()) return it->second;
  return "";
}

}  // namespace config

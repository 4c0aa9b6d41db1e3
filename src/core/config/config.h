#pragma once
// The product configuration: fetched once at start from a short list of remote sources, tried
// in order, with a built-in default when none answers; read-only afterwards.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "core/models/records.h"

namespace config {

// The three remote base URLs fixed at build time, each ending in "/"; the country list and the
// help catalogue use them too.
std::vector<std::string> SourceBaseURLs();
// Replaces the base URLs for the rest of the process (tests and tools; each gets a trailing "/").
void SetSourceBaseURLs(std::vector<std::string> urls);

// Each base URL followed by the product identifier and the suffix (e.g. "/desktop/config.json").
std::vector<std::string> SourceURLs(std::string_view product, std::string_view suffix);

// The deadline of one remote document fetch (connect, headers and body together). 5 seconds;
// tests shorten it.
std::chrono::milliseconds FetchTimeout();
void SetFetchTimeout(std::chrono::milliseconds timeout);

// Largest remote document, counted after decoding (the real ones are a few kilobytes).
inline constexpr size_t kMaxDocumentBytes = 2 << 20;

// One plain GET under the fetch deadline through the shared default HTTP client: the body of
// a 200 answer, otherwise "unexpected status code %d" or the transport's error. A body past
// kMaxDocumentBytes fails ("response body too large (limit N bytes)") the moment the limit is
// passed, and a document that is JSON null fails with "document is null": a document that
// decodes to nothing is a failed source, not an empty success.
common::Result<std::string> FetchDocument(const common::Context& ctx, const std::string& url);

// Never fails: the first source that answers wins, the built-in default closes the list.
models::AppConfig LoadAppConfig(const common::Context& ctx, std::string_view product);
models::AppConfig LoadAppConfig(std::string_view product);

// The source URLs for the product and its default configuration.
std::pair<std::vector<std::string>, models::AppConfig> buildSources(std::string_view product);

common::Result<models::AppConfig> fetchFromSource(const common::Context& ctx,
                                                  const std::string& url);

// Trimmed of white space and lowered.
std::string normalizedVPNType(std::string_view vpnType);

bool IsVLESS(const models::Connection& c);

// The first connection whose key type equals keyType byte for byte.
std::optional<models::Connection> ConnectionByKeyType(const models::AppConfig& cfg,
                                                      std::string_view keyType);

// Whether a connection uses the transport; an unnamed transport counts as "awg".
bool HasVPNType(const models::AppConfig& cfg, std::string_view vpnType);

std::optional<models::Setting> FindSetting(const models::AppConfig& cfg, std::string_view key);
bool HasSetting(const models::AppConfig& cfg, std::string_view key);

// The AmneziaWG download path of the product, without leading "/".
std::string AWGRelativePath(const models::AppConfig& cfg);

// The entry for lang when present and not empty, else the "en" entry, else "".
std::string Lookup(const models::LocalizedText& text, std::string_view lang);

inline constexpr const char* kDefaultAWGDownloadPath = "client-api/v1/download-awg-key";

}  // namespace config

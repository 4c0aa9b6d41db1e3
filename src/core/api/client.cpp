/*
 * Sends the service's HTTP requests and turns their answers into records or errors. Each endpoint
 * method builds its URL with url(), which reads the base URL under mu_, and goes through call<T>,
 * which uses execute for headers, transport failures and status handling and then decodes the 200
 * body. DownloadAWGKey uses execute directly so that the configuration stays raw text, and unless
 * forced it first asks GetRequest for the request's state. UpdateDisplayIPs reads a downloaded
 * configuration into the two display addresses. Only baseURL_, lastClientIP_ and lastServerIP_
 * change after construction, always under mu_.
 */
#include "core/api/client.h"

#include <cstdlib>

#include "common/files.h"
#include "common/format.h"
#include "core/logger/logger.h"
#include "core/models/record.h"

namespace api {

// Records of this file only; not in an unnamed namespace, so that the record table's
// formatter does not count as an unused function.
namespace wire {

// The shape of a service error body.
struct errorEnvelope {
  // Absent when the body has no "error" key; execute then falls back to quoting the body.
  std::optional<models::APIError> Error;
};
OSTREL_RECORD(errorEnvelope, OSTREL_FIELD(Error, "error"))

// The parts of the VLESS envelope that name the server.
struct vlessProxy {
  // The first proxy's value becomes lastServerIP_ in UpdateDisplayIPs.
  std::string Server;
};
OSTREL_RECORD(vlessProxy, OSTREL_FIELD(Server, "server"))

struct vlessMihomoConfig {
  std::vector<vlessProxy> Proxies;
};
OSTREL_RECORD(vlessMihomoConfig, OSTREL_FIELD(Proxies, "proxies"))

struct vlessData {
  vlessMihomoConfig MihomoConfig;
};
OSTREL_RECORD(vlessData, OSTREL_FIELD(MihomoConfig, "mihomo_config"))

struct vlessEnvelope {
  // Absent data makes UpdateDisplayIPs return with both addresses unchanged.
  std::optional<vlessData> Data;
};
OSTREL_RECORD(vlessEnvelope, OSTREL_FIELD(Data, "data"))

}  // namespace wire

namespace {

// A UTF-8 text cut to at most `max` bytes without splitting a character, "..." marking a cut.
std::string excerpt(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // The size check above guarantees text[max] exists. It is the first byte dropped, and a
  // continuation byte (10xxxxxx) means a character started earlier, so the cut moves back to its
  // lead byte. Example: "aé" is 61 C3 A9; with max 2, text[2] is A9, end becomes 1 and the result
  // is "a...". The result may be up to three bytes longer than max.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

bool isSpace(char c) {
  // ASCII whitespace only, the same set as std::isspace in the C locale, without its locale and
  // sign issues.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  // Only ASCII letters change; bytes of other characters are copied as they are.
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view stripLeadingSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// The host of "host:port" or "[v6]:port" with the rules of Go's net.SplitHostPort.
std::optional<std::string> splitHost(std::string_view hostport) {
  std::string_view host;
  size_t portStart;
  if (!hostport.empty() && hostport.front() == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // A "]" at the end or not followed by ":" means there is no port, which fails.
    if (end + 1 == hostport.size() || hostport[end + 1] != ':') return std::nullopt;
    host = hostport.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    portStart = end + 2;
  } else {
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    portStart = colon + 1;
  }
  if (hostport.substr(portStart).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

}  // namespace

std::string TrimBaseURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Client::Client(std::string baseURL, std::string userAgent, std::string deviceID,
               std::string supportedAWGVersion, std::chrono::milliseconds timeout,
               std::string awgDownloadPath, std::shared_ptr<const httpclient::Client> httpClient)
    : baseURL_(TrimBaseURL(baseURL)),
      userAgent_(std::move(userAgent)),
      deviceID_(std::move(deviceID)),
      supportedAWGVersion_(std::move(supportedAWGVersion)),
      awgDownloadPath_([&] {
        // Leading slashes are stripped because url() already puts one "/" between base and path.
        auto p = stripLeadingSlashes(awgDownloadPath);
        return std::string(p.empty() ? kDefaultAWGDownloadPath : p);
      }()),
      httpClient_(httpClient ? std::move(httpClient)
                             : std::make_shared<const httpclient::Client>(httpclient::Options{
                                   .timeout = timeout.count() > 0
                                                  ? timeout
                                                  : std::chrono::milliseconds(kDefaultTimeout),
                               })) {}

std::shared_ptr<Client> NewClient(std::string_view baseURL, std::string userAgent,
                                  std::string deviceID, std::string supportedAWGVersion,
                                  std::chrono::milliseconds timeout,
                                  std::string_view awgDownloadPath,
                                  std::shared_ptr<const httpclient::Client> httpClient) {
  return std::make_shared<Client>(std::string(baseURL), std::move(userAgent), std::move(deviceID),
                                  std::move(supportedAWGVersion), timeout,
                                  std::string(awgDownloadPath), std::move(httpClient));
}

void Client::SetBaseURL(std::string_view url) {
  // Trimmed before locking so that mu_ is held only for the assignment.
  std::string trimmed = TrimBaseURL(url);
  std::lock_guard lk(mu_);
  baseURL_ = std::move(trimmed);
}

std::string Client::BaseURL() const {
  std::lock_guard lk(mu_);
  return baseURL_;
}

std::string Client::LastClientIP() const {
  std::lock_guard lk(mu_);
  return lastClientIP_;
}

void Client::CloseIdleConnections() const {
  httpClient_->CloseIdleConnections();
}

std::string Client::LastServerIP() const {
  std::lock_guard lk(mu_);
  return lastServerIP_;
}

std::string Client::url(std::string_view pathAndQuery) const {
  // The base is read once under the lock, so a concurrent SetBaseURL gives either the old or the
  // new base, never a mix.
  return BaseURL() + "/" + std::string(pathAndQuery);
}

common::Result<std::string> Client::execute(const common::Context& ctx, const std::string& method,
                                            const std::string& url, const std::string* body) const {
  // Whitespace-only counts as unconfigured. The URL was already built from the base, so the check
  // reads it again and may see a newer value.
  if (trimSpace(BaseURL()).empty()) return common::Fail("service address is not configured");
  httpclient::Request req;
  req.method = method;
  req.url = url;
  // An error body is only quoted, so the rest of a long one is never read; a 200 answer past
  // the limit fails below.
  req.maxBodyBytes = kMaxAnswerBytes;
  req.truncateBody = true;
  req.headers = {{"User-Agent", userAgent_},
                 {"X-Device-Id", deviceID_},
                 {"X-Supported-Awg-Version", supportedAWGVersion_}};
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto resp = httpClient_->Do(ctx, req);
  // The failure's phase picks the message prefix; any failure that is not an httpclient::Failure,
  // or whose phase is neither Create nor ReadBody, reads "failed to execute request".
  if (!resp) {
    const auto* f = resp.error().As<httpclient::Failure>();
    using Phase = httpclient::Failure::Phase;
    if (f && f->phase == Phase::Create)
      return common::Fail(common::Errorf("failed to create request: %w", resp.error()));
    if (f && f->phase == Phase::ReadBody)
      return common::Fail(common::Errorf("failed to read response body: %w", resp.error()));
    return common::Fail(common::Errorf("failed to execute request: %w", resp.error()));
  }
  // Every status other than 200, including other 2xx codes, is an error.
  if (resp->status != 200) {
    // A cut body is not valid JSON, so only a complete one is tried as an error envelope; an
    // envelope without `error` also falls through to the quoted body.
    if (!resp->truncated) {
      auto env = models::Unmarshal<wire::errorEnvelope>(resp->body);
      if (env && env->Error) return common::Fail(models::AsError(*env->Error));
    }
    return common::Fail(common::Errorf("API error (status %d): %s", resp->status,
                                       excerpt(resp->body, kErrorExcerptBytes)));
  }
  // Checked only after the status, so a long error body is quoted instead of failing as too large.
  if (resp->truncated)
    return common::Fail(
        common::Errorf("failed to read response body: %w",
                       common::Error(common::Sprintf("response body too large (limit %d bytes)",
                                                     kMaxAnswerBytes))));
  return std::move(resp->body);
}

template <class T>
common::Result<T> Client::call(const common::Context& ctx, const std::string& method,
                               const std::string& url, const std::string* body) const {
  auto raw = execute(ctx, method, url, body);
  // Transport and status errors pass through unwrapped, so only decoding failures get the "failed
  // to decode response" prefix.
  if (!raw) return common::Fail(raw.error());
  // JSON null decodes to an all-empty record, which callers would take for a real answer.
  if (trimSpace(*raw) == "null")
    return common::Fail(
        common::Errorf("failed to decode response: %w", common::Error("the answer is null")));
  auto decoded = models::Unmarshal<T>(*raw);
  if (!decoded)
    return common::Fail(common::Errorf("failed to decode response: %w", decoded.error()));
  return std::move(*decoded);
}

common::Result<models::DefaultResponse> Client::GetRequest(
    const common::Context& ctx, const std::string& publicRequestID) const {
  // The ID is query-escaped because it is placed into the query string as given.
  return call<models::DefaultResponse>(ctx, "GET",
                                       url("client-api/v1/get-request?public_request_id=" +
                                           httpclient::QueryEscape(publicRequestID)),
                                       nullptr);
}

common::Result<models::GetOTPCodeResponse> Client::GetOTPCode(
    const common::Context& ctx, const std::string& email, const std::string& reason,
    const std::string& referralCode) const {
  std::string body = models::Marshal(models::GetOTPCodeRequest{email, reason, referralCode});
  return call<models::GetOTPCodeResponse>(ctx, "POST",
                                          url("client-api/v1/request-email-verification"), &body);
}

common::Result<models::DefaultResponse> Client::CheckOTPCode(const common::Context& ctx,
                                                             const std::string& email,
                                                             const std::string& otpCode) const {
  std::string body = models::Marshal(models::CheckOTPCodeRequest{email, otpCode});
  return call<models::DefaultResponse>(ctx, "POST", url("client-api/v1/check-email-otp"), &body);
}

common::Result<std::optional<std::vector<models::Country>>> Client::GetCountries(
    const common::Context& ctx) const {
  auto resp =
      call<models::GetCountriesResponse>(ctx, "GET", url("client-api/v1/countries"), nullptr);
  if (!resp) return common::Fail(resp.error());
  // Unlike the other methods, an `error` object inside a 200 answer becomes a failure here.
  if (resp->Error) return common::Fail(models::AsError(*resp->Error));
  // A `data` object whose list is null or missing still succeeds, with an absent list.
  if (!resp->Data) return common::Fail("empty countries response");
  return std::move(resp->Data->Countries);
}

common::Result<models::CheckChangeServerResponse> Client::CheckChangeServer(
    const common::Context& ctx, const std::string& publicRequestID, const std::string& keyType,
    const std::string& isoCountryCode) const {
  std::string q = "client-api/v1/check-change-server?public_request_id=" +
                  httpclient::QueryEscape(publicRequestID);
  // Optional parameters are appended only when non-empty, so the service sees them as absent.
  if (!keyType.empty()) q += "&key_type=" + httpclient::QueryEscape(keyType);
  if (!isoCountryCode.empty()) q += "&iso_country_code=" + httpclient::QueryEscape(isoCountryCode);
  return call<models::CheckChangeServerResponse>(ctx, "GET", url(q), nullptr);
}

common::Result<models::ChangeServerResponse> Client::ChangeServer(
    const common::Context& ctx, const std::string& publicRequestID, const std::string& keyType,
    const std::string& isoCountryCode) const {
  std::string body =
      models::Marshal(models::ChangeServerRequest{publicRequestID, keyType, isoCountryCode});
  return call<models::ChangeServerResponse>(ctx, "POST", url("client-api/v1/change-server"), &body);
}

common::Result<models::AWGConfig> Client::DownloadAWGKey(const common::Context& ctx,
                                                         const std::string& publicRequestID,
                                                         const std::string& relativePath,
                                                         const std::string& isoCountryCode,
                                                         bool forceUpdateDevice) const {
  // Development override: VLESS configurations from a local file.
  const char* env = std::getenv("VLESS_DEV_CONFIG_PATH");
  // The variable's value is trimmed, so a whitespace-only value leaves the override off.
  std::string devPath(trimSpace(env ? env : ""));
  // Only VLESS paths, matched after their leading slashes, are served from the file; the state
  // check and the network are skipped entirely.
  if (!devPath.empty() && stripLeadingSlashes(relativePath).starts_with("vless-api/")) {
    auto text = common::ReadFile(devPath);
    if (!text)
      return common::Fail(
          common::Errorf("read VLESS_DEV_CONFIG_PATH=%s: %w", devPath, text.error()));
    logger::Printf("[api] DownloadAWGKey mocked from %s (%d bytes)", devPath, text->size());
    return models::AWGConfig{std::move(*text)};
  }

  if (!forceUpdateDevice) {
    auto state = GetRequest(ctx, publicRequestID);
    if (!state) return common::Fail(state.error());
    // A missing `data` or `request` leaves req null, which fails as "not a trial or paid" below.
    const models::Request* req =
        state->Data && state->Data->Request ? &*state->Data->Request : nullptr;
    if (req && req->SimplifiedStatus == "deleted")
      return common::Fail(models::AsError(models::APIError{"request_deleted", ""}));
    if (!req || (req->SimplifiedStatus != "trial" && req->SimplifiedStatus != "paid"))
      return common::Fail("request is not a trial or paid");
  }

  // An empty relativePath uses the constructor's path; a given one is used exactly as passed.
  std::string path = relativePath.empty() ? awgDownloadPath_ : relativePath;
  std::string full = url(path);
  // The separator depends on whether the path already has a query: "x?a=1" becomes
  // "x?a=1&public_request_id=…", and "x" becomes "x?public_request_id=…".
  full += path.find('?') == std::string::npos ? "?" : "&";
  full += "public_request_id=" + httpclient::QueryEscape(publicRequestID);
  if (!isoCountryCode.empty())
    full += "&iso_country_code=" + httpclient::QueryEscape(isoCountryCode);
  if (forceUpdateDevice) full += "&force_update_device=true";
  logger::Printf("[api] DownloadAWGKey url=%s", full);

  // execute rather than call, because the configuration is kept as text and never decoded as JSON.
  auto body = execute(ctx, "GET", full, nullptr);
  if (!body) return common::Fail(body.error());
  return models::AWGConfig{std::move(*body)};
}

void Client::UpdateDisplayIPs(std::string_view config) {
  std::string_view trimmed = trimSpace(config);
  // A VLESS envelope sets the server address from the first proxy and clears the client address.
  // Bad JSON, missing data, no proxies or an empty server leave both unchanged.
  if (trimmed.starts_with("{")) {
    auto env = models::Unmarshal<wire::vlessEnvelope>(trimmed);
    if (!env || !env->Data) return;
    const auto& proxies = env->Data->MihomoConfig.Proxies;
    if (proxies.empty() || proxies.front().Server.empty()) return;
    std::lock_guard lk(mu_);
    lastServerIP_ = proxies.front().Server;
    lastClientIP_.clear();
    return;
  }

  std::string clientIP, serverIP;
  size_t start = 0;
  // The condition is `<=` so that a last line without a newline is still read; after the final
  // line start is size + 1 and the loop ends.
  while (start <= config.size()) {
    size_t end = config.find('\n', start);
    if (end == std::string_view::npos) end = config.size();
    std::string_view line = trimSpace(config.substr(start, end - start));
    start = end + 1;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = trimSpace(line.substr(eq + 1));
    // Keys are matched case-insensitively by prefix on the whole line. Later lines overwrite
    // earlier ones, so the last Address and the last Endpoint win.
    std::string low = lower(line);
    if (low.starts_with("address")) {
      clientIP = std::string(value.substr(0, value.find('/')));
    } else if (low.starts_with("endpoint")) {
      auto host = splitHost(value);
      // A value that splitHost cannot split, such as a host without a port, is kept whole.
      serverIP = host ? *host : std::string(value);
    }
  }
  std::lock_guard lk(mu_);
  // Only values found replace the old ones, so a text without an Address line keeps the previous
  // client address.
  if (!clientIP.empty()) lastClientIP_ = std::move(clientIP);
  if (!serverIP.empty()) lastServerIP_ = std::move(serverIP);
}

}  // namespace api

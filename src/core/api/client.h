#pragma once
// The client of the service's HTTPS API: request state, e-mail one-time codes, countries,
// server changes and tunnel configuration downloads.
//
// Every request carries User-Agent, X-Device-Id and X-Supported-Awg-Version. A 200 answer is
// decoded into its record and returned as it is, also when the record holds an `error` object;
// any other status becomes an error: the service's APIError when the body is {"error": {...}}
// (find it with err.As<models::APIError>(), also through wrapping), otherwise
// "API error (status N): <body>" (the body cut to kErrorExcerptBytes). An answer of JSON null
// fails as undecodable, and with an empty base URL every call fails with "service address is
// not configured". Transport failures read "failed to execute request: ...",
// "failed to read response body: ...", decoding failures "failed to decode response: ...".
//
// A Client is used from several threads at once. The base URL and the two display addresses may
// be replaced while other threads use the client; each is replaced as one value.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "core/httpclient/httpclient.h"
#include "core/models/records.h"

namespace api {

// Default relative path of the tunnel configuration download.
inline constexpr std::string_view kDefaultAWGDownloadPath = "client-api/v1/download-awg-key";
// Whole-request time limit of the client's own HTTP client when the time-out given is zero.
inline constexpr std::chrono::seconds kDefaultTimeout{30};
// Largest answer body, counted after decoding (a tunnel configuration or a VLESS envelope is a
// few kilobytes); a longer 200 answer fails with "failed to read response body: response body
// too large (limit N bytes)" as soon as the limit is passed.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;
// Longest piece of an error body quoted in "API error (status N): ..."; a longer body is cut
// and ends in "...".
inline constexpr size_t kErrorExcerptBytes = 512;

class Client {
 public:
  // Use NewClient.
  Client(std::string baseURL, std::string userAgent, std::string deviceID,
         std::string supportedAWGVersion, std::chrono::milliseconds timeout,
         std::string awgDownloadPath, std::shared_ptr<const httpclient::Client> httpClient);

  // Stores the URL without trailing "/".
  void SetBaseURL(std::string_view url);
  std::string BaseURL() const;

  common::Result<models::DefaultResponse> GetRequest(const common::Context& ctx,
                                                     const std::string& publicRequestID) const;
  common::Result<models::GetOTPCodeResponse> GetOTPCode(const common::Context& ctx,
                                                        const std::string& email,
                                                        const std::string& reason,
                                                        const std::string& referralCode) const;
  common::Result<models::DefaultResponse> CheckOTPCode(const common::Context& ctx,
                                                       const std::string& email,
                                                       const std::string& otpCode) const;
  // The service's country list. An `error` object in the answer is returned as that APIError;
  // an answer without `data` fails with "empty countries response". A list the service sent as
  // null (or left out) is an absent list; an empty one is an empty list.
  common::Result<std::optional<std::vector<models::Country>>> GetCountries(
      const common::Context& ctx) const;
  common::Result<models::CheckChangeServerResponse> CheckChangeServer(
      const common::Context& ctx, const std::string& publicRequestID, const std::string& keyType,
      const std::string& isoCountryCode) const;
  common::Result<models::ChangeServerResponse> ChangeServer(
      const common::Context& ctx, const std::string& publicRequestID, const std::string& keyType,
      const std::string& isoCountryCode) const;
  // Downloads a tunnel configuration from `relativePath` (empty: the client's AmneziaWG download
  // path). Unless forced, the request must be "trial" or "paid" first: a deleted request fails
  // with the APIError code "request_deleted", any other state with "request is not a trial or
  // paid". VLESS paths are served from the file named by VLESS_DEV_CONFIG_PATH when it is set.
  common::Result<models::AWGConfig> DownloadAWGKey(const common::Context& ctx,
                                                   const std::string& publicRequestID,
                                                   const std::string& relativePath,
                                                   const std::string& isoCountryCode,
                                                   bool forceUpdateDevice) const;

  // Remembers the tunnel and server addresses of a configuration text (AmneziaWG or the VLESS
  // envelope) for display.
  void UpdateDisplayIPs(std::string_view config);
  // Forgets the connections kept alive for reuse (after the tunnel went up or down they may
  // carry a source address that no longer reaches the service).
  void CloseIdleConnections() const;
  std::string LastClientIP() const;
  std::string LastServerIP() const;

  const std::string& UserAgent() const { return userAgent_; }
  const std::string& DeviceID() const { return deviceID_; }
  const std::string& SupportedAWGVersion() const { return supportedAWGVersion_; }
  const std::string& AWGDownloadPath() const { return awgDownloadPath_; }
  const httpclient::Client& HTTPClient() const { return *httpClient_; }

 private:
  // Sends one request and returns the body of a 200 answer, or the error of any other.
  common::Result<std::string> execute(const common::Context& ctx, const std::string& method,
                                      const std::string& url, const std::string* body) const;
  template <class T>
  common::Result<T> call(const common::Context& ctx, const std::string& method,
                         const std::string& url, const std::string* body) const;
  std::string url(std::string_view pathAndQuery) const;

  mutable std::mutex mu_;  // guards baseURL_, lastClientIP_, lastServerIP_
  std::string baseURL_;
  std::string lastClientIP_;
  std::string lastServerIP_;
  const std::string userAgent_;
  const std::string deviceID_;
  const std::string supportedAWGVersion_;
  const std::string awgDownloadPath_;
  const std::shared_ptr<const httpclient::Client> httpClient_;
};

// Builds a client: trailing "/" removed from the base URL, leading "/" from the download path
// (empty: kDefaultAWGDownloadPath). Without an HTTP client, one is made whose whole-request time
// limit is `timeout` (zero: kDefaultTimeout); a given one is used unchanged.
std::shared_ptr<Client> NewClient(std::string_view baseURL, std::string userAgent,
                                  std::string deviceID, std::string supportedAWGVersion,
                                  std::chrono::milliseconds timeout,
                                  std::string_view awgDownloadPath,
                                  std::shared_ptr<const httpclient::Client> httpClient = nullptr);

// The URL without any trailing "/" (the rule SetBaseURL applies).
std::string TrimBaseURL(std::string_view url);

}  // namespace api

#pragma once
// The HTTP(S) client every module uses: a thin, thread-safe wrapper over libcurl.
//
// Typical use (a plain GET under a 5-second deadline through the shared default client):
//
//   auto ctx = common::Context::WithTimeout(parent, std::chrono::seconds(5));
//   auto resp = httpclient::DefaultClient().Get(ctx, url);
//   if (!resp) return common::Fail(resp.error());      // network failure, time-out, cancel
//   if (resp->status != 200) ...                        // every status is a response, not an error
//   use(resp->body);                                    // the whole body, decoded (gzip etc.)
//
// Bodies are counted after decoding, so a small compressed answer cannot grow past the limit
// in memory. Limit a request with Options::maxBodyBytes (every request of a client) or
// Request::maxBodyBytes (one request); the transfer stops the moment the limit is passed and
// fails with "response body too large (limit N bytes)" (Failure::tooLarge), or keeps the first
// N bytes with truncateBody (Response::truncated). Large downloads go straight to a file:
//
//   httpclient::Request req;
//   req.url = url;
//   req.maxBodyBytes = 512 << 20;
//   req.bodyFile = tmpPath;
//   auto resp = client.Do(ctx, req);  // resp->bodyBytes written to tmpPath; on any failure
//                                     // (also a non-complete body) the file is removed
//
// Behaviour shared by every request:
// - The context cancels the request (within ~100 ms) and its deadline ends it; a client may
//   also have a whole-request time limit (Options::timeout) covering connect, request and body.
// - Connections are kept alive and reused between requests of one client (also across threads).
// - Proxies come from the environment as libcurl reads them (http_proxy, HTTPS_PROXY, NO_PROXY...).
// - Only http and https URLs are accepted; redirects are followed (at most 10, http/https only),
//   a 301/302/303 turning a POST into a GET as browsers do.
// - Failures carry Go-style texts: `Get "<url>": <cause>`, e.g.
//   `Get "http://h/x": context deadline exceeded (Client.Timeout exceeded while awaiting headers)`,
//   and a `httpclient::Failure` payload telling in which phase the request failed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace httpclient {

// Header fields in sending order. A field with an empty value is sent with an empty value.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as the request body when the method is not GET or HEAD. No Content-Type is added:
  // set one in `headers` when the body needs it.
  std::string body;
  // Largest accepted response body in bytes, counted after decoding; zero takes the client's
  // Options::maxBodyBytes.
  std::size_t maxBodyBytes = 0;
  // Keep the first maxBodyBytes bytes of a longer body instead of failing (also when the
  // client's option says so).
  bool truncateBody = false;
  // When not empty, the body is written to this file instead of Response::body: created (or
  // emptied) with mode 0600, never through a symbolic link. The file is removed again when the
  // request fails, so a file that exists afterwards holds a complete (or truncated) body.
  std::string bodyFile;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response (after redirects)
  std::string body;
  std::string url;  // effective URL after redirects
  // Bytes of the decoded body received (also when written to Request::bodyFile).
  std::uint64_t bodyBytes = 0;
  // The body was cut at the limit (truncateBody).
  bool truncated = false;

  // The first value of a header field (name compared without regard to case), or "".
  std::string Header(std::string_view name) const;
};

// Where a request failed; the payload of every error returned by Client::Do.
struct Failure {
  enum class Phase {
    Create,    // the request could not be built (malformed URL, bad header value)
    Send,      // connecting, sending, or waiting for the response headers
    ReadBody,  // reading the body after the status and headers had arrived
  };
  Phase phase = Phase::Send;
  bool timeout = false;   // the client's time limit or the context's deadline ended it
  bool canceled = false;  // the context was cancelled
  bool tooLarge = false;  // the body passed the limit
  long status = 0;        // status of the response whose body failed (ReadBody), else 0
};

// Called with every socket the client opens, before it connects (e.g. to bind it to an
// interface). An error aborts the request; its text becomes part of the request's error.
using SocketHook = std::function<common::Status(int fd)>;

// Resolves a host name to address texts ("192.0.2.1") in place of the system's resolver.
using Resolver = std::function<common::Result<std::vector<std::string>>(const common::Context&,
                                                                        const std::string& host)>;

struct Options {
  // Whole-request time limit (connection, request, headers and body); zero means none.
  std::chrono::milliseconds timeout{0};
  // Largest accepted response body in bytes, counted after decoding; zero means no limit.
  std::size_t maxBodyBytes = 0;
  bool followRedirects = true;
  SocketHook socketHook = nullptr;
  // Longest wait for a connection to be set up; zero means 30 seconds.
  std::chrono::milliseconds connectTimeout{0};
  // A body beyond maxBodyBytes is cut off silently (the response keeps the first maxBodyBytes
  // bytes) instead of failing the request.
  bool truncateBody = false;
  // Connect over IPv4 only.
  bool ipv4Only = false;
  // Take proxies from the environment; when false no proxy is ever used.
  bool environmentProxy = true;
  // When set, every host name is resolved through it and never by the system's resolver
  // (a redirect to a host it was not asked about fails instead).
  Resolver resolver = nullptr;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs the request. Every HTTP status is a Response; an error means no complete
  // response was received (see Failure for the phase).
  common::Result<Response> Do(const common::Context& ctx, const Request& req) const;

  common::Result<Response> Get(const common::Context& ctx, std::string url,
                               Headers headers = {}) const;
  common::Result<Response> Post(const common::Context& ctx, std::string url, std::string body,
                                Headers headers = {}) const;

  const Options& options() const { return options_; }

  // Closes the connections kept alive for reuse. Requests in flight are not affected.
  void CloseIdleConnections() const;

 private:
  struct Impl;
  Options options_;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client without a time limit (requests bound their time with a context).
const Client& DefaultClient();

// Percent-encodes a text for use as a query value (everything but A-Z a-z 0-9 - . _ ~).
std::string QueryEscape(std::string_view value);

}  // namespace httpclient

#pragma once
// The browser shell's reading of one HTTP request head and its decision on it. Kept apart from
// the sockets so that the decision can be tested and fuzzed on its own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names; repeats joined with ", "
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Parses a request head: the request line and the header lines, each ending in CRLF, without
// the blank line that ends the head. Nothing for a head that is not HTTP/1.x.
std::optional<HttpRequest> ParseRequestHead(std::string_view head);

// The value of the first `key=value` pair of a query, as written (no decoding), or "".
std::string QueryParam(std::string_view query, std::string_view key);

// Whether a comma-separated header value holds the token (case-insensitive).
bool HeaderHasToken(std::string_view value, std::string_view token);

// Who may be answered: the port the server listens on and the per-run secret.
struct RequestGate {
  uint16_t port = 0;
  std::string secret;
};

struct RequestVerdict {
  enum Kind {
    Refuse,  // answer `status` and close
    Asset,   // a page file: served without the secret, it acts on nothing
    Bridge,  // the WebSocket upgrade of the bridge, which showed the secret
  };
  Kind kind = Refuse;
  int status = 400;
  std::string_view reason = "Bad Request";
};

// Decides what a request may have. The Host must name the loopback address or localhost with
// our port (a page on a rebound name never reaches us); only the bridge needs the secret, shown
// in its upgrade URL, since every action goes through it.
RequestVerdict JudgeRequest(const HttpRequest& req, const RequestGate& gate);

}  // namespace shell

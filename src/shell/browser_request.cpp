/*
 * Reads an HTTP/1.x request head into method, path, query and lower-cased headers, then decides
 * whether the request is refused, served as a page file or upgraded to the bridge WebSocket.
 * ParseRequestHead builds the HttpRequest that JudgeRequest checks against the RequestGate's port
 * and secret, using QueryParam for the secret and HeaderHasToken for the Connection header. All of
 * it works on strings, with no sockets.
 */
#include "shell/browser_request.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

namespace shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool sameSecret(std::string_view given, std::string_view secret) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ; only the length check returns
  // early. An empty secret matches nothing.
  return !secret.empty() && given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

}  // namespace

std::optional<HttpRequest> ParseRequestHead(std::string_view head) {
  HttpRequest r;
  auto lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  // Splitting at the first and last space puts inner spaces into the target: "GET /a b HTTP/1.1"
  // gives "/a b". A line with one space or none is refused.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  // Only targets starting with '/' pass, so "*" and absolute URLs are refused.
  if (target.empty() || target.front() != '/') return std::nullopt;
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  // With no CRLF the head is the request line alone and no headers are read.
  size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    // When the last line has no CRLF, pos passes head.size() and the loop ends.
    pos = end + 2;
    if (h.empty()) break;
    auto colon = h.find(':');
    // A line without a colon, or with an empty name, makes the whole head invalid.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string name = lower(h.substr(0, colon));
    std::string value(trim(h.substr(colon + 1)));
    auto& slot = r.headers[name];
    // Repeats are joined: "Connection: keep-alive" then "Connection: Upgrade" give "keep-alive,
    // Upgrade".
    slot = slot.empty() ? value : slot + ", " + value;
  }
  return r;
}

std::string QueryParam(std::string_view query, std::string_view key) {
  // Keys match exactly and case-sensitively, and pairs without '=' are skipped: in
  // "a&secret=x&secret=y", key "secret" gives "x".
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
      return std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  // Only the value is lower-cased, so token must be given in lower case.
  std::string v = lower(value);
  std::string_view rest = v;
  for (;;) {
    auto comma = rest.find(',');
    // Each item is trimmed, so "keep-alive, Upgrade" holds "upgrade".
    if (trim(rest.substr(0, comma)) == token) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

RequestVerdict JudgeRequest(const HttpRequest& req, const RequestGate& gate) {
  auto refuse = [](int status, std::string_view reason) {
    return RequestVerdict{RequestVerdict::Refuse, status, reason};
  };
  const std::string port = std::to_string(gate.port);
  // A name that some page made resolve to 127.0.0.1 arrives with that name as its Host.
  const std::string host = lower(req.header("host"));
  // Host is compared lower-cased and must carry the port: "LOCALHOST:8080" passes for port 8080,
  // plain "localhost" does not.
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    return refuse(421, "Misdirected Request");
  }
  // No request of the page carries a body.
  if (std::string cl = req.header("content-length"); !cl.empty() && cl != "0") {
    return refuse(413, "Payload Too Large");
  }
  if (!req.header("transfer-encoding").empty()) return refuse(501, "Not Implemented");
  const std::string origin = req.header("origin");
  // Origin is compared as given, not lower-cased; an absent Origin passes here, but the bridge
  // requires one below.
  if (!origin.empty() && origin != "http://127.0.0.1:" + port &&
      origin != "http://localhost:" + port) {
    return refuse(403, "Forbidden");
  }
  if (req.method != "GET" && req.method != "HEAD") return refuse(405, "Method Not Allowed");
  // Every path but /bridge gets the Asset verdict before the secret is looked at.
  if (req.path != "/bridge") return {RequestVerdict::Asset, 200, "OK"};

  if (!sameSecret(QueryParam(req.query, "secret"), gate.secret)) return refuse(403, "Forbidden");
  // Browsers always name the page's origin on a WebSocket upgrade; one that does not is not our
  // page.
  if (origin.empty() || req.method != "GET" || lower(req.header("upgrade")) != "websocket" ||
      !HeaderHasToken(req.header("connection"), "upgrade") ||
      req.header("sec-websocket-version") != "13" || req.header("sec-websocket-key").empty()) {
    return refuse(400, "Bad Request");
  }
  return {RequestVerdict::Bridge, 101, "Switching Protocols"};
}

}  // namespace shell

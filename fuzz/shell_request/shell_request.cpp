// The browser shell's request heads as any local client may send them: parsing, the query and
// header helpers and the decision must never crash, and only a head that shows the secret may
// reach the bridge.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/browser_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  // The server hands over everything before the blank line.
  if (auto end = head.find("\r\n\r\n"); end != std::string_view::npos)
    head = head.substr(0, end + 2);
  auto req = shell::ParseRequestHead(head);
  if (!req) return 0;
  const shell::RequestGate gate{4321, "0123456789abcdef0123456789abcdef"};
  auto verdict = shell::JudgeRequest(*req, gate);
  (void)shell::HeaderHasToken(req->header("connection"), "upgrade");
  if (verdict.kind == shell::RequestVerdict::Bridge &&
      shell::QueryParam(req->query, "secret") != gate.secret) {
    std::abort();
  }
  if (verdict.kind != shell::RequestVerdict::Refuse) {
    // Only our own address gets an answer.
    std::string host = req->header("host");
    for (auto& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (host != "127.0.0.1:4321" && host != "localhost:4321") std::abort();
  }
  return 0;
}

// Raw HTTP responses (any status line, headers, transfer and content encodings, body) read
// through the HTTP client under a small body limit: the limit holds after decoding, a cut body
// is exactly the limit, and nothing crashes or hangs.
#include <cstdint>
#include <cstdlib>

#include "core/httpclient/httpclient.h"
#include "raw_server.h"

namespace {

constexpr size_t kLimit = 4096;

fuzzsupport::RawServer& server() {
  static auto* s = new fuzzsupport::RawServer();
  return *s;
}

const httpclient::Client& client() {
  static auto* c = new httpclient::Client([] {
    httpclient::Options o;
    o.timeout = std::chrono::milliseconds(2000);
    o.followRedirects = false;  // a fuzzed Location must not lead off the machine
    o.environmentProxy = false;
    return o;
  }());
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  server().SetResponse(data, size);
  for (bool truncate : {false, true}) {
    httpclient::Request req;
    req.url = server().URL("/x");
    req.maxBodyBytes = kLimit;
    req.truncateBody = truncate;
    auto r = client().Do(common::Context::Background(), req);
    if (!r) {
      const auto* f = r.error().As<httpclient::Failure>();
      if (!f) std::abort();  // every failure says where it happened
      continue;
    }
    if (r->body.size() > kLimit || r->body.size() != r->bodyBytes) std::abort();
    if (r->truncated && (!truncate || r->body.size() != kLimit)) std::abort();
  }
  return 0;
}

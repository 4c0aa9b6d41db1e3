// Raw HTTP answers of the service decoded by the API client: the answer limit, the error text
// with its short excerpt, null and broken records. Nothing crashes, and no error text quotes
// more than the excerpt of a body.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "../httpclient_body/raw_server.h"
#include "core/api/client.h"

namespace {

fuzzsupport::RawServer& server() {
  static auto* s = new fuzzsupport::RawServer();
  return *s;
}

api::Client& client() {
  // Redirects are not followed: a fuzzed Location must not send the fuzzer off the machine.
  httpclient::Options o;
  o.timeout = std::chrono::milliseconds(2000);
  o.followRedirects = false;
  o.environmentProxy = false;
  static auto c = api::NewClient(server().URL(""), "ostrel-desktop/fuzz", "device", "2.1",
                                 std::chrono::milliseconds(2000), "",
                                 std::make_shared<const httpclient::Client>(o));
  return *c;
}

void checkError(const common::Error& e) {
  // A body is only ever quoted as an excerpt: "API error (status N): " and at most
  // kErrorExcerptBytes of it, "..." marking a cut.
  if (e.Text().starts_with("API error (status ") && e.Text().size() > api::kErrorExcerptBytes + 40)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the call, the rest is the raw answer.
  if (size == 0) return 0;
  server().SetResponse(data + 1, size - 1);
  auto ctx = common::Context::Background();
  switch (data[0] % 3) {
    case 0:
      if (auto r = client().GetRequest(ctx, "id"); !r) checkError(r.error());
      break;
    case 1:
      if (auto r = client().GetCountries(ctx); !r) checkError(r.error());
      break;
    default:
      if (auto r = client().DownloadAWGKey(ctx, "id", "", "", true); !r) checkError(r.error());
      break;
  }
  return 0;
}

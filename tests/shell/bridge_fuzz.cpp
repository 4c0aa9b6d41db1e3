// Arbitrary page messages into the bridge: every one gets a well-formed answer, none crashes.
// The same input is also read as a request path of the page's file server.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/assets.h"
#include "shell/bind.h"
#include "shell/bridge.h"

namespace {

// Strict codec for the fuzz target: parsing does not throw (third argument false), and only texts
// and integers are accepted.
struct Codec {
  template <class T>
  static common::Result<T> Decode(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return common::Fail("invalid JSON");
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return common::Fail("want a text");
    } else {
      if (!j.is_number_integer()) return common::Fail("want an integer");
    }
    return j.get<T>();
  }
  template <class T>
  static std::string Encode(const T& v) {
    // Invalid UTF-8 is replaced while dumping instead of throwing, so encoding a result cannot end
    // the run.
    return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

struct App {
  std::string Join(std::string a, std::string b) { return a + b; }
  // Both refused cases would be undefined: division by zero, and INT64_MIN / -1, whose quotient
  // does not fit in int64_t.
  common::Result<int64_t> Div(int64_t a, int64_t b) {
    if (b == 0) return common::Fail("division by zero");
    if (a == INT64_MIN && b == -1) return common::Fail("overflow");
    return a / b;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static App app;
  // The bridge is built once on the first input and kept for the whole run, with both methods
  // registered through the binder.
  static shell::Bridge* bridge = [] {
    auto* b = new shell::Bridge();
    shell::Binder<Codec, App> bind(*b, app);
    bind("Join", &App::Join);
    bind("Div", &App::Div);
    return b;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string answer = bridge->Dispatch(in, nullptr);
  auto j = nlohmann::json::parse(answer, nullptr, false);
  // Every answer must parse as an object with an id and exactly one of result or error.
  if (j.is_discarded() || !j.is_object() || !j.contains("id") ||
      (j.contains("result") == j.contains("error"))) {
    std::abort();
  }
  // The same bytes are read as a URL path; an accepted path must not step out through a ".."
  // segment at its start, middle or end.
  if (auto path = shell::AssetPathFromURLPath(in)) {
    if (path->find("..") != std::string::npos && path->find("/../") != std::string::npos)
      std::abort();
    if (*path == ".." || path->starts_with("../") || path->ends_with("/..")) std::abort();
  }
  return 0;
}

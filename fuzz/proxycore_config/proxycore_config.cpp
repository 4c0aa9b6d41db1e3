// Feeds arbitrary bytes to the proxy core's configuration reader and builds the router of every
// accepted configuration, then routes a few flows through it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxycore/config.h"
#include "proxycore/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = proxycore::ParseConfig(text, nullptr);
  if (!cfg) {
    if (cfg.error().Text().empty()) std::abort();
    return 0;
  }
  auto router = proxycore::NewRouter(*cfg, "RU", {*proxycore::CIDR::Parse("5.0.0.0/8")}, nullptr);
  if (!router) {
    if (router.error().Text().empty()) std::abort();
    return 0;
  }
  proxycore::ResolveFn resolve = [](const std::string&) {
    return std::vector<proxycore::IP>{*proxycore::IP::Parse("5.1.2.3")};
  };
  proxycore::Metadata md;
  md.dst.domain = "www.example.com";
  md.dst.port = 443;
  std::string target = (*router)->Route(md, resolve);
  md.dst.ip = proxycore::IP::Parse("10.0.0.1");
  md.network = proxycore::Network::Udp;
  target = (*router)->Route(md, resolve);
  // The router only ever names a proxy or a built-in.
  if (target.empty()) std::abort();
  return 0;
}

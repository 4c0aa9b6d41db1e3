// Feeds arbitrary bytes to the tunnel configuration parser (all encodings), then exercises what
// a tunnel start does with an accepted configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "conf/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = conf::FromWgQuickWithUnknownEncoding(text, "wg0");
  if (!c) {
    if (c.error().Text().empty()) std::abort();
    return 0;
  }
  conf::Config cfg = *c;
  cfg.DeduplicateNetworkEntries();
  if (cfg.Interface.MTU < 576) std::abort();
  for (const conf::Peer& p : cfg.Peers) {
    if (p.PublicKey.IsZero()) std::abort();
    for (conf::IPCidr a : p.AllowedIPs) {
      if (a.Cidr > a.Bits()) std::abort();
      a.MaskSelf();
      (void)a.String();
    }
    // Endpoints that need a name lookup are left out: the fuzzer must not touch the network.
    if (!p.Endpoint.IsEmpty()) {
      std::string_view host = p.Endpoint.Host;
      if (!conf::IPAddr::Parse(host.substr(0, host.find('%')))) return 0;
    }
  }
  auto u = cfg.ToUAPI();
  (void)u;
  return 0;
}

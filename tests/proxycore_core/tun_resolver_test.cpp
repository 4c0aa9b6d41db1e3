// Which address the system gets as its resolver while the TUN takes the default route: one whose
// UDP port 53 the core catches, or none (then the system's own resolvers stay).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "proxycore/tun_inbound.h"

namespace proxycore {
namespace {

TEST(TunResolver, AnAddressTheCoreCatchesOrNone) {
  const IP own = *IP::Parse("172.19.0.1"), portal = *IP::Parse("172.19.0.2");
  auto hijack = [](const char* ip, uint16_t port, bool tcp) {
    DnsHijack h;
    h.tcp = tcp;
    h.port = port;
    if (ip) h.ip = IP::Parse(ip);
    return h;
  };
  struct Case {
    const char* what;
    bool dns;
    std::vector<DnsHijack> hijack;
    std::optional<std::string> want;
  } cases[] = {
      {"any:53: the TUN's second address", true, {hijack(nullptr, 53, false)}, "172.19.0.2"},
      {"a named address", true, {hijack("10.0.0.53", 53, false)}, "10.0.0.53"},
      {"any beats a named one",
       true,
       {hijack("10.0.0.53", 53, false), hijack(nullptr, 53, false)},
       "172.19.0.2"},
      {"the TUN's own address never reaches the core",
       true,
       {hijack("172.19.0.1", 53, false)},
       std::nullopt},
      {"the core's DNS off", false, {hijack(nullptr, 53, false)}, std::nullopt},
      {"TCP only", true, {hijack(nullptr, 53, true)}, std::nullopt},
      {"another port", true, {hijack(nullptr, 5353, false)}, std::nullopt},
      {"an IPv6 address", true, {hijack("fd00::53", 53, false)}, std::nullopt},
      {"no hijack", true, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.dns.enable = c.dns;
    cfg.tun.dnsHijack = c.hijack;
    auto got = tunResolver(cfg, own, portal);
    EXPECT_EQ(got ? std::optional<std::string>(got->String()) : std::nullopt, c.want) << c.what;
  }
}

}  // namespace
}  // namespace proxycore

// Feeds arbitrary bytes to the DNS message parser (and the builder on what it accepts) and to the
// fake-IP DNS server, whose upstreams always fail so that nothing touches the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proxycore/dns.h"

namespace {

// Builds the fake-IP DNS server once, on first use, and keeps it for the whole fuzzing process, so
// whatever state it keeps carries over from one input to the next.
proxycore::DnsServer& Server() {
  static std::unique_ptr<proxycore::DnsServer> srv = [] {
    proxycore::Config cfg;
    cfg.dns.enable = true;
    cfg.dns.enhancedMode = proxycore::DnsConfig::EnhancedMode::FakeIP;
    cfg.dns.fakeIPRange = *proxycore::CIDR::Parse("198.18.0.0/24");
    cfg.dns.fakeIPFilter = {"+.lan", "*.local"};
    proxycore::DnsUpstream up;
    up.host = "192.0.2.1";
    up.text = "192.0.2.1";
    cfg.dns.nameserver = {up};
    proxycore::DnsDialer dialer;
    // Both dialers fail at once, so a query the server sends upstream gets an error instead of
    // reaching the network.
    dialer.dialTCP = [](const common::Context&, const proxycore::Endpoint&,
                        bool) -> common::Result<std::unique_ptr<proxycore::Stream>> {
      return common::Fail("no network");
    };
    dialer.dialUDP = [](const common::Context&, const proxycore::Endpoint&,
                        bool) -> common::Result<std::unique_ptr<proxycore::PacketConn>> {
      return common::Fail("no network");
    };
    return std::move(*proxycore::NewDnsServer(cfg, dialer, nullptr));
  }();
  return *srv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto m = proxycore::dnsmsg::Parse(in);
  if (m) {
    // Builds the parsed message and parses it again: the id, the question and answer counts, every
    // name and every answer's data must match the first parse.
    auto again = proxycore::dnsmsg::Parse(proxycore::dnsmsg::Build(*m));
    if (!again || again->id != m->id || again->questions.size() != m->questions.size() ||
        again->answers.size() != m->answers.size())
      std::abort();
    for (size_t i = 0; i < m->questions.size(); ++i)
      if (again->questions[i].name != m->questions[i].name) std::abort();
    for (size_t i = 0; i < m->answers.size(); ++i)
      if (again->answers[i].data != m->answers[i].data) std::abort();
  }
  // The raw input goes to the server whether or not it parsed above.
  auto reply = Server().Handle(common::Context::Background(), in);
  if (reply) {
    auto r = proxycore::dnsmsg::Parse(*reply);
    // Every reply must parse and have the QR bit (0x8000) set, which marks it as a response.
    if (!r || !(r->flags & 0x8000)) std::abort();
    for (const auto& a : r->answers)
      if (a.type == 1 && a.data.size() == 4) {
        proxycore::IP ip;
        std::copy(a.data.begin(), a.data.end(), ip.bytes.begin());
        if (Server().IsFakeIP(ip) && !Server().DomainForFakeIP(ip)) std::abort();
      }
  } else if (m && !(m->flags & 0x8000)) {
    std::abort();  // a well-formed query is always answered
  }
  return 0;
}

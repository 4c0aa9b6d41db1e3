// The DNS server's memory under a flood of names, measured on the C library's heap (Linux).

#include <gtest/gtest.h>
#include <malloc.h>

#include "proxycore_rules/dns_fixture.h"

namespace proxycore {
namespace {

using namespace dnstest;

TEST(DnsServer, FloodOfNewNamesReachesAPlateau) {
  // Every per-name table is bounded: once the fake pool (or the answer cache) is full, more
  // one-off names cost no more memory, however many come.
  Upstream up(Zone{});  // every name: no such domain, which is cached too
  struct Case {
    const char* name;
    Config cfg;
    size_t bound;  // names that fill the table
  };
  Config real;
  real.dns.enable = true;
  real.dns.nameserver = {Up(DnsUpstream::Kind::Udp, up.port())};
  Case cases[] = {
      {"fake-ip", FakeConfig("198.18.0.1/20"), 4093},
      {"real answers", real, dns_internal::kMaxCachedAnswers},
  };
  auto heap = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  // Dials that keep no record of their own (the fixture's log would grow per name).
  DnsDialer dialer;
  dialer.dialUDP = [](const common::Context&, const Endpoint& ep,
                      bool) -> common::Result<std::unique_ptr<PacketConn>> {
    platform::NetSocket fd = Connected(false, ep);
    if (fd == platform::kNoNetSocket) return common::Fail("connect failed");
    return std::unique_ptr<PacketConn>(new SockPacket(fd));
  };
  auto ctx = common::Context::Background();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = NewDnsServer(c.cfg, dialer, nullptr);
    ASSERT_TRUE(srv);
    // Fill the table and a little more, then half as many new names again.
    const size_t warm = c.bound + c.bound / 8, more = c.bound / 2;
    size_t plateau = 0;
    for (size_t i = 0; i < warm + more; i++) {
      if (i == warm) plateau = heap();
      auto a = (*srv)->Handle(
          ctx, Query("n" + std::to_string(i) + ".flood.example", kTypeA, uint16_t(i)));
      ASSERT_TRUE(a);
      ASSERT_EQ(Decode(*a, uint16_t(i)).rcode, c.name[0] == 'f' ? 0 : 3);
    }
    // Far less than the 100 bytes a name that a kept copy of each would cost.
    EXPECT_LT(heap() - std::min(heap(), plateau), more * 10) << "bytes grown";
  }
}

}  // namespace
}  // namespace proxycore

// The interface-bound client's Windows side: the IP Helper routing table, IP_UNICAST_IF on the
// sockets, and the resolver's own sockets on Winsock.
// clang-format off
// Before the system's headers, whose COM part defines "interface" as a word of its own.
#include "core/bypass/bypass.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>

#include "platform/sockets.h"

namespace {

using Indexes = std::pair<uint32_t, uint32_t>;

TEST(ResolveBypassIfindex, SystemTableAnswers) {
  // Whatever this machine has, the answer is an existing interface or none, and excluding it
  // gives something else.
  uint32_t got = bypass::ResolveBypassIfindex(0);
  if (got == 0) GTEST_SKIP() << "no IPv4 default route here";
  MIB_IF_ROW2 row{};
  row.InterfaceIndex = got;
  EXPECT_EQ(GetIfEntry2(&row), DWORD(NO_ERROR));
  EXPECT_NE(bypass::ResolveBypassIfindex(got), got);
}

DWORD unicastInterface(SOCKET s) {
  DWORD value = 0xffffffff;
  int len = sizeof value;
  if (getsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<char*>(&value), &len) != 0)
    return 0xffffffff;
  return ntohl(value);
}

TEST(BindSocket, SetsTheUnicastInterfaceFromTheSource) {
  platform::InitSockets();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  const int fd = static_cast<int>(s);

  EXPECT_TRUE(bypass::internal::bindSocket(fd, [] {
    return Indexes{0, 0};
  })) << "no tunnel: left to the ordinary routes";
  EXPECT_EQ(unicastInterface(s), 0u);

  auto refused = bypass::internal::bindSocket(fd, [] { return Indexes{0, 42}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "bypass: no physical default route while tunnel is up");

  // The loopback interface exists on every system; its index is what the option carries.
  NET_LUID luid{};
  NET_IFINDEX loopback = 0;
  if (ConvertInterfaceAliasToLuid(L"Loopback Pseudo-Interface 1", &luid) != NO_ERROR ||
      ConvertInterfaceLuidToIndex(&luid, &loopback) != NO_ERROR)
    loopback = 1;
  auto bound = bypass::internal::bindSocket(fd, [loopback] { return Indexes{loopback, 42}; });
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(unicastInterface(s), loopback);
  closesocket(s);
}

TEST(StubResolver, DialMapsNetworksAndRotates) {
  std::atomic<uint64_t> counter{0};
  bypass::internal::stubResolver r({"127.0.0.1:5301", "127.0.0.2:5302", "127.0.0.3:5303"}, &counter,
                                   nullptr);
  auto ctx = common::Context::Background();
  for (const char* v6 : {"udp6", "tcp6"}) {
    auto d = r.dial(ctx, v6);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "bypass resolver: v6 disabled");
  }
  EXPECT_EQ(counter, 0u) << "a refused dial takes no turn";
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto d = r.dial(ctx, "udp");
    ASSERT_TRUE(d) << d.error().Text();
    int type = 0;
    int len = sizeof type;
    getsockopt(static_cast<SOCKET>(d->fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
               &len);
    EXPECT_EQ(type, SOCK_DGRAM);
    seen.push_back(d->server);
    closesocket(static_cast<SOCKET>(d->fd));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1:5301", "127.0.0.2:5302", "127.0.0.3:5303",
                                            "127.0.0.1:5301"}));

  // Nothing listens on this TCP port: the dial fails with the system's words, not a hang.
  auto refusedTcp = r.dial(ctx, "tcp");
  ASSERT_FALSE(refusedTcp);
  EXPECT_EQ(refusedTcp.error().Text().rfind("dial tcp4 127.0.0.2:5302", 0), 0u)
      << refusedTcp.error().Text();
}

TEST(StubResolver, DialRefusedWhileTunnelUpWithoutPhysicalRoute) {
  std::atomic<uint64_t> counter{0};
  bypass::internal::stubResolver r({"127.0.0.1:53"}, &counter, [] { return Indexes{0, 7}; });
  auto d = r.dial(common::Context::Background(), "tcp");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(),
            "dial tcp4 127.0.0.1:53: bypass: no physical default route while tunnel is up");
}

}  // namespace

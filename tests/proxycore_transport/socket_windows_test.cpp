// Dialing facts of Windows: with auto-detect-interface, outbound sockets are bound to the
// physical interface by IP_UNICAST_IF with the index of the interface named by the system's own
// (localised) alias. The loopback interface is found by its type, never by a name.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include "platform/tunnelhost.h"
#include "proxycore_transport/dial_helpers.h"

namespace proxycore {
namespace {

using namespace testdial;

// The loopback interface's alias, as the system lists it.
std::string loopbackName() {
  uint32_t index = platform::LoopbackLinkIndex();
  auto links = platform::ListLinkNames();
  if (index == 0 || !links) return "";
  for (const auto& l : *links)
    if (l.ifindex == index) return l.name;
  return "";
}

TEST(DialTest, BindInterfaceByTheSystemsName) {
  const std::string lo = loopbackName();
  ASSERT_FALSE(lo.empty()) << "no loopback interface listed";
  const uint32_t loIndex = platform::LoopbackLinkIndex();
  testservers::TcpEchoServer echo;
  struct Case {
    std::string ifname;
    std::string wantError;  // empty: works
  } cases[] = {{lo, ""}, {"nosuchif0", "bind to device \"nosuchif0\": "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifname);
    auto env = NewEnv();
    env->SetBindInterface(c.ifname);
    auto tcp = env->DialTCPSocket(Context::Background(), Loopback(), echo.port());
    auto udp = env->DialUDPSocket(Loopback(), echo.port());
    if (c.wantError.empty()) {
      ASSERT_TRUE(tcp) << tcp.error().Text();
      ASSERT_TRUE(udp) << udp.error().Text();
      for (platform::NetSocket s : {*tcp, *udp}) {
        DWORD got = 0;
        int len = sizeof got;
        ASSERT_EQ(
            getsockopt(SOCKET(s), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<char*>(&got), &len),
            0)
            << WSAGetLastError();
        EXPECT_EQ(ntohl(got), loIndex);  // IPv4 takes the index in network byte order
      }
      platform::NetClose(*tcp);
      platform::NetClose(*udp);
    } else {
      ASSERT_FALSE(tcp);
      EXPECT_NE(tcp.error().Text().find(c.wantError), std::string::npos) << tcp.error().Text();
      ASSERT_FALSE(udp);
      EXPECT_NE(udp.error().Text().find(c.wantError), std::string::npos) << udp.error().Text();
    }
  }
}

}  // namespace
}  // namespace proxycore

// The VLESS outbound against Debian's v2ray as the server, all on 127.0.0.1.

#include "proxycore_transport/v2ray_peer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxycore_transport/test_servers.h"

namespace {

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(V2rayPeerTest, StartsKillsAndRestarts) {
  if (!v2raypeer::V2rayPeer::Available()) GTEST_SKIP() << "v2ray is not installed";
  v2raypeer::VlessInbound in;
  in.port = testservers::FreePort();
  in.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  v2raypeer::V2rayPeer peer;
  ASSERT_EQ(peer.Start(v2raypeer::ServerConfig(in), in.port), "");
  EXPECT_TRUE(Accepts(in.port));
  peer.Kill();
  EXPECT_FALSE(Accepts(in.port));
  ASSERT_EQ(peer.Restart(), "");
  EXPECT_TRUE(Accepts(in.port));

  // A configuration v2ray refuses is reported with its own words.
  v2raypeer::V2rayPeer bad;
  std::string err = bad.Start(R"({"inbounds":[{"port":1,"protocol":"nonesuch"}]})", 1);
  EXPECT_NE(err.find("v2ray -test refused the configuration"), std::string::npos) << err;
}

}  // namespace

// The engine's parts only Linux has: the wire seen from a plain socket, the settings on a UNIX
// socket, the outer sockets bound to a device and segmented sends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/amnezia.h"
#include "device/bind.h"
#include "device/engine_nodes.h"
#include "device/obfs.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using namespace device::testing;

// What leaves the engine before an initiation: special datagrams in order, junk, then the
// initiation itself, each through the obfuscation layer when it is on.
TEST(Engine, InitiationBurstOnTheWire) {
  for (bool obfs : {false, true}) {
    SCOPED_TRACE(obfs ? "obfuscated" : "plain");
    int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t sl = sizeof(sa);
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&sa), &sl);
    Node a = MakeNode();
    crypto::Key other = crypto::GeneratePrivateKey(), otherPub;
    crypto::PublicKey(other, otherPub);
    std::string psk = std::string(64, 'c');
    std::string settings =
        "jc=3\njmin=30\njmax=60\ns1=12\nh1=1000-2000\ni1=<b 0xdeadbeef><r 4>\ni2=<rd 6>\n";
    if (obfs) settings += "obfs_psk=" + psk + "\n";
    ASSERT_TRUE(a.dev->IpcSet(settings + "public_key=" + Hex(otherPub) + "\nendpoint=127.0.0.1:" +
                              std::to_string(ntohs(sa.sin_port)) + "\nallowed_ip=10.0.0.2/32\n"));
    a.tun->Inject(Ipv4Packet(kAddrA, kAddrB, "trigger"));
    Obfuscator o;
    if (obfs) o.SetKey(*uapi::ParseKeyHex(psk));
    std::vector<std::string> got;
    for (int i = 0; i < 6; i++) {
      pollfd p{sink, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 2000), 1) << "datagram " << i;
      uint8_t buf[4096];
      ssize_t n = ::recv(sink, buf, sizeof(buf), 0);
      if (obfs) {
        EXPECT_GE(n, 800) << "wrapped datagrams are padded";
      }
      auto inner = Obfuscator::UnwrapInPlace(o.Snapshot(), buf, size_t(n));
      ASSERT_TRUE(inner);
      got.emplace_back(reinterpret_cast<char*>(inner->data()), inner->size());
    }
    ::close(sink);
    EXPECT_EQ(got[0].substr(0, 4), "\xde\xad\xbe\xef");
    EXPECT_EQ(got[0].size(), 8u);
    EXPECT_EQ(got[1].size(), 6u);
    for (char c : got[1]) EXPECT_TRUE(c >= '0' && c <= '9');
    for (int j = 2; j < 5; j++) {
      EXPECT_GE(got[j].size(), 30u);
      EXPECT_LE(got[j].size(), 60u);
    }
    ASSERT_EQ(got[5].size(), 12u + 148);
    uint32_t header = LoadLE32(reinterpret_cast<const uint8_t*>(got[5].data()) + 12);
    EXPECT_GE(header, 1000u);
    EXPECT_LE(header, 2000u);
  }
}

std::string Roundtrip(int fd, const std::string& req) {
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  std::string out;
  char buf[4096];
  while (out.size() < 2 || out.substr(out.size() - 2) != "\n\n") {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

TEST(Uapi, ServesTheLineProtocolOnAUnixSocket) {
  Node a = MakeNode();
  char dir[] = "/tmp/uapitest.XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  std::string path = std::string(dir) + "/t.sock";
  ASSERT_TRUE(a.dev->ServeUAPI(path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  EXPECT_EQ(Roundtrip(fd, "set=1\njc=2\njmax=9\n\n"), "errno=0\n\n");
  std::string got = Roundtrip(fd, "get=1\n\n");
  EXPECT_NE(got.find("\njc=2\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 9), "errno=0\n\n");
  EXPECT_EQ(Roundtrip(fd, "set=1\nbogus=1\n\n"), "errno=-22\n\n");
  EXPECT_EQ(Roundtrip(fd, "set=1\nobfs_psk=12\n\n"), "errno=-22\n\n");
  EXPECT_EQ(Roundtrip(fd, "what=1\n\n"), "errno=-22\n\n");
  ::close(fd);
  a.dev->Close();
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket removed on close";
  // A path holding something other than a socket is left alone.
  Node b = MakeNode();
  std::string file = std::string(dir) + "/plain";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  EXPECT_FALSE(b.dev->ServeUAPI(file));
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
  ::unlink(file.c_str());
  ::rmdir(dir);
}

TEST(BindSockets, BindsToAnInterfaceByNameOrIndex) {
  if (::geteuid() != 0) GTEST_SKIP() << "SO_BINDTODEVICE needs root";
  Node a = MakeNode(), b = MakeNode();
  Connect(a, b);
  // Bound to loopback, the tunnel over loopback still works; an unknown interface is refused.
  ASSERT_TRUE(a.dev->BindSockets().BindToInterface(AF_INET, "lo"));
  EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, "via lo"));
  auto bad = a.dev->BindSockets().BindToInterface(AF_INET, "nosuchif0");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("nosuchif0"), std::string::npos);
  EXPECT_FALSE(a.dev->BindSockets().BindToInterfaceIndex(AF_INET, 999999));
  ASSERT_TRUE(a.dev->BindSockets().BindToInterfaceIndex(AF_INET, 1));  // lo
  // Remembered across a restart of the sockets.
  ASSERT_TRUE(a.dev->Down());
  ASSERT_TRUE(a.dev->Up());
  EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, "after restart"));
  ASSERT_TRUE(a.dev->BindSockets().BindToInterface(AF_INET, ""));
}

TEST(BindSockets, RunsAbovePathMtuArriveAndAreNoLongerSegmented) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  // A thread of its own in a fresh network namespace whose loopback has a 1400-byte MTU: runs
  // of 1450-byte datagrams (as the obfuscation padding makes them) cannot go out segmented.
  std::string failure;
  size_t limit = 0;
  int received = 0;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare";
      return;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ifr.ifr_mtu = 1400;
    ::ioctl(s, SIOCSIFMTU, &ifr);
    ifr.ifr_flags = IFF_UP;
    ::ioctl(s, SIOCSIFFLAGS, &ifr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(addr);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), alen);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &alen);
    Bind bind;
    if (!bind.Open(0)) {
      failure = "open";
      ::close(s);
      return;
    }
    Endpoint to;
    std::memcpy(&to.addr, &addr, sizeof(addr));
    to.len = sizeof(addr);
    std::vector<uint8_t> big(1450, 0xab), small(1000, 0xcd);
    // Twice the oversized run (the second must not be offered for segmentation again), then a
    // run that fits, which still may be.
    for (const auto* d : {&big, &big, &small}) {
      Bind::Out outs[4];
      for (auto& o : outs) o = {d->data(), d->size(), &to};
      bind.SendBatch(outs, 4);
    }
    limit = bind.GsoMaxSegment();
    uint8_t buf[2048];
    for (;;) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) break;
      ssize_t r = ::recv(s, buf, sizeof(buf), 0);
      size_t want = received < 8 ? big.size() : small.size();
      if (r != ssize_t(want) || buf[0] != (received < 8 ? 0xab : 0xcd)) {
        failure = "datagram " + std::to_string(received) + " has " + std::to_string(r) + " bytes";
        break;
      }
      received++;
    }
    ::close(s);
  });
  t.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(received, 12);
  EXPECT_EQ(limit, 1449u);
}

}  // namespace
}  // namespace device

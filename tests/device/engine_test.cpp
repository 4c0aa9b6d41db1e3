// Two engines in one process over loopback UDP, with in-memory TUN stand-ins.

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

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "device/amnezia.h"
#include "device/bind.h"
#include "device/crypto.h"
#include "device/device.h"
#include "device/memtun.h"
#include "device/obfs.h"
#include "device/uapi.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using testing::Ipv4Packet;
using testing::MemTun;

const uint8_t kAddrA[4] = {10, 0, 0, 1};
const uint8_t kAddrB[4] = {10, 0, 0, 2};

std::string Hex(const crypto::Key& k) {
  return uapi::KeyHex(k.data());
}

struct Node {
  MemTun* tun = nullptr;
  std::unique_ptr<Device> dev;
  crypto::Key priv{}, pub{};
  uint16_t port = 0;
};

Node MakeNode(Options opt = {}) {
  Node n;
  auto tun = std::make_unique<MemTun>();
  n.tun = tun.get();
  n.dev = Device::Create(std::move(tun), std::make_unique<Bind>(), Logger{}, std::move(opt));
  n.priv = crypto::GeneratePrivateKey();
  crypto::PublicKey(n.priv, n.pub);
  EXPECT_TRUE(n.dev->IpcSet("private_key=" + Hex(n.priv) + "\nlisten_port=0\n"));
  EXPECT_TRUE(n.dev->Up());
  auto dump = n.dev->IpcGet();
  auto at = dump->find("listen_port=");
  n.port = uint16_t(std::stoi(dump->substr(at + 12)));
  return n;
}

std::string Field(Device& d, const std::string& key) {
  auto dump = d.IpcGet();
  auto at = dump->find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return dump->substr(at, dump->find('\n', at) - at);
}

// a knows b's endpoint; b learns a's from the handshake. `extraA`/`extraB` are device lines.
void Connect(Node& a, Node& b, const std::string& extraA = "", const std::string& extraB = "") {
  ASSERT_TRUE(a.dev->IpcSet(extraA + "public_key=" + Hex(b.pub) + "\nendpoint=127.0.0.1:" +
                            std::to_string(b.port) + "\nallowed_ip=10.0.0.2/32\n"));
  ASSERT_TRUE(b.dev->IpcSet(extraB + "public_key=" + Hex(a.pub) + "\nallowed_ip=10.0.0.1/32\n"));
}

// Sends from a to b and returns whether it arrived intact.
bool Deliver(Node& from, Node& to, const uint8_t* src, const uint8_t* dst,
             const std::string& payload, std::chrono::milliseconds wait = 3000ms) {
  std::string pkt = Ipv4Packet(src, dst, payload);
  from.tun->Inject(pkt);
  auto got = to.tun->Collect(wait);
  return got && *got == pkt;
}

TEST(Engine, HandshakeAndDataBothWays) {
  Node a = MakeNode(), b = MakeNode();
  Connect(a, b);
  EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, "hello"));
  EXPECT_TRUE(Deliver(b, a, kAddrB, kAddrA, "world"));
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(Deliver(a, b, kAddrA, kAddrB, std::string(size_t(i * 7), char(i)))) << i;
  }
  EXPECT_NE(Field(*a.dev, "last_handshake_time_sec"), "0");
  EXPECT_NE(Field(*b.dev, "last_handshake_time_sec"), "0");
  EXPECT_EQ(Field(*b.dev, "endpoint"), "127.0.0.1:" + std::to_string(a.port))
      << "learned from the handshake";
}

TEST(Engine, DropsPacketsFromSourcesOutsideAllowedIps) {
  Node a = MakeNode(), b = MakeNode();
  Connect(a, b);
  ASSERT_TRUE(Deliver(a, b, kAddrA, kAddrB, "first"));
  const uint8_t spoofed[4] = {10, 0, 0, 99};
  a.tun->Inject(Ipv4Packet(spoofed, kAddrB, "spoofed"));
  EXPECT_FALSE(b.tun->Collect(500ms)) << "b must not accept a source a is not allowed to use";
  const uint8_t nowhere[4] = {192, 168, 1, 1};
  a.tun->Inject(Ipv4Packet(kAddrA, nowhere, "unrouted"));
  EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, "still fine"));
}

struct AwgCase {
  const char* name;
  std::string settings;
};

const AwgCase kAwgCases[] = {
    {"junk", "jc=4\njmin=40\njmax=70\n"},
    {"prefixes", "s1=15\ns2=18\ns3=20\ns4=23\n"},
    {"headers", "h1=123456\nh2=67543\nh3=32345\nh4=123123\n"},
    {"header ranges", "h1=100-200\nh2=300-400\nh3=500-600\nh4=700-100000\n"},
    {"special packets", "i1=<b 0xc0ffee><r 16>\ni2=<rc 8><t>\ni5=<rd 12>\n"},
    {"obfuscation", "obfs_psk=" + std::string(62, '1') + "ab\n"},
    {"everything",
     "jc=3\njmin=10\njmax=50\ns1=8\ns2=40\ns3=9\ns4=16\nh1=5-9\nh2=10-20\nh3=21-22\nh4=30-90000\n"
     "i1=<b 0x01020304><r 30>\ni3=<t><rc 5>\nobfs_psk=" +
         std::string(64, 'f') + "\n"},
};

TEST(Engine, AmneziaSettingsAndObfuscationWorkEndToEnd) {
  for (const auto& c : kAwgCases) {
    SCOPED_TRACE(c.name);
    Node a = MakeNode(), b = MakeNode();
    Connect(a, b, c.settings, c.settings);
    EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, "ping"));
    EXPECT_TRUE(Deliver(b, a, kAddrB, kAddrA, "pong"));
    EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, std::string(1300, 'x')));
  }
}

TEST(Engine, MismatchedSettingsNeverCarryData) {
  const struct {
    const char* name;
    std::string a, b;
    bool handshakeAtAll;  // whether the initiator may still see a response
  } cases[] = {
      {"s1", "s1=10\n", "s1=11\n", false},
      {"s2", "s2=10\n", "s2=12\n", false},
      {"s4", "s4=10\n", "s4=12\n", true},
      {"h1", "h1=100\n", "h1=101\n", false},
      {"h2 ranges", "h2=100-200\n", "h2=201-300\n", false},
      {"h4", "h4=500-600\n", "h4=601-700\n", true},
      {"obfs key", "obfs_psk=" + std::string(64, 'a') + "\n",
       "obfs_psk=" + std::string(64, 'b') + "\n", false},
      {"obfs on one side", "obfs_psk=" + std::string(64, 'a') + "\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node a = MakeNode(), b = MakeNode();
    Connect(a, b, c.a, c.b);
    EXPECT_FALSE(Deliver(a, b, kAddrA, kAddrB, "ping", 1500ms));
    EXPECT_EQ(Field(*b.dev, "last_handshake_time_sec"), "0")
        << "the responder never confirms a session";
    if (!c.handshakeAtAll) {
      EXPECT_EQ(Field(*a.dev, "last_handshake_time_sec"), "0");
    }
  }
}

TEST(Engine, CookieMismatchUnderLoadNeverHandshakes) {
  Options underLoad;
  underLoad.cookieLoadThreshold = 0;  // every handshake message must carry a valid MAC2
  underLoad.timing.rekeyTimeout = 200'000'000;
  Options fast;
  fast.timing.rekeyTimeout = 200'000'000;
  {
    Node a = MakeNode(fast), b = MakeNode(underLoad);
    Connect(a, b);
    EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, "after a cookie round trip", 5000ms));
  }
  {
    Node a = MakeNode(fast), b = MakeNode(underLoad);
    Connect(a, b, "s3=5\n", "s3=6\n");
    EXPECT_FALSE(Deliver(a, b, kAddrA, kAddrB, "never", 1500ms));
    EXPECT_EQ(Field(*a.dev, "last_handshake_time_sec"), "0");
  }
}

TEST(Engine, RekeysAfterShortenedRekeyTime) {
  Options opt;
  opt.timing.rekeyAfterTime = 1'000'000'000;
  opt.timing.rekeyTimeout = 300'000'000;
  Node a = MakeNode(opt), b = MakeNode(opt);
  Connect(a, b);
  ASSERT_TRUE(Deliver(a, b, kAddrA, kAddrB, "first"));
  std::string first =
      Field(*a.dev, "last_handshake_time_nsec") + Field(*a.dev, "last_handshake_time_sec");
  std::this_thread::sleep_for(1200ms);
  // Data after the rekey time starts a new handshake and keeps flowing meanwhile.
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(Deliver(a, b, kAddrA, kAddrB, "during rekey " + std::to_string(i)));
    std::this_thread::sleep_for(50ms);
  }
  std::string second =
      Field(*a.dev, "last_handshake_time_nsec") + Field(*a.dev, "last_handshake_time_sec");
  EXPECT_NE(first, second);
  EXPECT_TRUE(Deliver(b, a, kAddrB, kAddrA, "reply on the new session"));
}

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

// ---- settings ----

TEST(Uapi, SetAndGetRoundTrip) {
  Node a = MakeNode();
  crypto::Key peer = crypto::GeneratePrivateKey(), peerPub, psk;
  crypto::PublicKey(peer, peerPub);
  psk.fill(0x11);
  ASSERT_TRUE(a.dev->IpcSet(
      "jc=5\njmin=10\njmax=20\ns1=1\ns2=2\ns3=3\ns4=4\nh1=11\nh2=12-13\nh3=14\nh4=15-99\n"
      "i1=<b 0xabcd>\nobfs_psk=" +
      std::string(64, 'e') + "\npublic_key=" + Hex(peerPub) + "\npreshared_key=" + Hex(psk) +
      "\nendpoint=[::1]:5555\npersistent_keepalive_interval=25\nallowed_ip=10.1.0.0/16\n"
      "allowed_ip=fd00::1/128\n"));
  std::string dump = *a.dev->IpcGet();
  for (std::string want :
       {"private_key=" + Hex(a.priv), "listen_port=" + std::to_string(a.port),
        "obfs_psk=" + std::string(64, 'e'), std::string("jc=5"), std::string("jmin=10"),
        std::string("jmax=20"), std::string("s4=4"), std::string("h2=12-13"),
        std::string("h4=15-99"), std::string("i1=<b 0xabcd>"), "public_key=" + Hex(peerPub),
        "preshared_key=" + Hex(psk), std::string("endpoint=[::1]:5555"),
        std::string("persistent_keepalive_interval=25"), std::string("allowed_ip=10.1.0.0/16"),
        std::string("allowed_ip=fd00::1/128")}) {
    EXPECT_NE(dump.find(want + "\n"), std::string::npos) << want << "\n" << dump;
  }
  // obfs_psk sits before the AmneziaWG lines.
  EXPECT_LT(dump.find("obfs_psk="), dump.find("jc="));
  // replace_peers drops them all.
  ASSERT_TRUE(a.dev->IpcSet("replace_peers=true\n"));
  EXPECT_EQ(a.dev->IpcGet()->find("public_key="), std::string::npos);
}

TEST(Uapi, RefusesBadInputWithErrnoAndChangesNothing) {
  Node a = MakeNode();
  std::string psk(64, '7');
  ASSERT_TRUE(a.dev->IpcSet("obfs_psk=" + psk + "\nh1=50\n"));
  std::string before = *a.dev->IpcGet();
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"unknown device key", "fwmark=5\n", "invalid UAPI device key"},
      {"unknown peer key", "public_key=" + std::string(64, '1') + "\nremove=true\n",
       "invalid UAPI peer key"},
      {"obfs_psk 62 digits", "obfs_psk=" + std::string(62, 'a') + "\n", "failed to parse obfs_psk"},
      {"obfs_psk 66 digits", "obfs_psk=" + std::string(66, 'a') + "\n", "failed to parse obfs_psk"},
      {"obfs_psk not hex", "obfs_psk=" + std::string(63, 'a') + "g\n", "failed to parse obfs_psk"},
      {"bad port", "listen_port=70000\n", "listen_port"},
      {"bad endpoint", "public_key=" + std::string(64, '1') + "\nendpoint=host.example:1\n",
       "endpoint"},
      {"bad allowed ip", "public_key=" + std::string(64, '1') + "\nallowed_ip=10.0.0.0/33\n",
       "allowed IP"},
      {"overlapping h after a valid line", "jc=3\nh2=40-60\n", "overlap"},
      {"jmin above jmax", "jmin=10\njmax=5\n", "jmin"},
      {"counter tag", "i1=<b 0x01><c>\n", "<c>"},
      {"late bad line", "jc=4\npublic_key=" + std::string(64, '2') + "\nallowed_ip=nonsense\n",
       "allowed IP"},
      {"missing equals", "jc\n", "invalid UAPI line"},
  };
  for (const auto& c : cases) {
    auto st = a.dev->IpcSet(c.text);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(ErrnoOf(st.error()), -22) << c.name;
    EXPECT_NE(st.error().Text().find(c.message), std::string::npos)
        << c.name << ": " << st.error().Text();
    EXPECT_EQ(*a.dev->IpcGet(), before) << c.name << ": the device changed";
  }
  // An all-zero key switches the layer off.
  ASSERT_TRUE(a.dev->IpcSet("obfs_psk=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(a.dev->IpcGet()->find("obfs_psk="), std::string::npos);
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

TEST(Lifecycle, CloseSignalsWaitersAndTunFailureClosesTheDevice) {
  Node a = MakeNode();
  std::atomic<bool> notified{false};
  a.dev->OnClosed([&] { notified = true; });
  EXPECT_FALSE(a.dev->WaitFor(50ms));
  std::thread waiter([&] { a.dev->Wait(); });
  a.dev->Close();
  waiter.join();
  EXPECT_TRUE(notified);
  EXPECT_TRUE(a.dev->IsClosed());
  EXPECT_FALSE(a.dev->IpcSet("jc=1\n"));
  EXPECT_FALSE(a.dev->Up());

  Node b = MakeNode();
  b.tun->Close();  // the device disappears under the engine
  EXPECT_TRUE(b.dev->WaitFor(3000ms));
}

TEST(Lifecycle, DownAndUpAgainKeepsTheConfiguration) {
  Node a = MakeNode(), b = MakeNode();
  ASSERT_TRUE(a.dev->IpcSet("listen_port=" + std::to_string(a.port) + "\n"));
  Connect(a, b);
  ASSERT_TRUE(Deliver(a, b, kAddrA, kAddrB, "one"));
  ASSERT_TRUE(a.dev->Down());
  ASSERT_TRUE(a.dev->Up());
  EXPECT_EQ(Field(*a.dev, "listen_port"), std::to_string(a.port));
  EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, "two"));
  EXPECT_TRUE(Deliver(b, a, kAddrB, kAddrA, "three"));
}

}  // namespace
}  // namespace device

namespace device {
namespace {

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

// Two engines in one process over loopback UDP, with in-memory TUN stand-ins.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "device/amnezia.h"
#include "device/bind.h"
#include "device/crypto.h"
#include "device/device.h"
#include "device/engine_nodes.h"
#include "device/memtun.h"
#include "device/obfs.h"
#include "device/uapi.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using namespace device::testing;

// The first Deliver has a start the handshake, since only a knows its peer's endpoint; b can
// answer "world" only by using the endpoint it took from that handshake, which the last check
// reads back.
TEST(Engine, HandshakeAndDataBothWays) {
  Node a = MakeNode(), b = MakeNode();
  Connect(a, b);
  EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, "hello"));
  EXPECT_TRUE(Deliver(b, a, kAddrB, kAddrA, "world"));
  // Payloads run from 0 to 1393 bytes (i*7 for i up to 199), each filled with char(i), so an empty
  // packet and one near the MTU both cross the established session.
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(Deliver(a, b, kAddrA, kAddrB, std::string(size_t(i * 7), char(i)))) << i;
  }
  // A handshake time of "0" means no handshake has completed on that side.
  EXPECT_NE(Field(*a.dev, "last_handshake_time_sec"), "0");
  EXPECT_NE(Field(*b.dev, "last_handshake_time_sec"), "0");
  EXPECT_EQ(Field(*b.dev, "endpoint"), "127.0.0.1:" + std::to_string(a.port))
      << "learned from the handshake";
}

TEST(Engine, DropsPacketsFromSourcesOutsideAllowedIps) {
  Node a = MakeNode(), b = MakeNode();
  Connect(a, b);
  // The session is up first, so b's later silence comes from the source check and not from a
  // missing handshake.
  ASSERT_TRUE(Deliver(a, b, kAddrA, kAddrB, "first"));
  const uint8_t spoofed[4] = {10, 0, 0, 99};
  a.tun->Inject(Ipv4Packet(spoofed, kAddrB, "spoofed"));
  EXPECT_FALSE(b.tun->Collect(500ms)) << "b must not accept a source a is not allowed to use";
  const uint8_t nowhere[4] = {192, 168, 1, 1};
  a.tun->Inject(Ipv4Packet(kAddrA, nowhere, "unrouted"));
  EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, "still fine"));
}

// A named block of device lines that Connect puts before the peer lines on both sides.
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
    // Both sides get the same text, so every option matches and data must flow.
    Connect(a, b, c.settings, c.settings);
    EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, "ping"));
    EXPECT_TRUE(Deliver(b, a, kAddrB, kAddrA, "pong"));
    // The 1300-byte payload checks that junk, prefixes and the layer's header together still let a
    // large packet through.
    EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, std::string(1300, 'x')));
  }
}

// With the layer on, a full-sized packet plus the layer's header and padding would outgrow the
// link and leave as IP fragments: the engine has the TUN cut the large packets it splits so that
// the wrapped datagram stays within a plain one of an MTU-sized packet, and lifts the cut when
// the layer goes off.
TEST(Engine, ObfuscationLimitsSplitSegmentsToFitTheLink) {
  Node a = MakeNode();
  // The limit changes asynchronously, so this polls up to 50 times at 20 ms (about one second) and
  // returns the last value read, whether or not pred ever held.
  auto waitFor = [&](auto pred) {
    for (int i = 0; i < 50 && !pred(a.tun->segmentLimit.load()); i++)
      std::this_thread::sleep_for(20ms);
    return a.tun->segmentLimit.load();
  };
  // 0 means no cut; with the layer off none is requested.
  EXPECT_EQ(a.tun->segmentLimit.load(), 0u);
  ASSERT_TRUE(a.dev->IpcSet("obfs_psk=" + std::string(64, 'c') + "\n"));
  size_t limit = waitFor([](size_t v) { return v != 0; });
  size_t mtu = size_t(a.tun->MTU());
  ASSERT_NE(limit, 0u);
  EXPECT_EQ(limit % 16, 0u) << "transport padding adds nothing to a packet of the limit";
  // Together with the next check, this pins the limit to the largest multiple of 16 that fits: if
  // header plus pad bound minus one came to 40 with an MTU of 1420, only 1376 passes, since 1392 +
  // 40 exceeds 1420.
  EXPECT_LE(limit + Obfuscator::kHeaderLen + Obfuscator::kSmallPadBound - 1, mtu);
  EXPECT_GT(limit + Obfuscator::kHeaderLen + Obfuscator::kSmallPadBound - 1 + 16, mtu)
      << "no more is cut than the layer needs";
  // An all-zero key switches the layer off, so the cut must go back to 0.
  ASSERT_TRUE(a.dev->IpcSet("obfs_psk=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(waitFor([](size_t v) { return v == 0; }), 0u);
  // Switched on and then off while the device is down: the next run lifts the cut again.
  ASSERT_TRUE(a.dev->IpcSet("obfs_psk=" + std::string(64, 'c') + "\n"));
  ASSERT_NE(waitFor([](size_t v) { return v != 0; }), 0u);
  ASSERT_TRUE(a.dev->Down());
  // The key changes while the device is down, so lifting the cut has to happen on the following
  // Up.
  ASSERT_TRUE(a.dev->IpcSet("obfs_psk=" + std::string(64, '0') + "\n"));
  ASSERT_TRUE(a.dev->Up());
  EXPECT_EQ(waitFor([](size_t v) { return v == 0; }), 0u) << "the cut outlived the layer";
}

TEST(Engine, MismatchedSettingsNeverCarryData) {
  const struct {
    const char* name;
    std::string a, b;
    // The s4 and h4 cases set this to true; for them, a's handshake time is left unchecked.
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
    // Each case waits 1500 ms for a packet that must never arrive.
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
  // Times are in nanoseconds, so a retry comes every 200 ms, well within the 5000 ms wait below.
  underLoad.timing.rekeyTimeout = 200'000'000;
  Options fast;
  fast.timing.rekeyTimeout = 200'000'000;
  {
    Node a = MakeNode(fast), b = MakeNode(underLoad);
    Connect(a, b);
    // b is under load, so a succeeds only after the cookie round trip named in the message.
    EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, "after a cookie round trip", 5000ms));
  }
  {
    Node a = MakeNode(fast), b = MakeNode(underLoad);
    // The two sides differ only in s3, and with every handshake needing a valid MAC2, a must never
    // complete one.
    Connect(a, b, "s3=5\n", "s3=6\n");
    EXPECT_FALSE(Deliver(a, b, kAddrA, kAddrB, "never", 1500ms));
    EXPECT_EQ(Field(*a.dev, "last_handshake_time_sec"), "0");
  }
}

TEST(Engine, RekeysAfterShortenedRekeyTime) {
  Options opt;
  // One second in nanoseconds; the 1200 ms sleep below passes it.
  opt.timing.rekeyAfterTime = 1'000'000'000;
  opt.timing.rekeyTimeout = 300'000'000;
  Node a = MakeNode(opt), b = MakeNode(opt);
  Connect(a, b);
  ASSERT_TRUE(Deliver(a, b, kAddrA, kAddrB, "first"));
  // Joining nsec and sec gives a string that changes whenever a later handshake completes.
  std::string first =
      Field(*a.dev, "last_handshake_time_nsec") + Field(*a.dev, "last_handshake_time_sec");
  std::this_thread::sleep_for(1200ms);
  // Data after the rekey time starts a new handshake and keeps flowing meanwhile.
  for (int i = 0; i < 20; i++) {
    // Twenty deliveries 50 ms apart cover about a second of traffic, during which every packet
    // must still arrive while the new handshake runs.
    ASSERT_TRUE(Deliver(a, b, kAddrA, kAddrB, "during rekey " + std::to_string(i)));
    std::this_thread::sleep_for(50ms);
  }
  std::string second =
      Field(*a.dev, "last_handshake_time_nsec") + Field(*a.dev, "last_handshake_time_sec");
  EXPECT_NE(first, second);
  // A reply from b shows both sides moved to a working session.
  EXPECT_TRUE(Deliver(b, a, kAddrB, kAddrA, "reply on the new session"));
}

// ---- settings ----

TEST(Uapi, SetAndGetRoundTrip) {
  Node a = MakeNode();
  crypto::Key peer = crypto::GeneratePrivateKey(), peerPub, psk;
  crypto::PublicKey(peer, peerPub);
  // A key of all 0x11 bytes, so a preshared_key line is expected in the dump.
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
    // Each line is matched with its newline, so "jc=5" cannot pass on a dump holding "jc=50".
    EXPECT_NE(dump.find(want + "\n"), std::string::npos) << want << "\n" << dump;
  }
  // obfs_psk sits before the AmneziaWG lines.
  EXPECT_LT(dump.find("obfs_psk="), dump.find("jc="));
  // replace_peers drops them all.
  ASSERT_TRUE(a.dev->IpcSet("replace_peers=true\n"));
  // No public_key line remains, so no peer is left.
  EXPECT_EQ(a.dev->IpcGet()->find("public_key="), std::string::npos);
}

TEST(Uapi, RefusesBadInputWithErrnoAndChangesNothing) {
  Node a = MakeNode();
  std::string psk(64, '7');
  // h1=50 is set here so that the later h2=40-60 case has a range to overlap.
  ASSERT_TRUE(a.dev->IpcSet("obfs_psk=" + psk + "\nh1=50\n"));
  // Snapshot compared after every refused set.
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
    // -22 is EINVAL negated, the code that also goes over the line protocol as errno=-22.
    EXPECT_EQ(ErrnoOf(st.error()), -22) << c.name;
    EXPECT_NE(st.error().Text().find(c.message), std::string::npos)
        << c.name << ": " << st.error().Text();
    // The dump must match exactly, so a refused set applies none of its lines, even valid ones
    // such as jc=3 that come before the bad line.
    EXPECT_EQ(*a.dev->IpcGet(), before) << c.name << ": the device changed";
  }
  // An all-zero key switches the layer off.
  ASSERT_TRUE(a.dev->IpcSet("obfs_psk=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(a.dev->IpcGet()->find("obfs_psk="), std::string::npos);
}

TEST(Lifecycle, CloseSignalsWaitersAndTunFailureClosesTheDevice) {
  Node a = MakeNode();
  std::atomic<bool> notified{false};
  // The callback only records that Close reached it.
  a.dev->OnClosed([&] { notified = true; });
  // WaitFor returns false while the device stays open for the whole 50 ms.
  EXPECT_FALSE(a.dev->WaitFor(50ms));
  // The waiter blocks in Wait until Close releases it; the join below hangs if it never does.
  std::thread waiter([&] { a.dev->Wait(); });
  a.dev->Close();
  waiter.join();
  EXPECT_TRUE(notified);
  EXPECT_TRUE(a.dev->IsClosed());
  // Once closed, the device refuses settings and Up.
  EXPECT_FALSE(a.dev->IpcSet("jc=1\n"));
  EXPECT_FALSE(a.dev->Up());

  Node b = MakeNode();
  b.tun->Close();  // the device disappears under the engine
  // True within 3 s shows that the TUN failing closed the device without any Close call.
  EXPECT_TRUE(b.dev->WaitFor(3000ms));
}

TEST(Lifecycle, DownAndUpAgainKeepsTheConfiguration) {
  Node a = MakeNode(), b = MakeNode();
  // MakeNode asked for port 0; naming the chosen port explicitly means Down and Up must bind the
  // same one again.
  ASSERT_TRUE(a.dev->IpcSet("listen_port=" + std::to_string(a.port) + "\n"));
  Connect(a, b);
  ASSERT_TRUE(Deliver(a, b, kAddrA, kAddrB, "one"));
  ASSERT_TRUE(a.dev->Down());
  ASSERT_TRUE(a.dev->Up());
  EXPECT_EQ(Field(*a.dev, "listen_port"), std::to_string(a.port));
  EXPECT_TRUE(Deliver(a, b, kAddrA, kAddrB, "two"));
  // b still sends to the endpoint it learned before the restart, so this arrives only if a kept
  // its port.
  EXPECT_TRUE(Deliver(b, a, kAddrB, kAddrA, "three"));
}

}  // namespace
}  // namespace device

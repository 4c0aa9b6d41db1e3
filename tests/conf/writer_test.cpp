/*
 * Tests the conversion of parsed wg-quick text into UAPI key=value lines, and the hostname
 * resolution used for endpoints. FromWgQuick must succeed before ToUAPI is called. The expected
 * strings fix which keys are emitted, their order, and how values are rewritten. A scripted set of
 * resolver hooks replaces lookup, sleep, uptime and connectivity, so the retry policy is checked
 * by counting lookups and sleeps without real waiting.
 */
#include "platform/sockets.h"

#include <gtest/gtest.h>

#include "conf/config.h"

namespace {

// Fills every byte with one value, so each role in a test gets a distinct, recognisable key.
conf::Key keyOf(uint8_t v) {
  conf::Key k;
  k.Bytes.fill(v);
  return k;
}

std::string hexOf(uint8_t v) {
  return keyOf(v).HexString();
}

TEST(ToUAPI, FullOrderAndForms) {
  std::string text = "[Interface]\nPrivateKey = " + keyOf(1).String() +
                     "\nListenPort = 51820\nAddress = 10.0.0.2/32\nDNS = 1.1.1.1\nMTU = 1280\n"
                     "Table = off\nPostUp = echo hi\nObfsPsk = " +
                     keyOf(9).String() +
                     "\nJc = 3\nJmin = 0\nJmax = 50\nS1 = 15\nS4 = 4\nH1 = 1000-2000\nH4 = 7\n"
                     "I2 = <r 10>\nI1 = <b 0xff>\nJ1 = <t>\nITime = 120\n"
                     "[Peer]\nPublicKey = " +
                     keyOf(2).String() + "\nPresharedKey = " + keyOf(3).String() +
                     "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 192.0.2.7:443\n"
                     "PersistentKeepalive = off\n"
                     "[Peer]\nPublicKey = " +
                     keyOf(4).String() +
                     "\nEndpoint = [fe80::1%3]:51820\nPersistentKeepalive = 25\n"
                     "[Peer]\nPublicKey = " +
                     keyOf(5).String() + "\nEndpoint = localhost:1\n";
  auto c = conf::FromWgQuick(text, "wg0");
  ASSERT_TRUE(c) << c.error().Text();
  auto u = c->ToUAPI();
  ASSERT_TRUE(u) << u.error().Text();
  // The expected text shows what ToUAPI drops and reorders. Address, DNS, MTU, Table, PostUp and
  // Jmin produce no line, and i1 comes before i2 whatever the input order. replace_peers=true
  // precedes the first peer. A keepalive of "off" or absent becomes 0. Allowed IPs follow
  // replace_allowed_ips=true only for a peer that has them. A zoned endpoint keeps its brackets,
  // and localhost is resolved to 127.0.0.1.
  std::string want = "private_key=" + hexOf(1) +
                     "\n"
                     "listen_port=51820\n"
                     "obfs_psk=" +
                     hexOf(9) +
                     "\n"
                     "jc=3\njmax=50\ns1=15\ns4=4\nh1=1000-2000\nh4=7\n"
                     "i1=<b 0xff>\ni2=<r 10>\nj1=<t>\nitime=120\n"
                     "replace_peers=true\n"
                     "public_key=" +
                     hexOf(2) + "\npreshared_key=" + hexOf(3) +
                     "\n"
                     "endpoint=192.0.2.7:443\n"
                     "persistent_keepalive_interval=0\n"
                     "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                     "public_key=" +
                     hexOf(4) +
                     "\n"
                     "endpoint=[fe80::1%3]:51820\n"
                     "persistent_keepalive_interval=25\n"
                     "public_key=" +
                     hexOf(5) +
                     "\n"
                     "endpoint=127.0.0.1:1\n"
                     "persistent_keepalive_interval=0\n";
  EXPECT_EQ(*u, want);
}

TEST(ToUAPI, MinimalHasNoPeerLines) {
  auto c = conf::FromWgQuick("[Interface]\nPrivateKey = " + keyOf(0).String() + "\n", "wg0");
  ASSERT_TRUE(c);
  auto u = c->ToUAPI();
  ASSERT_TRUE(u);
  // With no peers, not even replace_peers=true is written; the private key line is the whole
  // output.
  EXPECT_EQ(*u, "private_key=" + std::string(64, '0') + "\n");
}

TEST(ResolveHostnameOnce, LiteralsAndHosts) {
  // Address literals come back unchanged, and localhost resolves to the IPv4 loopback.
  auto v4 = conf::resolveHostnameOnce("192.0.2.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, "192.0.2.1");
  auto v6 = conf::resolveHostnameOnce("2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, "2001:db8::1");
  auto local = conf::resolveHostnameOnce("localhost");
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, "127.0.0.1");
}

// The retry policy, driven by a scripted resolver.
struct Script {
  std::vector<conf::ResolveFailure::Kind> failures;  // one per attempt before success
  // When false, attempts past the list keep failing with the last listed kind, so the list must be
  // non-empty in that case.
  bool succeedAfter = true;
  // Reported as seconds since boot: 1000 acts as long uptime and 30 as just booted in the cases
  // below.
  double uptime = 1000;
  bool connected = true;
  // Checked after each run; every attempt bumps lookups and every wait bumps sleeps.
  int lookups = 0;
  int sleeps = 0;

  conf::ResolverHooks hooks() {
    conf::ResolverHooks h;
    h.lookup = [this](const std::string&) -> common::Result<std::string> {
      int i = lookups++;
      if (i < static_cast<int>(failures.size()) || !succeedAfter) {
        auto kind = i < static_cast<int>(failures.size()) ? failures[i] : failures.back();
        // Temporary failures carry the getaddrinfo code EAI_AGAIN and other kinds EAI_NONAME, with
        // the kind attached as the error payload.
        conf::ResolveFailure f{kind,
                               kind == conf::ResolveFailure::kTemporary ? EAI_AGAIN : EAI_NONAME};
        // The message holds the attempt index, so the final error shows how many attempts ran
        // ("fail 9" is the tenth).
        return common::Fail(common::Error::WithPayload("fail " + std::to_string(i), f));
      }
      return std::string("203.0.113.5");
    };
    h.sleep = [this](std::chrono::milliseconds d) {
      // Every wait between attempts must be exactly four seconds.
      EXPECT_EQ(d, std::chrono::seconds(4));
      ++sleeps;
    };
    h.uptimeSeconds = [this] { return uptime; };
    h.internetConnected = [this] { return connected; };
    return h;
  }
};

TEST(ResolveHostname, RetryPolicy) {
  using K = conf::ResolveFailure;
  struct Case {
    const char* label;
    Script s;
    bool ok;
    int lookups;
    std::string err;
  };
  // Temporary failures are retried up to 10 attempts with long uptime and up to 40 just after
  // boot. Host-not-found is retried only when just booted and offline. Any other error, and
  // host-not-found when online or long after boot, stops after one attempt.
  std::vector<Case> cases = {
      {"first try", Script{{}, true}, true, 1, ""},
      {"temporary then ok", Script{{K::kTemporary, K::kTemporary}, true}, true, 3, ""},
      {"temporary forever, long uptime", Script{{K::kTemporary}, false}, false, 10, "fail 9"},
      {"temporary forever, just booted", Script{{K::kTemporary}, false, 30}, false, 40, "fail 39"},
      {"not found, long uptime", Script{{K::kHostNotFound}, true}, false, 1, "fail 0"},
      {"not found, booted, online", Script{{K::kHostNotFound}, true, 30, true}, false, 1, "fail 0"},
      {"not found, booted, offline", Script{{K::kHostNotFound, K::kHostNotFound}, true, 30, false},
       true, 3, ""},
      {"other error", Script{{K::kOther}, true, 30, false}, false, 1, "fail 0"},
  };
  for (Case& c : cases) {
    auto r = conf::resolveHostnameWith("vpn.example", c.s.hooks());
    EXPECT_EQ(bool(r), c.ok) << c.label;
    EXPECT_EQ(c.s.lookups, c.lookups) << c.label;
    // One sleep separates each pair of attempts, so n lookups mean n-1 sleeps and none after the
    // last.
    EXPECT_EQ(c.s.sleeps, c.lookups - 1) << c.label;
    if (r)
      EXPECT_EQ(*r, "203.0.113.5") << c.label;
    else
      EXPECT_EQ(r.error().Text(), c.err) << c.label;
  }
}

}  // namespace

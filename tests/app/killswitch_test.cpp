// When the kill switch's table is put, changed and lifted, with a recording firewall in place of
// the system's, and how a configuration's servers become the table's addresses.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/recording_firewall.h"
#include "config/log_capture.h"
#include "core/killswitch/killswitch.h"
#include "platform/dnsservers.h"
#include "proxycore/config.h"

namespace {

using apptest::RecordingFirewall;

platform::NetAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  platform::NetAddress n;
  n.bytes = {a, b, c, d};
  return n;
}

platform::KillSwitchServer udp(uint8_t last, uint16_t port) {
  platform::KillSwitchServer s;
  s.address.bytes = {198, 51, 100, last};
  s.port = port;
  return s;
}

struct Rig {
  std::shared_ptr<RecordingFirewall> fw = std::make_shared<RecordingFirewall>();
  bool on = true;
  int lookups = 0;
  // The system's resolver is public (the LAN rule would not pass it).
  killswitch::Controller ks{fw, [this] { return on; },
                            [](uint32_t i) { return "tun" + std::to_string(i); },
                            [] { return std::vector{v4(203, 0, 113, 53)}; }};
  killswitch::Controller::ServerSource servers(std::vector<platform::KillSwitchServer> s) {
    return [this, s]() -> common::Result<std::vector<platform::KillSwitchServer>> {
      ++lookups;
      return s;
    };
  }
};

TEST(KillSwitchController, OnFollowsTheConnectionFromConnectToTheUsersDisconnect) {
  Rig r;
  r.ks.Connecting(r.servers({udp(4, 51820)}));
  r.ks.Connected(7);
  // A silent reconnect to another server: the resolver is let out for its lookup, then only the
  // new server passes until the tunnel is back.
  r.ks.Connecting(r.servers({udp(5, 51821)}));
  r.ks.Connected(9);
  EXPECT_TRUE(r.ks.ConnectionWanted());
  r.ks.Disconnected();
  EXPECT_FALSE(r.ks.ConnectionWanted());
  // DNS to the system's resolver passes only while no tunnel is in the table.
  EXPECT_EQ(r.fw->calls, (std::vector<std::string>{
                             "apply - 198.51.100.4:51820/udp dns:203.0.113.53",
                             "apply tun7 198.51.100.4:51820/udp",
                             "apply - 198.51.100.4:51820/udp dns:203.0.113.53",
                             "apply - 198.51.100.5:51821/udp dns:203.0.113.53",
                             "apply tun9 198.51.100.5:51821/udp",
                             "remove",
                         }));
}

TEST(KillSwitchController, OffPutsNothingAndLooksUpNothing) {
  Rig r;
  r.on = false;
  r.ks.Connecting(r.servers({udp(4, 51820)}));
  r.ks.Connected(7);
  r.ks.Disconnected();
  EXPECT_TRUE(r.fw->calls.empty());
  EXPECT_EQ(r.lookups, 0);
}

TEST(KillSwitchController, TheSettingPutsAndLiftsTheTableOfAWantedConnection) {
  Rig r;
  r.on = false;
  r.ks.SettingChanged(true);  // no connection wanted: nothing to guard
  EXPECT_TRUE(r.fw->calls.empty());
  r.ks.Connecting(r.servers({udp(4, 51820)}));
  r.ks.Connected(7);
  r.on = true;
  r.ks.SettingChanged(true);
  r.on = false;
  r.ks.SettingChanged(false);
  r.ks.SettingChanged(false);  // nothing in place any more: nothing to remove
  EXPECT_EQ(r.fw->calls, (std::vector<std::string>{"apply tun7 198.51.100.4:51820/udp", "remove"}));
  EXPECT_TRUE(r.ks.ConnectionWanted());  // turning it off does not disconnect
}

TEST(KillSwitchController, ATableLeftByACrashedRunIsKeptOrLiftedBySetting) {
  struct Case {
    bool on;
    std::vector<std::string> calls;
    std::string log;
  };
  for (const Case& c : std::vector<Case>{
           // Kept, and the next connect can resolve its servers and download its configuration.
           {true, {"apply - dns:203.0.113.53"}, "kept (the setting is on)"},
           {false, {"remove"}, "lifted (the setting is off)"},
       }) {
    Rig r;
    r.on = c.on;
    r.fw->present = true;
    testlog::Capture log;
    r.ks.Startup();
    EXPECT_EQ(r.fw->calls, c.calls) << c.on;
    EXPECT_TRUE(log.Has("[killswitch] the table of a run that did not end is in place; " + c.log))
        << log.Text();
    // Kept: the user's disconnect lifts it.
    r.ks.Disconnected();
    EXPECT_FALSE(r.fw->present);
  }
  Rig clean;
  clean.ks.Startup();
  EXPECT_TRUE(clean.fw->calls.empty());
}

TEST(KillSwitchController, AFirewallThatCannotFailsTheConnectAndChangesNothing) {
  Rig r;
  r.fw->failWith = "kill switch: apply: Operation not permitted";
  testlog::Capture log;
  auto st = r.ks.Connecting(r.servers({udp(4, 51820)}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "kill switch: apply: Operation not permitted");
  EXPECT_FALSE(r.ks.ConnectionWanted());  // as before the refused connect
  EXPECT_FALSE(r.ks.Connecting(r.servers({udp(4, 51820)})));
  std::string text = log.Text();
  const std::string line = "[killswitch] kill switch: apply: Operation not permitted";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;  // logged once

  // Once it can: a connected tunnel whose table then cannot follow reports it.
  r.fw->failWith.clear();
  ASSERT_TRUE(r.ks.Connecting(r.servers({udp(4, 51820)})));
  r.fw->failWith = "kill switch: apply: table is busy";
  EXPECT_FALSE(r.ks.Connected(7));
  EXPECT_EQ(r.fw->calls,
            (std::vector<std::string>{"apply - 198.51.100.4:51820/udp dns:203.0.113.53"}));
}

TEST(KillSwitchController, AReconnectFromATunnelsTableLetsTheResolversOutBeforeItsLookup) {
  // Fails the given number of puts once the lookup has started.
  struct FailingLater : RecordingFirewall {
    common::Status Apply(const platform::KillSwitchRules& rules) override {
      if (failures > 0) {
        --failures;
        return common::Fail("kill switch: apply: table is busy");
      }
      return RecordingFirewall::Apply(rules);
    }
    int failures = 0;
  };
  struct Case {
    int failuresAfterLookup;
    std::vector<std::string> calls;  // after the first tunnel's two puts
    std::string believed;            // what turning the setting on again puts
  };
  const std::string opened = "apply - 198.51.100.4:51820/udp dns:203.0.113.53";
  const std::string oldTunnel = "apply tun7 198.51.100.4:51820/udp";
  for (const Case& c : std::vector<Case>{
           {0,
            {opened, "apply - 198.51.100.5:51821/udp dns:203.0.113.53"},
            "apply - 198.51.100.5:51821/udp dns:203.0.113.53"},
           // The new table cannot be put: the old tunnel (it may still run) gets its table back.
           {1, {opened, oldTunnel}, oldTunnel},
           // Nor that: the opened table is what is in place.
           {2, {opened}, opened},
       }) {
    auto fw = std::make_shared<FailingLater>();
    killswitch::Controller ks{fw, [] { return true; },
                              [](uint32_t i) { return "tun" + std::to_string(i); },
                              [] { return std::vector{v4(203, 0, 113, 53)}; }};
    ASSERT_TRUE(ks.Connecting([] { return std::vector{udp(4, 51820)}; }));
    ASSERT_TRUE(ks.Connected(7));
    fw->calls.clear();
    std::string duringLookup;
    auto st = ks.Connecting([&]() -> common::Result<std::vector<platform::KillSwitchServer>> {
      duringLookup = fw->calls.empty() ? "" : fw->calls.back();
      fw->failures = c.failuresAfterLookup;
      return std::vector{udp(5, 51821)};
    });
    EXPECT_EQ(bool(st), c.failuresAfterLookup == 0) << c.failuresAfterLookup;
    // The tunnel (dead, or being replaced) no longer holds the system's lookups.
    EXPECT_EQ(duringLookup, opened);
    EXPECT_EQ(fw->calls, c.calls) << c.failuresAfterLookup;
    fw->calls.clear();
    ASSERT_TRUE(ks.SettingChanged(true));
    EXPECT_EQ(fw->calls, std::vector{c.believed}) << c.failuresAfterLookup;
  }
}

TEST(KillSwitchController, ATableThatCannotFollowTheTunnelOrTheSettingIsReported) {
  Rig r;
  ASSERT_TRUE(r.ks.SettingChanged(true));  // nothing wanted: nothing to put, nothing failed
  ASSERT_TRUE(r.ks.Connecting(r.servers({udp(4, 51820)})));
  r.fw->failWith = "kill switch: apply: table is busy";
  ASSERT_FALSE(r.ks.Connected(7));
  // Turning the setting on while the firewall refuses: the caller learns nothing is blocked.
  auto st = r.ks.SettingChanged(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "kill switch: apply: table is busy");
  // The dead tunnel is not in what the controller believes: the next put carries the resolver.
  r.fw->failWith.clear();
  r.fw->calls.clear();
  ASSERT_TRUE(r.ks.SettingChanged(true));
  EXPECT_EQ(r.fw->calls,
            (std::vector<std::string>{"apply - 198.51.100.4:51820/udp dns:203.0.113.53"}));
}

// The controller's own lock only: the app's connect holds its reconnect lock across the lookup,
// so there a disconnect still waits for it.
TEST(KillSwitchController, ASlowLookupDoesNotHoldUpADisconnectAndIsThenDropped) {
  Rig r;
  std::promise<void> started, disconnected;
  std::atomic<bool> disconnectedFirst{false};
  std::thread connecting([&] {
    auto st = r.ks.Connecting([&]() -> common::Result<std::vector<platform::KillSwitchServer>> {
      started.set_value();
      // Bounded, so that a controller that holds its lock here fails instead of hanging.
      disconnectedFirst =
          disconnected.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      return std::vector{udp(4, 51820)};
    });
    EXPECT_TRUE(st);
  });
  started.get_future().wait();
  r.ks.Disconnected();
  disconnected.set_value();
  connecting.join();
  EXPECT_TRUE(disconnectedFirst);
  // The lookup's answer belongs to a connect the user gave up: nothing is put.
  EXPECT_TRUE(r.fw->calls.empty()) << r.fw->calls.front();
  EXPECT_FALSE(r.fw->present);
  EXPECT_FALSE(r.ks.ConnectionWanted());
}

TEST(KillSwitchServers, HostsBecomeEveryAddressTheyHave) {
  int asked = 0;
  auto resolve = [&](const std::string& host) -> common::Result<std::vector<platform::NetAddress>> {
    ++asked;
    if (host == "vpn.example.test") {
      platform::NetAddress six;
      six.family = platform::NetFamily::kIPv6;
      six.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
      return std::vector{v4(203, 0, 113, 9), v4(203, 0, 113, 10), six};
    }
    if (host == "empty.example.test") return std::vector<platform::NetAddress>{};
    return common::Fail("no such host");
  };
  auto got = killswitch::ResolveServers({{"198.51.100.4", 51820, false},
                                         {"2001:db8::7", 443, true},
                                         {"vpn.example.test", 443, true},
                                         {"198.51.100.4", 51820, false},  // the same again
                                         {"198.51.100.4", 51820, true},
                                         {"", 0, false}},  // a peer that only listens
                                        resolve);
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> seen;
  for (const auto& s : *got)
    seen.push_back(s.address.String() + " " + std::to_string(s.port) + (s.tcp ? " tcp" : " udp"));
  EXPECT_EQ(seen, (std::vector<std::string>{"198.51.100.4 51820 udp", "2001:db8::7 443 tcp",
                                            "203.0.113.9 443 tcp", "203.0.113.10 443 tcp",
                                            "2001:db8::9 443 tcp", "198.51.100.4 51820 tcp"}));
  EXPECT_EQ(asked, 1);

  auto bad = killswitch::ResolveServers({{"gone.example.test", 443, true}}, resolve);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "kill switch: resolve \"gone.example.test\": no such host");
  auto none = killswitch::ResolveServers({{"empty.example.test", 443, true}}, resolve);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "kill switch: resolve \"empty.example.test\": no address");

  // A name server the core can do without is left out; the servers stay.
  testlog::Capture log;
  auto partial = killswitch::ResolveServers({{"gone.example.test", 853, true, true},
                                             {"vpn.example.test", 443, true},
                                             {"empty.example.test", 443, true, true},
                                             {"198.51.100.7", 53, false, true}},
                                            resolve);
  ASSERT_TRUE(partial) << partial.error().Text();
  seen.clear();
  for (const auto& s : *partial) seen.push_back(s.address.String() + " " + std::to_string(s.port));
  EXPECT_EQ(seen, (std::vector<std::string>{"203.0.113.9 443", "203.0.113.10 443",
                                            "2001:db8::9 443", "198.51.100.7 53"}));
  EXPECT_TRUE(log.Has("[killswitch] name server \"gone.example.test\" left out: no such host"))
      << log.Text();
  EXPECT_TRUE(log.Has("[killswitch] name server \"empty.example.test\" left out: no address"))
      << log.Text();
}

TEST(KillSwitchServers, TheProxyCoreReachesItsServersAndTheirNameServers) {
  auto cfg = proxycore::ParseConfig(
      R"({"proxies": [{"name": "a", "type": "vless", "server": "proxy.example.test", "port": 443,
                      "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"},
                     {"name": "b", "type": "vless", "server": "2001:db8::5", "port": 8443,
                      "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"}],
          "dns": {"enable": true, "nameserver": ["udp://198.18.0.2:53"],
                  "default-nameserver": ["192.0.2.1", "udp://192.0.2.2:53"],
                  "proxy-server-nameserver": ["198.51.100.7", "tcp://198.51.100.8:5353",
                                              "tls://dot.example.test:853",
                                              "https://doh.example.test/dns-query"]}})",
      nullptr);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  std::vector<std::string> seen;
  for (const auto& e : killswitch::ProxyEndpoints(*cfg))
    seen.push_back(e.host + " " + std::to_string(e.port) + (e.tcp ? " tcp" : " udp") +
                   (e.optional ? " optional" : ""));
  // The core's own nameserver goes through the tunnel: not among them. The proxy servers' name
  // servers may be missing (one that does not resolve must not drop the rest).
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "proxy.example.test 443 tcp", "2001:db8::5 8443 tcp", "192.0.2.1 53 udp",
                      "192.0.2.1 53 tcp", "192.0.2.2 53 udp", "192.0.2.2 53 tcp",
                      "198.51.100.7 53 udp optional", "198.51.100.7 53 tcp optional",
                      "198.51.100.8 5353 tcp optional", "dot.example.test 853 tcp optional",
                      "doh.example.test 443 tcp optional"}));
}

TEST(SystemResolvers, ResolvConfNameserversInOrderWithoutStubsOrRepeats) {
  auto got = platform::ResolvConfNameservers(
      "# written by resolved\n"
      "nameserver 203.0.113.53\n"
      "nameserver\t2001:db8::53  # a comment after it\n"
      "  nameserver 127.0.0.53\n"  // the resolved stub: loopback passes anyway
      "nameserver ::1\n"
      "nameserver fe80::1%eth0\n"  // the zone is dropped
      "nameserver 203.0.113.53\n"  // again
      "nameserver not-an-address\n"
      "search example.test\n"
      "options edns0\r\n"
      "nameserver 198.51.100.53");  // no final newline
  std::vector<std::string> seen;
  for (const auto& a : got) seen.push_back(a.String());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"203.0.113.53", "2001:db8::53", "fe80::1", "198.51.100.53"}));
}

}  // namespace

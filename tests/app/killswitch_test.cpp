// When the kill switch's table is put, changed and lifted, with a recording firewall in place of
// the system's, and how a configuration's servers become the table's addresses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/recording_firewall.h"
#include "config/log_capture.h"
#include "core/killswitch/killswitch.h"

namespace {

using apptest::RecordingFirewall;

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
  killswitch::Controller ks{fw, [this] { return on; },
                            [](uint32_t i) { return "tun" + std::to_string(i); }};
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
  // A silent reconnect to another server: only the new server passes until the tunnel is back.
  r.ks.Connecting(r.servers({udp(5, 51821)}));
  r.ks.Connected(9);
  EXPECT_TRUE(r.ks.ConnectionWanted());
  r.ks.Disconnected();
  EXPECT_FALSE(r.ks.ConnectionWanted());
  EXPECT_EQ(r.fw->calls, (std::vector<std::string>{
                             "apply - 198.51.100.4:51820/udp",
                             "apply tun7 198.51.100.4:51820/udp",
                             "apply - 198.51.100.5:51821/udp",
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
           {true, {}, "kept (the setting is on)"},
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

TEST(KillSwitchController, AFirewallThatCannotIsLoggedOnceAndTheConnectGoesOn) {
  Rig r;
  r.fw->failWith = "kill switch: not available on this system yet";
  testlog::Capture log;
  r.ks.Connecting(r.servers({udp(4, 51820)}));
  r.ks.Connected(7);
  r.ks.Connecting(r.servers({udp(4, 51820)}));
  std::string text = log.Text();
  const std::string line = "[killswitch] kill switch: not available on this system yet";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
  EXPECT_TRUE(r.ks.ConnectionWanted());
}

TEST(KillSwitchServers, HostsBecomeAddressesOnce) {
  int asked = 0;
  auto resolve = [&](const std::string& host) -> common::Result<std::string> {
    ++asked;
    if (host == "vpn.example.test") return std::string("203.0.113.9");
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
                                            "203.0.113.9 443 tcp", "198.51.100.4 51820 tcp"}));
  EXPECT_EQ(asked, 1);

  auto bad = killswitch::ResolveServers({{"gone.example.test", 443, true}}, resolve);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "kill switch: resolve \"gone.example.test\": no such host");
}

}  // namespace

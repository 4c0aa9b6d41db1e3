// ConnectAWG on a real TUN device: the service simulator (service namespace) issues each
// account a configuration for its tunnel end, our own engine with the obfuscation layer on; the
// application object downloads it, brings the tunnel up, follows the service's changes through
// the interface-bound client, and tears it down. run.sh builds the rig; started any other way
// the tests skip themselves.

#include <gtest/gtest.h>
#include <net/if.h>

#include <unistd.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "awg/manager.h"
#include "core/config/config.h"
#include "integration/connect/rig_app.h"
#include "integration/rig_util.h"
#include "ringlogger/ringlogger.h"

namespace {

using namespace std::chrono_literals;
using rigutil::env;
using rigutil::eventually;
using rigutil::sh;

bool admin(const std::string& action, const std::string& json) {
  return rigapp::Admin(env("CN_IT_ADMIN"), action, json);
}

// What the service sees as the caller's address when asked at host (through the tunnel or not).
std::string seenFrom(const std::string& host) {
  std::string out = sh("curl -s --max-time 5 http://" + host + ":8787/ip");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool inTunnel(const std::string& addr) {
  return addr.starts_with("198.18.");
}

struct Session : rigapp::SignedInSession {
  Session() : SignedInSession("it", env("CN_IT_API"), env("CN_IT_ADMIN")) {
    EXPECT_TRUE(signedInOK);
  }
  std::string Dev() const { return awg::sanitizeTunnelName(product); }
  void Connect(bool localRoute = false) {
    models::ConnectOptions opts;
    opts.LocalRoute = localRoute;
    auto st = app->ConnectAWGWithOptions(id, product, "", opts);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(eventually([&] { return app->GetAWGStatus().value_or("") == "connected"; }));
    // Until the manager has learnt its interface's index, the interface-bound client may still
    // choose the tunnel's default route; the real watcher's first check comes much later.
    ASSERT_TRUE(eventually([&] { return core::SharedAppTestPeer::TunnelIndex(*app) != 0; }));
  }
  // Traffic to the service's tunnel address goes through the tunnel.
  void ExpectTraffic() {
    std::string seen;
    EXPECT_TRUE(eventually([&] { return inTunnel(seen = seenFrom(env("CN_IT_TUN_IP"))); }, 15s))
        << "the service saw " << seen << "\n"
        << sh("ip -4 route; ip -4 addr");
  }
};

class ConnectRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("CN_IT_API").empty()) GTEST_SKIP() << "run through run.sh (needs the namespace rig)";
    ringlogger::internal::setRootDirectoryForTest(env("CN_IT_RING_DIR"));
  }
};

TEST_F(ConnectRig, ConnectCarriesTrafficAndDisconnectRestoresTheRoutes) {
  Session s;
  EXPECT_EQ(s.app->GetAWGStatus().value(), "disconnected");
  EXPECT_EQ(seenFrom(env("CN_IT_TUN_IP")), env("CN_IT_CLI_IP"));

  s.Connect();
  s.ExpectTraffic();
  EXPECT_EQ(s.app->ApiClient()->LastClientIP(), seenFrom(env("CN_IT_TUN_IP")));

  ASSERT_TRUE(s.app->DisconnectAWG());
  EXPECT_EQ(s.app->GetAWGStatus().value(), "disconnected");
  EXPECT_EQ(if_nametoindex(s.Dev().c_str()), 0u);
  EXPECT_EQ(seenFrom(env("CN_IT_TUN_IP")), env("CN_IT_CLI_IP"));
}

TEST_F(ConnectRig, ChangeServerDropsTheTunnelAndTheNewConfigurationConnects) {
  Session s;
  s.Connect();
  s.ExpectTraffic();
  auto changed = s.app->ChangeServer(s.id, s.product, "");
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(s.app->GetAWGStatus().value(), "disconnected");
  s.Connect();
  s.ExpectTraffic();
}

// The service gives the account new keys and drops the old ones: only a reconnect with the new
// configuration keeps traffic flowing.
TEST_F(ConnectRig, WatcherReconnectsSilentlyWhenTheServiceChangesTheConfiguration) {
  Session s;
  s.Connect();
  s.ExpectTraffic();
  core::SharedAppTestPeer::Check(*s.app);  // same configuration: nothing happens
  EXPECT_TRUE(s.shellCtx->Events().empty());

  ASSERT_TRUE(admin("rotate-config", "{\"public_request_id\":\"" + s.id + "\"}"));
  core::SharedAppTestPeer::Check(*s.app);
  EXPECT_EQ(s.shellCtx->Events(), std::vector<std::string>{"awg_config_refreshed"});
  EXPECT_TRUE(eventually([&] { return s.app->GetAWGStatus().value_or("") == "connected"; }));
  s.ExpectTraffic();
}

// The service's two refusals of a download the watcher acts on: "blocked" (the request still
// reads as paid) and "request_deleted".
TEST_F(ConnectRig, WatcherHandlesBlockedAndDeletedRequests) {
  Session s;
  s.Connect();
  ASSERT_TRUE(admin("fault", R"({"endpoint":"download-awg-key","status":403,"code":"blocked",)"
                             R"("message":"Доступ заблокирован","times":1})"));
  core::SharedAppTestPeer::Check(*s.app);
  auto user = s.app->LoadUserData();
  ASSERT_TRUE(user && *user);
  EXPECT_EQ((*user)->SimplifiedStatus, "blocked");
  EXPECT_EQ(s.app->GetAWGStatus().value(), "connected");  // kept up until the next start
  EXPECT_EQ(s.shellCtx->Events(), std::vector<std::string>{"awg_blocked"});

  ASSERT_TRUE(admin("delete", "{\"public_request_id\":\"" + s.id + "\"}"));
  core::SharedAppTestPeer::Check(*s.app);
  EXPECT_EQ(s.shellCtx->Events(), (std::vector<std::string>{"awg_blocked", "awg_request_deleted"}));
}

// With the local route on, the country's prefixes (the simulator serves 198.19.0.0/16) leave
// through the ordinary network while everything else goes through the tunnel.
TEST_F(ConnectRig, LocalRouteSendsTheCountrysPrefixesOutsideTheTunnel) {
  Session s;
  s.Connect(/*localRoute=*/true);
  s.ExpectTraffic();
  EXPECT_EQ(seenFrom(env("CN_IT_LOCAL_IP")), env("CN_IT_CLI_IP"));
  EXPECT_EQ(sh("ip -4 route get " + env("CN_IT_LOCAL_IP")).find("dev " + s.Dev() + " "),
            std::string::npos);
  EXPECT_NE(sh("ip -4 route get " + env("CN_IT_TUN_IP")).find("dev " + s.Dev() + " "),
            std::string::npos);

  ASSERT_TRUE(s.app->DisconnectAWG());
  s.Connect(/*localRoute=*/false);
  EXPECT_TRUE(eventually([&] { return inTunnel(seenFrom(env("CN_IT_LOCAL_IP"))); }, 15s));
}

}  // namespace

// ConnectAWG with the VLESS transport on a real TUN device: the service simulator (service
// namespace) issues each account a proxy core configuration for its VLESS server, Debian's
// v2ray; the application object downloads it and the proxy core carries the client's traffic
// through that server to a host only the service namespace reaches. run.sh builds the rig;
// started any other way the tests skip themselves.

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "awg/manager.h"
#include "core/config/config.h"
#include "integration/connect/rig_app.h"
#include "integration/rig_util.h"
#include "ringlogger/ringlogger.h"
#include "vless/manager.h"

namespace {

using namespace std::chrono_literals;
using rigutil::env;
using rigutil::eventually;
using rigutil::sh;

bool admin(const std::string& action, const std::string& json) {
  return rigapp::Admin(env("VL_IT_ADMIN"), action, json);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// What the hidden server (reachable only from the service namespace) sees as the caller; empty
// when it cannot be reached.
std::string hiddenSees() {
  return trimmed(sh("curl -s --max-time 3 http://" + env("VL_IT_HIDDEN") + "/ip"));
}

// What the service sees as the caller when asked at its tunnel address.
std::string serviceSees() {
  return trimmed(sh("curl -s --max-time 5 http://" + env("VL_IT_TUN_IP") + ":8787/ip"));
}

std::string v2rayAccessLog() {
  std::ifstream in(env("VL_IT_V2RAY_LOG"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool linkExists(const std::string& name) {
  return if_nametoindex(name.c_str()) != 0;
}

struct Session : rigapp::SignedInSession {
  Session() : SignedInSession("vl", env("VL_IT_API"), env("VL_IT_ADMIN")) {
    EXPECT_TRUE(signedInOK);
  }
  std::string AwgDev() const { return awg::sanitizeTunnelName(product); }
  std::string VlessDev() const { return vless::sanitizeTunnelName(product); }
  std::string Status() { return app->GetAWGStatus().value_or("?"); }

  common::Status TryConnect(const std::string& vpnType) {
    models::ConnectOptions opts;
    opts.VPNType = vpnType;
    return app->ConnectAWGWithOptions(id, product, "", opts);
  }
  void Connect(const std::string& vpnType) {
    auto st = TryConnect(vpnType);
    ASSERT_TRUE(st) << vpnType << ": " << st.error().Text();
    ASSERT_TRUE(eventually([&] { return Status() == "connected"; }));
    ASSERT_TRUE(eventually([&] { return core::SharedAppTestPeer::TunnelIndex(*app) != 0; }));
  }
  void ExpectVlessTraffic() {
    std::string seen;
    EXPECT_TRUE(eventually([&] { return (seen = hiddenSees()) == "10.99.9.1"; }, 15s))
        << "the hidden server saw \"" << seen << "\"\n"
        << sh("ip -4 route; ip -4 addr; ip rule");
  }
  void ExpectAwgTraffic() {
    std::string seen;
    EXPECT_TRUE(eventually(
        [&] {
          seen = serviceSees();
          return seen.starts_with("198.18.") && seen != "198.18.0.1";
        },
        15s))
        << "the service saw " << seen;
  }
};

class VlessRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("VL_IT_API").empty()) GTEST_SKIP() << "run through run.sh (needs the namespace rig)";
    ringlogger::internal::setRootDirectoryForTest(env("VL_IT_RING_DIR"));
  }
};

class VlessNetworks : public VlessRig, public ::testing::WithParamInterface<const char*> {};

TEST_P(VlessNetworks, ConnectCarriesTrafficThroughTheVlessServerAndDisconnectEndsIt) {
  Session s;
  ASSERT_TRUE(admin("account", "{\"public_request_id\":\"" + s.id + "\",\"vless_network\":\"" +
                                   GetParam() + "\"}"));
  EXPECT_EQ(hiddenSees(), "") << "the hidden server is reachable without the tunnel";

  s.Connect("vless");
  EXPECT_TRUE(linkExists(s.VlessDev()));
  EXPECT_FALSE(linkExists(s.AwgDev()));
  s.ExpectVlessTraffic();
  // The VLESS server saw the account's connection to the hidden server.
  const std::string log = v2rayAccessLog();
  EXPECT_NE(log.find("10.99.9.2:8080"), std::string::npos) << log;
  EXPECT_NE(log.find("email: " + s.id), std::string::npos) << log;
  EXPECT_EQ(s.app->ApiClient()->LastServerIP(), env("VL_IT_SRV_IP"));
  EXPECT_EQ(s.app->ApiClient()->LastClientIP(), "");

  ASSERT_TRUE(s.app->DisconnectAWG());
  EXPECT_EQ(s.Status(), "disconnected");
  EXPECT_FALSE(linkExists(s.VlessDev()));
  EXPECT_EQ(hiddenSees(), "");
  EXPECT_EQ(serviceSees(), env("VL_IT_CLI_IP"));
}

INSTANTIATE_TEST_SUITE_P(Transports, VlessNetworks, ::testing::Values("tcp", "ws"));

TEST_F(VlessRig, SwitchingTransportsTearsThePreviousOneDownFirst) {
  Session s;
  s.Connect("awg");
  s.ExpectAwgTraffic();

  s.Connect("vless");
  EXPECT_FALSE(linkExists(s.AwgDev()));
  EXPECT_TRUE(linkExists(s.VlessDev()));
  s.ExpectVlessTraffic();

  s.Connect("awg");
  EXPECT_TRUE(eventually([&] { return !linkExists(s.VlessDev()); }));
  EXPECT_TRUE(linkExists(s.AwgDev()));
  s.ExpectAwgTraffic();
  EXPECT_EQ(hiddenSees(), "");
}

// The service gives the account a new client id and v2ray forgets the old one: only a silent
// reconnect with the new configuration keeps traffic flowing.
TEST_F(VlessRig, WatcherReconnectsSilentlyWhenTheServiceChangesTheConfiguration) {
  Session s;
  s.Connect("vless");
  s.ExpectVlessTraffic();
  core::SharedAppTestPeer::Check(*s.app);  // same configuration: nothing happens
  EXPECT_TRUE(s.shellCtx->Events().empty());

  ASSERT_TRUE(admin("rotate-config", "{\"public_request_id\":\"" + s.id + "\"}"));
  core::SharedAppTestPeer::Check(*s.app);
  EXPECT_EQ(s.shellCtx->Events(), std::vector<std::string>{"awg_config_refreshed"});
  EXPECT_EQ(s.Status(), "connected");
  s.ExpectVlessTraffic();
}

// Configurations the client cannot honour fail the connect with an error that names what it
// refused, and leave no tunnel behind.
TEST_F(VlessRig, RefusedConfigurationsFailConnectNamingTheReason) {
  struct {
    const char* adminAction;
    const char* body;  // %s: the request id
    std::vector<const char*> inError;
  } cases[] = {
      {"fault",
       R"({"endpoint":"download-vless-config","status":200,"code":"blocked",)"
       R"("message":"Доступ заблокирован","times":1})",
       {"vless: server error blocked: Доступ заблокирован"}},
      {"account",
       R"({"public_request_id":"%s","vless_proxy_patch":{"reality-opts":{"public-key":"k"}}})",
       {"reality-opts"}},
      {"account",
       R"({"public_request_id":"%s","vless_proxy_patch":{"flow":"xtls-rprx-vision"}})",
       {"flow", "xtls-rprx-vision"}},
      {"account",
       R"({"public_request_id":"%s","vless_proxy_patch":{"network":"grpc"}})",
       {"network", "grpc"}},
      {"account",
       R"({"public_request_id":"%s","vless_proxy_patch":{"packet-encoding":"xudp"}})",
       {"packet-encoding", "xudp"}},
  };
  Session s;
  for (const auto& c : cases) {
    std::string body = c.body;
    if (auto at = body.find("%s"); at != std::string::npos) body.replace(at, 2, s.id);
    ASSERT_TRUE(admin(c.adminAction, body)) << body;
    auto st = s.TryConnect("vless");
    ASSERT_FALSE(st) << body;
    for (const char* part : c.inError)
      EXPECT_NE(st.error().Text().find(part), std::string::npos)
          << "\"" << st.error().Text() << "\" does not name " << part;
    EXPECT_FALSE(linkExists(s.VlessDev())) << body;
    EXPECT_EQ(s.Status(), "disconnected");  // no manager carried a connect: the AmneziaWG one
    ASSERT_TRUE(
        admin("account", "{\"public_request_id\":\"" + s.id + "\",\"vless_proxy_patch\":null}"));
  }
  // With nothing refused any more the same account connects.
  s.Connect("vless");
  s.ExpectVlessTraffic();
}

}  // namespace

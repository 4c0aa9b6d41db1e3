// Connect, disconnect, status, server change and the background configuration check, against
// the service simulator (a child process on loopback). The tunnel managers are recording
// stand-ins: a real tunnel needs root and a network namespace (see the integration tests).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_fixture.h"
#include "app/recording_firewall.h"
#include "config/log_capture.h"
#include "core/app/shared_app.h"
#include "core/config/config.h"
#include "devservice/devservice_process.h"
#include "platform/paths.h"
#include "platform/test_env.h"

namespace core {

// Reaches the internals the tests need.
struct SharedAppTestPeer {
  static void SetManagers(SharedApp& app, std::shared_ptr<tunnel::Manager> awg,
                          std::shared_ptr<tunnel::Manager> vless) {
    std::lock_guard lk(app.publishMu);
    app.awgMgr_ = std::move(awg);
    app.vlessMgr_ = std::move(vless);
  }
  // The interface-bound client leaves through the physical interface, which cannot reach the
  // simulator on loopback; the checks download through the ordinary client instead.
  static void UseOrdinaryClientForChecks(SharedApp& app) {
    std::lock_guard lk(app.publishMu);
    app.bypassApiClient_ = app.apiClient_;
  }
  static void SetWatcherFirstDelay(SharedApp& app, std::chrono::milliseconds d) {
    app.watcherFirstDelay_ = d;
  }
  static void Check(SharedApp& app) { app.checkAWGConfigOnce(); }
  static std::string Hash(SharedApp& app) {
    std::lock_guard lk(app.reconnectMu);
    return app.lastConfigHash;
  }
  static connectSnapshot Last(SharedApp& app) {
    std::lock_guard lk(app.reconnectMu);
    return app.lastConnect;
  }
  static std::shared_ptr<tunnel::Manager> Active(SharedApp& app) { return app.activeMgrSnapshot(); }
  static std::string Resolve(SharedApp& app, const models::ConnectOptions& o,
                             const models::Connection& c) {
    return app.resolveVPNType(o, c);
  }
  static common::Result<std::string> Path(SharedApp& app, const std::string& t,
                                          const models::Connection& c) {
    return app.connectionPathForType(t, c);
  }
  static storage::Storage& Storage(SharedApp& app) { return *app.storage; }
  static void SetNetAdmin(SharedApp& app, bool has) {
    app.hasNetAdmin_ = [has] { return has; };
  }
  // The system's resolver is 198.51.100.53 (a public one: the LAN rule would not pass it).
  static void SetFirewall(SharedApp& app, std::shared_ptr<platform::Firewall> fw) {
    app.killSwitch_ = std::make_shared<killswitch::Controller>(
        std::move(fw), [&app] { return app.killSwitchOn(); },
        [](uint32_t i) { return "tun" + std::to_string(i); },
        [] {
          platform::NetAddress a;
          a.bytes = {198, 51, 100, 53};
          return std::vector<platform::NetAddress>{a};
        });
  }
};

}  // namespace core

namespace {

using core::SharedAppTestPeer;
using namespace std::chrono_literals;

// A tunnel manager that records what it is asked and can be told to fail or to take its time.
class FakeManager : public tunnel::Manager {
 public:
  common::Status Connect(const common::Context&, const std::string& text) override {
    int now = ++inFlight;
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(connectDelay);
    --inFlight;
    std::lock_guard lk(mu);
    connects.push_back(text);
    if (!connectError.empty()) {
      status = tunnel::Status::Error;
      return common::Fail(connectError);
    }
    status = tunnel::Status::Connected;
    return common::Ok();
  }
  common::Status Disconnect(const common::Context&) override {
    std::lock_guard lk(mu);
    ++disconnects;
    status = tunnel::Status::Disconnected;
    if (!disconnectError.empty()) return common::Fail(disconnectError);
    return common::Ok();
  }
  common::Result<tunnel::Status> GetStatus(const common::Context&) override {
    std::lock_guard lk(mu);
    return status;
  }
  common::Result<bool> IsConnected(const common::Context&) override {
    std::lock_guard lk(mu);
    return status == tunnel::Status::Connected;
  }
  uint32_t TunnelInterfaceIndex() override { return index; }

  std::vector<std::string> Connects() {
    std::lock_guard lk(mu);
    return connects;
  }
  int Disconnects() {
    std::lock_guard lk(mu);
    return disconnects;
  }
  void Set(tunnel::Status s) {
    std::lock_guard lk(mu);
    status = s;
  }

  std::mutex mu;
  std::vector<std::string> connects;
  int disconnects = 0;
  tunnel::Status status = tunnel::Status::Disconnected;
  std::string connectError, disconnectError;
  std::chrono::milliseconds connectDelay{0};
  std::atomic<int> inFlight{0}, maxInFlight{0};
  std::atomic<uint32_t> index{0};
};

const char* kTunnelA =
    "[Interface]\nPrivateKey = aGVsbG8=\nAddress = 10.66.0.7/32\n\n[Peer]\nPublicKey = "
    "c2VydmVy\nAllowedIPs = 0.0.0.0/0\nEndpoint = 198.51.100.4:51820\n";
const char* kTunnelB =
    "[Interface]\nPrivateKey = aGVsbG8=\nAddress = 10.66.0.8/32\n\n[Peer]\nPublicKey = "
    "c2VydmVy\nAllowedIPs = 0.0.0.0/0\nEndpoint = 198.51.100.5:51820\n";

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)logger::Init();
    saved_ = config::SourceBaseURLs();
    config::SetSourceBaseURLs({svc.URL() + "/"});
  }
  void TearDown() override { config::SetSourceBaseURLs(saved_); }

  // A product configuration with an AmneziaWG and a VLESS connection kind.
  void ServeTwoTransports() {
    nlohmann::json cfg = {{"product_name", "ostrel"},
                          {"api_base_url", svc.URL()},
                          {"connections",
                           {{{"title", "Main"},
                             {"relative_path", "  //client-api/v1/download-awg-key "},
                             {"relative_path_vless", "vless-api/v1/download"},
                             {"key_type", "ostrel"},
                             {"vpn_type", "awg"}},
                            {{"title", "Fast"},
                             {"relative_path", ""},
                             {"relative_path_vless", "/vless-api/v1/download"},
                             {"key_type", "ostrel-v"},
                             {"vpn_type", "VLESS "}}}},
                          {"is_background_config_refresh_enabled", true},
                          {"config_refresh_interval_minutes", 720}};
    svc.Admin(
        "document",
        nlohmann::json{{"product", "ostrel"}, {"kind", "config"}, {"body", cfg.dump()}}.dump());
  }

  // Never the system's firewall or network configuration here; SetFirewall swaps in a firewall
  // a test looks at.
  std::shared_ptr<core::SharedApp> NewSharedApp() {
    return core::NewSharedApp("ostrel", firewall, [this] {
      ++recoveries;
      return recoverError.empty() ? common::Ok() : common::Fail(recoverError);
    });
  }
  std::shared_ptr<core::SharedApp> NewApp(bool start = true) {
    auto app = NewSharedApp();
    // Checks run only when a test asks for one.
    SharedAppTestPeer::SetWatcherFirstDelay(*app, 1h);
    if (start) {
      app->Startup(shell);
      SharedAppTestPeer::SetManagers(*app, awg, vless);
      SharedAppTestPeer::UseOrdinaryClientForChecks(*app);
      // The managers are stand-ins, so the tests connect whatever account runs them.
      SharedAppTestPeer::SetNetAdmin(*app, true);
    }
    return app;
  }

  // A new account with the given state and tunnel configuration; gives its request id.
  std::string NewAccount(const std::string& status = "paid", const std::string& tunnel = kTunnelA) {
    auto body = nlohmann::json::parse(svc.Admin(
        "accounts", nlohmann::json{{"email", "u" + std::to_string(++accounts_) + "@example.test"},
                                   {"simplified_status", status},
                                   {"config_override", tunnel}}
                        .dump()));
    return body.at("public_request_id").get<std::string>();
  }
  void SetTunnel(const std::string& id, const std::string& tunnel) {
    svc.Admin("account",
              nlohmann::json{{"public_request_id", id}, {"config_override", tunnel}}.dump());
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(shell->mu);
    std::vector<std::string> names;
    for (auto& e : shell->events) names.push_back(e.first);
    return names;
  }

  testsupport::DevService svc;
  testenv::TempDir dir;
  testenv::ScopedEnv appdata{"APPDATA", dir / "appdata"};
  testenv::ScopedEnv localAppdata{"LOCALAPPDATA", dir / "localappdata"};  // the proxy core's home
  testenv::ScopedEnv xdgConfig{"XDG_CONFIG_HOME", dir / "config"};
  testenv::ScopedEnv noOverride{"AWG_CONFIG_URL", std::nullopt};
  testenv::ScopedEnv noVlessDev{"VLESS_DEV_CONFIG_PATH", std::nullopt};
  std::shared_ptr<apptest::RecordingShell> shell = std::make_shared<apptest::RecordingShell>();
  std::shared_ptr<FakeManager> awg = std::make_shared<FakeManager>();
  std::shared_ptr<FakeManager> vless = std::make_shared<FakeManager>();
  std::vector<std::string> saved_;
  int accounts_ = 0;
  std::shared_ptr<apptest::RecordingFirewall> firewall =
      std::make_shared<apptest::RecordingFirewall>();
  // The network configuration's recovery of what a crashed run left changed.
  std::atomic<int> recoveries{0};
  std::string recoverError;
};

TEST_F(ConnectTest, ConnectDownloadsTheConfigurationAndHandsItToTheManager) {
  auto app = NewApp();
  std::string id = NewAccount();
  testlog::Capture log;
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", "DE"));

  EXPECT_EQ(awg->Connects(), std::vector<std::string>{kTunnelA});
  EXPECT_TRUE(vless->Connects().empty());
  EXPECT_EQ(app->GetAWGStatus().value(), "connected");
  EXPECT_TRUE(app->IsAWGConnected().value());
  EXPECT_TRUE(
      log.Has("[ui] ConnectAWG publicRequestID=" + id +
              " keyType=ostrel isoCountryCode=DE local_route=false vpn_type=awg(server=awg)"))
      << log.Text();

  auto last = SharedAppTestPeer::Last(*app);
  EXPECT_TRUE(last.Valid);
  EXPECT_EQ(last.PublicRequestID, id);
  EXPECT_EQ(last.KeyType, "ostrel");
  EXPECT_EQ(last.ISOCountryCode, "DE");
  EXPECT_EQ(last.Options.VPNType, "awg");
  std::string hash = SharedAppTestPeer::Hash(*app);
  EXPECT_EQ(hash, core::sha256Hex(kTunnelA));
  EXPECT_EQ(hash.size(), 64u);
  // The support information shows the addresses of the configuration in use.
  EXPECT_EQ(app->ApiClient()->LastClientIP(), "10.66.0.7");
  EXPECT_EQ(app->ApiClient()->LastServerIP(), "198.51.100.4");
}

TEST_F(ConnectTest, Sha256HexIsLowerCaseHex) {
  EXPECT_EQ(core::sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ConnectTest, ConnectFailuresReachTheCallerAndChangeNothing) {
  auto app = NewApp();
  std::string good = NewAccount();
  ASSERT_TRUE(app->ConnectAWG(good, "ostrel", ""));
  const auto before = SharedAppTestPeer::Last(*app);
  const auto hashBefore = SharedAppTestPeer::Hash(*app);

  std::string deleted = NewAccount();
  svc.Admin("delete", nlohmann::json{{"public_request_id", deleted}}.dump());
  std::string limited = NewAccount();
  svc.Admin("account",
            nlohmann::json{
                {"public_request_id", limited}, {"key_limit", 1}, {"devices", {"another-device"}}}
                .dump());
  std::string expired = NewAccount("expired");

  struct Case {
    std::string id, keyType, want;
  };
  std::vector<Case> cases = {
      {"", "ostrel", "publicRequestID is empty"},
      {good, "nope", "unknown connection key_type=\"nope\""},
      {deleted, "ostrel", "request_deleted"},
      {limited, "ostrel", "key_limit_exceeded"},
      {expired, "ostrel", "request is not a trial or paid"},
  };
  for (const auto& c : cases) {
    auto st = app->ConnectAWG(c.id, c.keyType, "");
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }

  // An empty answer is refused before any manager sees it.
  svc.Admin("fault", R"({"endpoint":"download-awg-key","status":200,"body":"","times":1})");
  auto empty = app->ConnectAWG(good, "ostrel", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "received empty tunnel config");

  // The manager's own failure comes back unchanged.
  awg->connectError = "adapter trouble";
  auto failed = app->ConnectAWG(good, "ostrel", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "adapter trouble");

  EXPECT_EQ(awg->Connects().size(), 2u);  // the first connect and the failing one
  EXPECT_TRUE(SharedAppTestPeer::Last(*app) == before);
  EXPECT_EQ(SharedAppTestPeer::Hash(*app), hashBefore);
}

TEST_F(ConnectTest, MissingCollaboratorsAreReported) {
  auto notStarted = NewApp(/*start=*/false);
  EXPECT_EQ(notStarted->ConnectAWG("r", "ostrel", "").error().Text(),
            "API client is not initialized");
  EXPECT_EQ(notStarted->ChangeServer("r", "ostrel", "").error().Text(),
            "API client is not initialized");
  EXPECT_EQ(notStarted->GetAWGStatus().error().Text(), "tunnel manager is not initialized");
  EXPECT_EQ(notStarted->IsAWGConnected().error().Text(), "tunnel manager is not initialized");

  auto app = NewApp();
  SharedAppTestPeer::SetManagers(*app, awg, nullptr);
  EXPECT_EQ(app->ConnectAWG("r", "ostrel", "").error().Text(),
            "tunnel managers are not initialized");
}

TEST_F(ConnectTest, WithoutTheTunnelRightConnectNamesTheCommandAndTouchesNothing) {
  ServeTwoTransports();
  auto app = NewApp();
  SharedAppTestPeer::SetNetAdmin(*app, false);
  std::string id = NewAccount();
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  const std::string want =
      "tunnel_rights_missing: sudo setcap cap_net_admin,cap_net_raw=ep '" + *exe + "'";
  for (const char* keyType : {"ostrel", "ostrel-v"}) {
    auto st = app->ConnectAWG(id, keyType, "");
    ASSERT_FALSE(st) << keyType;
    EXPECT_EQ(st.error().Text(), want) << keyType;
  }
  EXPECT_TRUE(awg->Connects().empty());
  EXPECT_TRUE(vless->Connects().empty());
  EXPECT_FALSE(SharedAppTestPeer::Last(*app).Valid);
  EXPECT_EQ(SharedAppTestPeer::Hash(*app), "");
  // Other failures keep their own texts.
  EXPECT_EQ(app->ConnectAWG(id, "nope", "").error().Text(), "unknown connection key_type=\"nope\"");

  SharedAppTestPeer::SetNetAdmin(*app, true);
  EXPECT_TRUE(app->ConnectAWG(id, "ostrel", ""));
}

TEST_F(ConnectTest, BeforeAnyConnectTheAmneziaWGManagerAnswers) {
  auto app = NewApp();
  awg->Set(tunnel::Status::Error);
  vless->Set(tunnel::Status::Connected);
  EXPECT_EQ(app->GetAWGStatus().value(), "error");
  EXPECT_FALSE(app->IsAWGConnected().value());
}

TEST_F(ConnectTest, TheStartedAppHasARealAmneziaWGManager) {
  auto app = NewSharedApp();
  SharedAppTestPeer::SetWatcherFirstDelay(*app, 1h);
  app->Startup(shell);
  EXPECT_EQ(app->GetAWGStatus().value(), "disconnected");
  EXPECT_FALSE(app->IsAWGConnected().value());
  // Nothing to tear down: the best-effort clean-up succeeds.
  EXPECT_TRUE(app->DisconnectAWG());
}

TEST_F(ConnectTest, SwitchingTransportTearsThePreviousOneDown) {
  std::string envelope = dir / "vless.json";
  std::ofstream(envelope)
      << R"({"data":{"mihomo_config":{"proxies":[{"name":"p","type":"vless","server":"203.0.113.9","port":443}]}}})";
  testenv::ScopedEnv vlessDev("VLESS_DEV_CONFIG_PATH", envelope);
  ServeTwoTransports();
  auto app = NewApp();
  std::string id = NewAccount();

  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  // Again on the same transport: only that manager's Connect replaces the tunnel.
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  EXPECT_EQ(awg->Connects().size(), 2u);
  EXPECT_EQ(awg->Disconnects(), 0);

  // The "Fast" kind is VLESS ("VLESS " in the configuration).
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel-v", ""));
  EXPECT_EQ(awg->Disconnects(), 1);
  ASSERT_EQ(vless->Connects().size(), 1u);
  EXPECT_EQ(SharedAppTestPeer::Active(*app), vless);
  EXPECT_EQ(SharedAppTestPeer::Last(*app).Options.VPNType, "vless");
  EXPECT_EQ(app->GetAWGStatus().value(), "connected");
  EXPECT_EQ(app->ApiClient()->LastServerIP(), "203.0.113.9");

  // Forcing AmneziaWG for the VLESS kind: back to AmneziaWG through the product's path (whose
  // stored form has blanks around it).
  ASSERT_TRUE(app->ConnectAWGWithOptions(id, "ostrel-v", "", {.VPNType = " AWG"}));
  EXPECT_EQ(vless->Disconnects(), 1);
  EXPECT_EQ(SharedAppTestPeer::Active(*app), awg);
  EXPECT_EQ(SharedAppTestPeer::Last(*app).Options.VPNType, "awg");

  // A VLESS connect that fails leaves no tunnel; status falls back to the AmneziaWG manager.
  vless->connectError = "proxy core failed";
  auto st = app->ConnectAWG(id, "ostrel-v", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "proxy core failed");
  EXPECT_EQ(awg->Disconnects(), 2);
  EXPECT_EQ(SharedAppTestPeer::Active(*app), nullptr);
  EXPECT_EQ(app->GetAWGStatus().value(), "disconnected");
}

// The real VLESS manager sits behind the orchestration: an envelope without a configuration is
// refused before the proxy core is touched, and nothing is left active.
TEST_F(ConnectTest, TheVLESSManagerRefusesAnEnvelopeWithoutConfiguration) {
  ServeTwoTransports();
  std::string envelope = dir / "vless.json";
  std::ofstream(envelope) << R"({"data":{}})";
  testenv::ScopedEnv vlessDev("VLESS_DEV_CONFIG_PATH", envelope);
  auto app = NewSharedApp();
  SharedAppTestPeer::SetWatcherFirstDelay(*app, 1h);
  app->Startup(shell);
  auto st = app->ConnectAWG(NewAccount(), "ostrel-v", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "vless: envelope missing data.mihomo_config");
  EXPECT_EQ(app->GetAWGStatus().value(), "disconnected");
}

TEST_F(ConnectTest, TransportAndPathResolution) {
  ServeTwoTransports();
  auto app = NewApp();
  models::Connection awgConn;
  awgConn.RelativePath = " ///client-api/v1/x ";
  awgConn.KeyType = "k1";
  models::Connection vlessConn;
  vlessConn.RelativePathVLESS = " /vless-api/v1/y";
  vlessConn.KeyType = "k2";
  vlessConn.VPNType = "VLESS ";
  auto save = [&](const std::string& v) {
    models::Preferences p;
    if (!v.empty()) p.SettingValues["vpn_type"] = v;
    ASSERT_TRUE(SharedAppTestPeer::Storage(*app).SavePreferences(p));
  };
  struct Case {
    std::string saved, forced;
    const models::Connection* conn;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", "", &awgConn, "awg"},
      {"", "", &vlessConn, "vless"},
      {"", " AWG ", &vlessConn, "awg"},
      {"vless", "", &awgConn, "vless"},
      {" Vless ", "awg", &awgConn, "awg"},
      {"wireguard", "", &vlessConn, "vless"},  // not a transport: ignored
      {"", "other", &awgConn, "awg"},
  };
  for (const auto& c : cases) {
    save(c.saved);
    EXPECT_EQ(SharedAppTestPeer::Resolve(*app, {.VPNType = c.forced}, *c.conn), c.want)
        << "saved=" << c.saved << " forced=" << c.forced;
  }

  EXPECT_EQ(SharedAppTestPeer::Path(*app, "awg", awgConn).value(), "client-api/v1/x");
  EXPECT_EQ(SharedAppTestPeer::Path(*app, "vless", vlessConn).value(), "vless-api/v1/y");
  // No AmneziaWG path of its own: the product's.
  EXPECT_EQ(SharedAppTestPeer::Path(*app, "awg", vlessConn).value(),
            "client-api/v1/download-awg-key");
  EXPECT_EQ(SharedAppTestPeer::Path(*app, "vless", awgConn).error().Text(),
            "connection \"k1\" has no relative_path_vless \u2014 cannot run as VLESS");
  EXPECT_EQ(SharedAppTestPeer::Path(*app, "VLESS", awgConn).error().Text(),
            "unknown vpn_type=\"VLESS\"");
}

TEST_F(ConnectTest, DisconnectClearsTheSnapshotAndAsksTheActiveManager) {
  auto app = NewApp();
  // Before any connect: best-effort clean-up of the offered transports, success regardless.
  awg->disconnectError = "busy";
  testlog::Capture log;
  EXPECT_TRUE(app->DisconnectAWG());
  EXPECT_EQ(awg->Disconnects(), 1);
  EXPECT_EQ(vless->Disconnects(), 0);  // the product offers no VLESS kind
  EXPECT_TRUE(log.Has("[ui] DisconnectAWG: awg best-effort cleanup: busy"));

  awg->disconnectError.clear();
  ASSERT_TRUE(app->ConnectAWG(NewAccount(), "ostrel", ""));
  awg->disconnectError = "stuck";
  auto st = app->DisconnectAWG();
  ASSERT_FALSE(st);  // the active manager's result, exactly
  EXPECT_EQ(st.error().Text(), "stuck");
  EXPECT_FALSE(SharedAppTestPeer::Last(*app).Valid);
  EXPECT_EQ(SharedAppTestPeer::Hash(*app), "");
  EXPECT_EQ(SharedAppTestPeer::Active(*app), awg);  // stays set
  EXPECT_EQ(app->GetAWGStatus().value(), "disconnected");
}

TEST_F(ConnectTest, ChangeServerDisconnectsOnlyAfterTheServiceAgreed) {
  auto app = NewApp();
  std::string id = NewAccount();
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));

  svc.Admin("account",
            nlohmann::json{{"public_request_id", id}, {"change_server_available", false}}.dump());
  auto check = app->CheckChangeServer(id, "ostrel", "NL");
  ASSERT_TRUE(check && check->Data);
  EXPECT_FALSE(check->Data->IsChangeServerAvailable);
  auto refused = app->ChangeServer(id, "ostrel", "NL");
  ASSERT_FALSE(refused);
  EXPECT_EQ(awg->Disconnects(), 0);
  EXPECT_TRUE(SharedAppTestPeer::Last(*app).Valid);
  EXPECT_EQ(app->GetAWGStatus().value(), "connected");

  svc.Admin("account",
            nlohmann::json{{"public_request_id", id}, {"change_server_available", true}}.dump());
  auto changed = app->ChangeServer(id, "ostrel", "NL");
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(awg->Disconnects(), 1);
  EXPECT_FALSE(SharedAppTestPeer::Last(*app).Valid);
  EXPECT_EQ(SharedAppTestPeer::Hash(*app), "");
  EXPECT_EQ(app->GetAWGStatus().value(), "disconnected");
}

// ---- the kill switch ----

TEST_F(ConnectTest, KillSwitchGuardsEveryConnectUntilTheUsersDisconnect) {
  std::string envelope = dir / "vless.json";
  std::ofstream(envelope) << R"({"data":{"mihomo_config":{"proxies":[{"name":"p","type":"vless",)"
                             R"("server":"203.0.113.9","port":443,)"
                             R"("uuid":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}}})";
  testenv::ScopedEnv vlessDev("VLESS_DEV_CONFIG_PATH", envelope);
  ServeTwoTransports();
  auto app = NewApp();
  auto fw = std::make_shared<apptest::RecordingFirewall>();
  SharedAppTestPeer::SetFirewall(*app, fw);
  ASSERT_TRUE(app->UpdateSetting("kill_switch", "true"));
  EXPECT_TRUE(fw->calls.empty());  // nothing wanted yet, nothing to guard
  // The table's servers come from a configuration the engine would take (real keys).
  auto tunnel = [](const std::string& endpoint) {
    const std::string key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
    return "[Interface]\nPrivateKey = " + key +
           "\nAddress = 10.66.0.7/32\n\n[Peer]\nPublicKey = " + key +
           "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + endpoint + "\n";
  };
  std::string id = NewAccount("paid", tunnel("198.51.100.4:51820"));
  awg->index = 7;

  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  SetTunnel(id, tunnel("198.51.100.5:51820"));  // the watcher's refresh names another server
  SharedAppTestPeer::Check(*app);
  ASSERT_TRUE(app->ChangeServer(id, "ostrel", "NL"));  // reconnecting: the table stays
  SetTunnel(id, tunnel("[2001:db8::5]:51821"));
  awg->connectError = "handshake did not complete";
  EXPECT_FALSE(app->ConnectAWG(id, "ostrel", ""));  // still wanted: only the server passes
  ASSERT_TRUE(app->DisconnectAWG());
  // The system's resolver passes only while no tunnel is in the table.
  // A reconnect from a table that holds a tunnel first lets the resolver out (the new servers'
  // names are looked up through it), keeping the old servers until the new ones are known.
  EXPECT_EQ(fw->calls, (std::vector<std::string>{
                           "apply - 198.51.100.4:51820/udp dns:198.51.100.53",
                           "apply tun7 198.51.100.4:51820/udp",
                           "apply - 198.51.100.4:51820/udp dns:198.51.100.53",
                           "apply - 198.51.100.5:51820/udp dns:198.51.100.53",
                           "apply tun7 198.51.100.5:51820/udp",
                           "apply - 198.51.100.5:51820/udp dns:198.51.100.53",
                           "apply - 2001:db8::5:51821/udp dns:198.51.100.53",
                           "remove",
                       }));

  // The proxy transport: its proxy servers' connections pass.
  fw->calls.clear();
  vless->index = 9;
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel-v", ""));
  // Turned off while connected: lifted at once, the tunnel stays.
  ASSERT_TRUE(app->UpdateSetting("kill_switch", "false"));
  EXPECT_EQ(app->GetAWGStatus().value(), "connected");
  ASSERT_TRUE(app->UpdateSetting("kill_switch", "1"));
  EXPECT_EQ(fw->calls, (std::vector<std::string>{
                           "apply - 203.0.113.9:443/tcp dns:198.51.100.53",
                           "apply tun9 203.0.113.9:443/tcp",
                           "remove",
                           "apply tun9 203.0.113.9:443/tcp",
                       }));

  // Off: a connect and a disconnect leave the system's firewall alone.
  ASSERT_TRUE(app->DisconnectAWG());
  ASSERT_TRUE(app->UpdateSetting("kill_switch", "false"));
  fw->calls.clear();
  awg->connectError.clear();
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  ASSERT_TRUE(app->DisconnectAWG());
  EXPECT_TRUE(fw->calls.empty()) << fw->calls.front();
}

TEST_F(ConnectTest, AKillSwitchThatCannotBePutFailsTheConnectInsteadOfGoingOnUnguarded) {
  ServeTwoTransports();
  auto app = NewApp();
  auto fw = std::make_shared<apptest::RecordingFirewall>();
  SharedAppTestPeer::SetFirewall(*app, fw);
  ASSERT_TRUE(app->UpdateSetting("kill_switch", "true"));
  auto tunnel = [](const std::string& endpoint) {
    const std::string key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
    return "[Interface]\nPrivateKey = " + key +
           "\nAddress = 10.66.0.7/32\n\n[Peer]\nPublicKey = " + key +
           "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + endpoint + "\n";
  };
  std::string id = NewAccount("paid", tunnel("198.51.100.4:51820"));
  awg->index = 7;
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));

  // Another connect while the firewall refuses: the running tunnel and its table stay as they
  // were, and the new configuration is never brought up.
  SetTunnel(id, tunnel("198.51.100.5:51820"));
  fw->failWith = "kill switch: apply: Operation not permitted";
  auto refused = app->ConnectAWG(id, "ostrel", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "the kill switch could not be put in place: kill switch: apply: Operation not "
            "permitted");
  EXPECT_EQ(awg->Connects().size(), 1u);
  EXPECT_EQ(app->GetAWGStatus().value(), "connected");
  // What the controller believes is what is in place: turning the setting on again puts the
  // running tunnel's table, not the refused configuration's.
  fw->failWith.clear();
  ASSERT_TRUE(app->UpdateSetting("kill_switch", "1"));
  EXPECT_EQ(fw->calls.back(), "apply tun7 198.51.100.4:51820/udp");

  // The table cannot follow the tunnel once it is up: the tunnel goes down again.
  ASSERT_TRUE(app->DisconnectAWG());
  fw->calls.clear();
  struct FailingAfterFirst : apptest::RecordingFirewall {
    common::Status Apply(const platform::KillSwitchRules& r) override {
      if (!calls.empty()) return common::Fail("kill switch: apply: table is busy");
      return RecordingFirewall::Apply(r);
    }
  };
  auto second = std::make_shared<FailingAfterFirst>();
  SharedAppTestPeer::SetFirewall(*app, second);
  const int downBefore = awg->Disconnects();
  auto failed = app->ConnectAWG(id, "ostrel", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "the kill switch could not be put in place: kill switch: apply: table is busy");
  EXPECT_EQ(awg->Disconnects(), downBefore + 1);
  EXPECT_EQ(app->GetAWGStatus().value(), "disconnected");
  // Only the server and the resolver pass (fail closed) until the user's disconnect.
  EXPECT_EQ(second->calls,
            (std::vector<std::string>{"apply - 198.51.100.5:51820/udp dns:198.51.100.53"}));
  ASSERT_TRUE(app->DisconnectAWG());
  EXPECT_FALSE(second->present);
}

TEST_F(ConnectTest, AStoredKillSwitchPreferenceCountsOnlyWhereTheSettingIsOffered) {
  ServeTwoTransports();
  // Turned on where an earlier build offered it; this system cannot put the table.
  firewall->available = false;
  auto app = NewApp();
  auto& store = SharedAppTestPeer::Storage(*app);
  auto prefs = store.LoadPreferences();
  ASSERT_TRUE(prefs);
  prefs->SettingValues["kill_switch"] = "true";
  ASSERT_TRUE(store.SavePreferences(*prefs));
  std::string id = NewAccount();
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  ASSERT_TRUE(app->DisconnectAWG());
  EXPECT_TRUE(firewall->calls.empty()) << firewall->calls.front();
}

TEST_F(ConnectTest, TurningTheKillSwitchOnFailsVisiblyWhenItsTableCannotBePut) {
  ServeTwoTransports();
  auto app = NewApp();
  auto fw = std::make_shared<apptest::RecordingFirewall>();
  SharedAppTestPeer::SetFirewall(*app, fw);
  // Keys the engine would take: the table's servers come from the configuration.
  const std::string key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  std::string id = NewAccount("paid", "[Interface]\nPrivateKey = " + key +
                                          "\nAddress = 10.66.0.7/32\n\n[Peer]\nPublicKey = " + key +
                                          "\nAllowedIPs = 0.0.0.0/0\nEndpoint = "
                                          "198.51.100.4:51820\n");
  awg->index = 7;
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  fw->failWith = "kill switch: apply: Operation not permitted";
  auto st = app->UpdateSetting("kill_switch", "true");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "the kill switch could not be put in place: kill switch: apply: Operation not "
            "permitted");
  // Nothing is blocked, and the toggle does not say otherwise.
  EXPECT_EQ(app->GetSettingValue("kill_switch"), "false");
  fw->failWith.clear();
  ASSERT_TRUE(app->UpdateSetting("kill_switch", "true"));
  EXPECT_EQ(app->GetSettingValue("kill_switch"), "true");
  EXPECT_EQ(fw->calls, (std::vector<std::string>{"apply tun7 198.51.100.4:51820/udp"}));
}

TEST_F(ConnectTest, WhatACrashedRunLeftInTheNetworkIsPutBackAtStartUpAndOnAnIdleDisconnect) {
  recoverError = "resolver file: Permission denied";
  testlog::Capture log;
  auto app = NewApp();
  EXPECT_EQ(recoveries.load(), 1);
  // A failure is logged and the start goes on.
  EXPECT_TRUE(
      log.Has("[network] putting back what a crashed run changed (start-up): resolver "
              "file: Permission denied"))
      << log.Text();
  EXPECT_TRUE(app->ApiClient());
  recoverError.clear();
  // A transport that fails to stop may still have its tunnel up: its DNS stays as it is.
  awg->disconnectError = "stuck";
  ASSERT_TRUE(app->DisconnectAWG());
  EXPECT_EQ(recoveries.load(), 1);
  awg->disconnectError.clear();
  ASSERT_TRUE(app->DisconnectAWG());  // nothing connected in this process
  EXPECT_EQ(recoveries.load(), 2);
  // A tunnel of this process takes its own settings down; nothing else is touched.
  ASSERT_TRUE(app->ConnectAWG(NewAccount(), "ostrel", ""));
  ASSERT_TRUE(app->DisconnectAWG());
  EXPECT_EQ(recoveries.load(), 2);
}

TEST_F(ConnectTest, ConcurrentConnectsRunOneAtATime) {
  auto app = NewApp();
  std::string id = NewAccount();
  awg->connectDelay = 200ms;
  std::thread a([&] { EXPECT_TRUE(app->ConnectAWG(id, "ostrel", "")); });
  std::thread b([&] { EXPECT_TRUE(app->ConnectAWG(id, "ostrel", "")); });
  a.join();
  b.join();
  EXPECT_EQ(awg->Connects().size(), 2u);
  EXPECT_EQ(awg->maxInFlight.load(), 1);
}

// ---- the background configuration check ----

TEST_F(ConnectTest, CheckDoesNothingWhileTheConfigurationIsUnchanged) {
  auto app = NewApp();
  std::string id = NewAccount();
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  testlog::Capture log;
  SharedAppTestPeer::Check(*app);
  EXPECT_EQ(awg->Connects().size(), 1u);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(log.Text().find("[watcher]"), std::string::npos) << log.Text();
}

TEST_F(ConnectTest, CheckReconnectsSilentlyWhenTheConfigurationChanged) {
  auto app = NewApp();
  std::string id = NewAccount();
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", "FI"));
  const auto snap = SharedAppTestPeer::Last(*app);
  const std::string oldHash = SharedAppTestPeer::Hash(*app);
  SetTunnel(id, kTunnelB);

  testlog::Capture log;
  SharedAppTestPeer::Check(*app);
  EXPECT_EQ(awg->Connects(), (std::vector<std::string>{kTunnelA, kTunnelB}));
  EXPECT_EQ(Events(), std::vector<std::string>{"awg_config_refreshed"});
  const std::string newHash = core::sha256Hex(kTunnelB);
  EXPECT_EQ(SharedAppTestPeer::Hash(*app), newHash);
  EXPECT_TRUE(SharedAppTestPeer::Last(*app) == snap);  // the watcher never changes it
  EXPECT_TRUE(log.Has("[watcher] config changed old=" + oldHash.substr(0, 8) +
                      " new=" + newHash.substr(0, 8) + ", silent reconnect"))
      << log.Text();
  EXPECT_EQ(app->ApiClient()->LastServerIP(), "198.51.100.5");

  // A failed reconnect keeps the old hash, so the next check tries again.
  SetTunnel(id, kTunnelA);
  awg->connectError = "adapter trouble";
  SharedAppTestPeer::Check(*app);
  EXPECT_TRUE(log.Has("[watcher] silent reconnect failed: adapter trouble"));
  EXPECT_EQ(SharedAppTestPeer::Hash(*app), newHash);
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(ConnectTest, CheckNeverBringsATunnelUp) {
  auto app = NewApp();
  std::string id = NewAccount();
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  SetTunnel(id, kTunnelB);
  awg->Set(tunnel::Status::Error);  // the tunnel died on its own
  svc.Admin("reset-requests");
  SharedAppTestPeer::Check(*app);
  EXPECT_EQ(awg->Connects().size(), 1u);
  EXPECT_EQ(svc.AdminGet("requests").find("download-awg-key"), std::string::npos);

  // After a disconnect there is nothing to refresh either.
  awg->Set(tunnel::Status::Connected);
  ASSERT_TRUE(app->DisconnectAWG());
  awg->Set(tunnel::Status::Connected);
  SharedAppTestPeer::Check(*app);
  EXPECT_EQ(awg->Connects().size(), 1u);
  EXPECT_TRUE(Events().empty());
}

TEST_F(ConnectTest, CheckMarksABlockedUserOnceAndKeepsTheTunnel) {
  auto app = NewApp();
  std::string id = NewAccount();
  models::Request req;
  req.PublicRequestID = id;
  req.SimplifiedStatus = "paid";
  req.User.Email = "u@example.test";
  ASSERT_TRUE(app->SaveUserData(req));
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  svc.Admin("fault", R"({"endpoint":"download-awg-key","status":403,"code":"blocked",)"
                     R"("message":"blocked"})");

  testlog::Capture log;
  SharedAppTestPeer::Check(*app);
  SharedAppTestPeer::Check(*app);
  EXPECT_EQ(Events(), std::vector<std::string>{"awg_blocked"});
  EXPECT_EQ((*app->LoadUserData())->SimplifiedStatus, "blocked");
  EXPECT_TRUE(log.Has("[watcher] user blocked by server, keeping tunnel up until next open"));
  EXPECT_EQ(awg->Disconnects(), 0);
  EXPECT_EQ(app->GetAWGStatus().value(), "connected");
}

TEST_F(ConnectTest, CheckReportsADeletedRequestEveryTime) {
  auto app = NewApp();
  std::string id = NewAccount();
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  svc.Admin("delete", nlohmann::json{{"public_request_id", id}}.dump());
  testlog::Capture log;
  SharedAppTestPeer::Check(*app);
  SharedAppTestPeer::Check(*app);
  EXPECT_EQ(Events(), (std::vector<std::string>{"awg_request_deleted", "awg_request_deleted"}));
  EXPECT_TRUE(log.Has("[watcher] request deleted by server, notifying UI"));
  EXPECT_EQ(awg->Disconnects(), 0);

  // Other failures are only logged.
  svc.Admin("fault", R"({"endpoint":"*","status":500,"body":"oops"})");
  SharedAppTestPeer::Check(*app);
  EXPECT_TRUE(log.Has("[watcher] DownloadAWGKey failed: "));
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(ConnectTest, CheckGivesWayToAUserWhoActedDuringTheDownload) {
  auto app = NewApp();
  std::string id = NewAccount();
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  SetTunnel(id, kTunnelB);
  svc.Admin("delay", R"({"endpoint":"download-awg-key","delay_ms":800,"times":1})");

  testlog::Capture log;
  std::atomic<bool> checkDone{false};
  std::thread check([&] {
    SharedAppTestPeer::Check(*app);
    checkDone = true;
  });
  std::this_thread::sleep_for(300ms);
  // The download is in flight and holds no lock: the user's disconnect goes through before it
  // ends.
  ASSERT_TRUE(app->DisconnectAWG());
  EXPECT_FALSE(checkDone.load());
  awg->Set(tunnel::Status::Connected);
  check.join();
  EXPECT_TRUE(log.Has("[watcher] user changed VPN state during refresh, aborting silent reconnect"))
      << log.Text();
  EXPECT_EQ(awg->Connects().size(), 1u);
  EXPECT_TRUE(Events().empty());
}

TEST_F(ConnectTest, CheckGivesWayToAnotherReconnectDuringTheDownload) {
  auto app = NewApp();
  std::string id = NewAccount();
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  SetTunnel(id, kTunnelB);
  svc.Admin("delay", R"({"endpoint":"download-awg-key","delay_ms":800,"times":1})");

  testlog::Capture log;
  std::thread check([&] { SharedAppTestPeer::Check(*app); });
  std::this_thread::sleep_for(300ms);
  // The same connect again picks up the new configuration: same snapshot, new hash.
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  check.join();
  EXPECT_TRUE(log.Has("[watcher] config hash changed during refresh, aborting silent reconnect"))
      << log.Text();
  EXPECT_EQ(awg->Connects(), (std::vector<std::string>{kTunnelA, kTunnelB}));
  EXPECT_TRUE(Events().empty());
}

TEST_F(ConnectTest, LocalRouteRewritesTheTextButTheHashIsOfTheDownload) {
  // The simulator's connection kind offers the local route; without a link of its own the
  // built-in prefix list is used.
  auto app = NewApp();
  std::string id = NewAccount();
  ASSERT_TRUE(app->ConnectAWGWithOptions(id, "ostrel", "", {.LocalRoute = true, .VPNType = ""}));
  ASSERT_EQ(awg->Connects().size(), 1u);
  const std::string sent = awg->Connects()[0];
  EXPECT_NE(sent, kTunnelA);
  EXPECT_EQ(sent.find("AllowedIPs = 0.0.0.0/0\n"), std::string::npos);
  EXPECT_EQ(SharedAppTestPeer::Hash(*app), core::sha256Hex(kTunnelA));
  EXPECT_TRUE(SharedAppTestPeer::Last(*app).Options.LocalRoute);

  // The silent reconnect rewrites the new text the same way.
  SetTunnel(id, kTunnelB);
  SharedAppTestPeer::Check(*app);
  ASSERT_EQ(awg->Connects().size(), 2u);
  const std::string refreshed = awg->Connects()[1];
  EXPECT_NE(refreshed, kTunnelB);
  EXPECT_NE(refreshed.find("Endpoint = 198.51.100.5:51820"), std::string::npos);
  EXPECT_EQ(SharedAppTestPeer::Hash(*app), core::sha256Hex(kTunnelB));
  EXPECT_EQ(Events(), std::vector<std::string>{"awg_config_refreshed"});
}

TEST_F(ConnectTest, TheWatcherLoopChecksAfterItsFirstDelay) {
  auto app = NewSharedApp();
  SharedAppTestPeer::SetWatcherFirstDelay(*app, 1500ms);
  testlog::Capture log;
  app->Startup(shell);
  SharedAppTestPeer::SetManagers(*app, awg, vless);
  SharedAppTestPeer::UseOrdinaryClientForChecks(*app);
  std::string id = NewAccount();
  ASSERT_TRUE(app->ConnectAWG(id, "ostrel", ""));
  SetTunnel(id, kTunnelB);
  for (int i = 0; i < 100 && Events().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Events(), std::vector<std::string>{"awg_config_refreshed"});
  EXPECT_TRUE(log.Has("[watcher] AWG config watcher started interval=12h0m0s"));
  app.reset();  // stops and joins the watcher
  EXPECT_TRUE(log.Has("[watcher] AWG config watcher stopping"));
}

TEST_F(ConnectTest, TheWatcherCanBeSwitchedOffByTheProductConfiguration) {
  svc.Admin("document",
            nlohmann::json{{"product", "ostrel"},
                           {"kind", "config"},
                           {"body", nlohmann::json{{"product_name", "ostrel"},
                                                   {"api_base_url", svc.URL()},
                                                   {"is_background_config_refresh_enabled", false}}
                                        .dump()}}
                .dump());
  testlog::Capture log;
  {
    auto app = NewSharedApp();
    SharedAppTestPeer::SetWatcherFirstDelay(*app, 0ms);
    app->Startup(shell);
    for (int i = 0; i < 100 && !log.Has("[watcher]"); ++i) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(log.Has("[watcher] AWG config watcher disabled via remote config"));
  EXPECT_FALSE(log.Has("watcher started"));
}

TEST(WatcherInterval, FromTheConfiguredMinutes) {
  using namespace std::chrono;
  struct Case {
    int64_t minutes;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {0, "12h0m0s"}, {-5, "12h0m0s"}, {1, "1m0s"}, {90, "1h30m0s"}, {720, "12h0m0s"}})
    EXPECT_EQ(core::formatDuration(core::watcherInterval(c.minutes)), c.want) << c.minutes;
  // A huge value stays a huge period instead of overflowing into a short one.
  EXPECT_GT(core::watcherInterval(std::numeric_limits<int64_t>::max()), hours(24 * 365 * 100));
}

}  // namespace

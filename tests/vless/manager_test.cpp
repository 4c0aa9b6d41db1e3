// The VLESS manager's behaviour, the same on every system, against a stand-in core.
#include <gtest/gtest.h>

#include "vless/manager_fixture.h"

namespace vless {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tunnel::Status;

// Names are lowercased and reduced to ASCII letters, digits, '_' and '-', then suffixed with
// -vless, and an empty result falls back to mihomo; so "x/../../etc" becomes xetc-vless and
// Cyrillic input becomes mihomo-vless.
TEST(SanitizeTunnelName, ProductIdentifiers) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ostrel", "ostrel-vless"},    {"  My Product ", "myproduct-vless"},
      {"A_b-9", "a_b-9-vless"},      {"", "mihomo-vless"},
      {" \t ", "mihomo-vless"},      {"Пример", "mihomo-vless"},
      {"x/../../etc", "xetc-vless"}, {"a'; rm -rf /", "arm-rf-vless"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeTunnelName(c.in), c.out) << c.in;
}

// An expectation ending in '*' is checked by prefix and must be followed by more text, so parser
// wording may vary but its cause has to be present.
TEST(PrepareProxyConfig, RefusesWhatCannotBecomeAConfiguration) {
  struct {
    const char* envelope;
    const char* error;  // whole text, or its beginning when it ends in "*"
  } cases[] = {
      {"", "vless: empty response body"},
      {" \n\t ", "vless: empty response body"},
      {"{\"data\":", "vless: parse envelope: *"},
      {"[1,2]", "vless: parse envelope: *"},
      {R"({"data":null,"error":{"code":"blocked","localized_message":"Доступ заблокирован"}})",
       "vless: server error blocked: Доступ заблокирован"},
      {R"({"error":{"code":"request_deleted"}})", "vless: server error request_deleted: "},
      {"{}", "vless: envelope missing data.mihomo_config"},
      {R"({"data":null})", "vless: envelope missing data.mihomo_config"},
      {R"({"data":{}})", "vless: envelope missing data.mihomo_config"},
      {R"({"data":{"mihomo_config":null}})", "vless: envelope missing data.mihomo_config"},
      {R"({"error":{"code":""},"data":{}})", "vless: envelope missing data.mihomo_config"},
      {R"({"data":{"mihomo_config":"mode: rule"}})", "vless: parse mihomo_config: *"},
      {R"({"data":{"mihomo_config":[1]}})", "vless: parse mihomo_config: *"},
  };
  for (const auto& c : cases) {
    auto r = prepareProxyConfig(c.envelope, "ostrel-vless");
    ASSERT_FALSE(r) << c.envelope;
    std::string want = c.error;
    if (want.ends_with("*")) {
      want.pop_back();
      EXPECT_TRUE(r.error().Text().starts_with(want)) << c.envelope << " -> " << r.error().Text();
      EXPECT_GT(r.error().Text().size(), want.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(r.error().Text(), want) << c.envelope;
    }
  }
}

// A missing, null, string or array tun becomes device, enable true and stack gvisor; an object
// keeps all its fields, a null stack included, and only device and enable are overwritten.
TEST(PrepareProxyConfig, ForcesTheTunInboundAndKeepsEverythingElse) {
  struct {
    const char* tun;  // the server's "tun" value, or nullptr for none
    json want;
  } cases[] = {
      {nullptr, {{"device", "ostrel-vless"}, {"enable", true}, {"stack", "gvisor"}}},
      {"null", {{"device", "ostrel-vless"}, {"enable", true}, {"stack", "gvisor"}}},
      {R"("on")", {{"device", "ostrel-vless"}, {"enable", true}, {"stack", "gvisor"}}},
      {"[1]", {{"device", "ostrel-vless"}, {"enable", true}, {"stack", "gvisor"}}},
      {R"({"enable":false,"device":"tun9","stack":"system","mtu":1400,"auto-route":true})",
       {{"device", "ostrel-vless"},
        {"enable", true},
        {"stack", "system"},
        {"mtu", 1400},
        {"auto-route", true}}},
      {R"({"stack":null})", {{"device", "ostrel-vless"}, {"enable", true}, {"stack", nullptr}}},
  };
  for (const auto& c : cases) {
    std::string cfg = R"({"mode":"rule","proxies":[{"name":"p","port":443,"uuid":"u"}])";
    if (c.tun) cfg += std::string(R"(,"tun":)") + c.tun;
    cfg += "}";
    // An error object without a code does not stop the configuration.
    auto r = prepareProxyConfig(
        R"(  {"error":{"code":"","localized_message":"x"},"data":{"mihomo_config":)" + cfg + "}}\n",
        "ostrel-vless");
    ASSERT_TRUE(r) << r.error().Text();
    json got = json::parse(*r);
    EXPECT_EQ(got["tun"], c.want) << (c.tun ? c.tun : "(none)");
    EXPECT_EQ(got["mode"], "rule");
    EXPECT_EQ(got["proxies"], json::parse(R"([{"name":"p","port":443,"uuid":"u"}])"));
    // Exactly three keys means nothing besides mode, proxies and tun was added or dropped.
    EXPECT_EQ(got.size(), 3u);
  }
}

// Keys come out sorted at every depth in compact form, so tun lands between a and z and equal
// inputs always give equal bytes.
TEST(PrepareProxyConfig, WritesKeysInSortedOrder) {
  auto r = prepareProxyConfig(R"({"data":{"mihomo_config":{"z":1,"a":{"y":2,"b":3}}}})", "d");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"a":{"b":3,"y":2},"tun":{"device":"d","enable":true,"stack":"gvisor"},"z":1})");
}

// The home folder is built from the product name as given, VlTest, while the tunnel name is the
// sanitized vltest-vless; a Disconnect with nothing connected still shuts the core down and clears
// its TUN settings once each.
TEST_F(ManagerTest, NeverConnectedManagerIsDisconnectedAndDisconnectStillShutsTheCoreDown) {
  auto& m = Make();
  EXPECT_EQ(m.TunnelName(), "vltest-vless");
  EXPECT_EQ(core.home, home + "/VlTest/mihomo");
  EXPECT_TRUE(std::filesystem::is_directory(core.home));
  EXPECT_EQ(StatusOf(), Status::Disconnected);
  EXPECT_FALSE(m.IsConnected(common::Context::Background()).value());
  EXPECT_EQ(m.TunnelInterfaceIndex(), 0u);

  EXPECT_TRUE(m.Disconnect(common::Context::Background()));
  EXPECT_EQ(core.shutdowns, 1);
  EXPECT_EQ(core.clears, 1);
  EXPECT_EQ(StatusOf(), Status::Disconnected);
}

TEST_F(ManagerTest, ConnectAppliesThePreparedConfigurationAndDisconnectTearsItDown) {
  auto& m = Make();
  ASSERT_TRUE(m.Connect(common::Context::Background(), kEnvelope));
  EXPECT_EQ(StatusOf(), Status::Connected);
  EXPECT_TRUE(m.IsConnected(common::Context::Background()).value());
  EXPECT_EQ(m.TunnelInterfaceIndex(), 7u);
  ASSERT_EQ(core.configs.size(), 1u);
  // The envelope asks for device server-chosen, enable false and stack system; the applied config
  // keeps the stack but forces the device name and enable true.
  json applied = json::parse(core.configs[0]);
  EXPECT_EQ(applied["tun"]["device"], "vltest-vless");
  EXPECT_EQ(applied["tun"]["enable"], true);
  EXPECT_EQ(applied["tun"]["stack"], "system");
  EXPECT_EQ(core.shutdowns, 0);
  EXPECT_NE(capture->Text().find("[vless] tunnel connected name=vltest-vless ifindex=7\n"),
            std::string::npos);

  // A new configuration goes to the running core: nothing is shut down first.
  ASSERT_TRUE(m.Connect(common::Context::Background(), kEnvelope));
  EXPECT_EQ(core.configs.size(), 2u);
  EXPECT_EQ(core.shutdowns, 0);

  ASSERT_TRUE(m.Disconnect(common::Context::Background()));
  EXPECT_EQ(core.shutdowns, 1);
  EXPECT_EQ(core.clears, 1);
  EXPECT_EQ(StatusOf(), Status::Disconnected);
  EXPECT_EQ(m.TunnelInterfaceIndex(), 0u);
}

TEST_F(ManagerTest, BadTextsFailBeforeTheCoreIsTouched) {
  auto& m = Make();
  auto st = m.Connect(common::Context::Background(), "  \n");
  ASSERT_FALSE(st);
  // Whitespace-only input fails with its own text and leaves the status Disconnected, while a
  // server error moves it to Error; neither reaches ApplyConfig or Shutdown.
  EXPECT_EQ(st.error().Text(), "empty vless config");
  EXPECT_EQ(StatusOf(), Status::Disconnected);  // unchanged

  st = m.Connect(common::Context::Background(),
                 R"({"error":{"code":"blocked","localized_message":"Доступ заблокирован"}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "vless: server error blocked: Доступ заблокирован");
  EXPECT_EQ(StatusOf(), Status::Error);
  EXPECT_TRUE(core.configs.empty());
  EXPECT_EQ(core.shutdowns, 0);
}

// With adapterComesUp false the adapter never appears: 20 lookups 50ms apart make a 1s wait, two
// full attempts run, each followed by a shutdown and a clear, and the core's TUN line is appended
// to the final error.
TEST_F(ManagerTest, AdapterThatNeverComesUpFailsAfterTwoAttemptsWithTheCoresTunError) {
  auto& m = Make();
  // Long enough for the forwarder to have passed the core's line on, however loaded the machine.
  m.setWaitForTest({20, 50ms, [this](const std::string& n) { return core.Lookup(n); }});
  core.adapterComesUp = false;
  core.applyLog = "Start TUN listening error: configure tun interface: operation not permitted";
  auto st = m.Connect(common::Context::Background(), kEnvelope);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "vless adapter \"vltest-vless\" never came up: interface \"vltest-vless\" not found "
            "after 1s: Start TUN listening error: configure tun interface: operation not "
            "permitted");
  // Two configs show the apply-and-wait ran exactly twice.
  EXPECT_EQ(core.configs.size(), 2u);
  EXPECT_EQ(core.shutdowns, 2);  // after each attempt
  EXPECT_EQ(core.clears, 2);
  EXPECT_EQ(StatusOf(), Status::Error);
  EXPECT_EQ(m.TunnelInterfaceIndex(), 0u);
  const std::string log = capture->Text();
  EXPECT_NE(log.find("[vless] start attempt 1/2 failed: vless adapter \"vltest-vless\" never came "
                     "up: interface \"vltest-vless\" not found after 1s"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[vless] start attempt 2/2 failed: "), std::string::npos);
  EXPECT_NE(log.find("[mihomo] error Start TUN listening error"), std::string::npos);
}

// The first connect records "TUN device busy" through the forwarder, which runs on its own thread,
// hence the eventually wait; the second connect, logging nothing, must end with only the 5 × 20ms
// = 100ms not-found text and not reuse that older line.
TEST_F(ManagerTest, ATunErrorOfAnEarlierAttemptIsNotBlamedOnALaterOne) {
  auto& m = Make();
  core.adapterComesUp = false;
  core.applyLog = "TUN device busy";
  ASSERT_FALSE(m.Connect(common::Context::Background(), kEnvelope));
  ASSERT_TRUE(eventually([] { return lastTunError() == "TUN device busy"; }));
  core.applyLog.clear();
  auto st = m.Connect(common::Context::Background(), kEnvelope);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().ends_with("not found after 100ms")) << st.error().Text();
}

// A refused config is also retried, so two configs are recorded, and the core's own message closes
// the error text.
TEST_F(ManagerTest, CoreRefusingTheConfigurationFailsWithItsError) {
  auto& m = Make();
  core.applyError = "proxy \"p\": flow \"xtls-rprx-vision\" is not supported";
  auto st = m.Connect(common::Context::Background(), kEnvelope);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Text().ends_with(": proxy \"p\": flow \"xtls-rprx-vision\" is not supported"))
      << st.error().Text();
  EXPECT_EQ(core.configs.size(), 2u);
  EXPECT_EQ(StatusOf(), Status::Error);
}

// 1000 lookups 10ms apart make a ten-second wait, so the cancel from the other thread lands inside
// the first attempt: one config, one shutdown and no second attempt.
TEST_F(ManagerTest, CancelledContextDuringTheFirstWaitEndsWithoutASecondAttempt) {
  auto& m = Make();
  m.setWaitForTest({1000, 10ms, [this](const std::string& n) { return core.Lookup(n); }});
  core.adapterComesUp = false;
  auto ctx = common::Context::WithCancel(common::Context::Background());
  std::thread canceller([&] {
    // Status polling never waits for a connect in progress.
    EXPECT_TRUE(eventually([&] { return StatusOf() == Status::Connecting; }));
    ctx.Cancel();
  });
  auto st = m.Connect(ctx, kEnvelope);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "vless adapter \"vltest-vless\" never came up: context canceled");
  EXPECT_EQ(core.configs.size(), 1u);
  EXPECT_EQ(core.shutdowns, 1);
  EXPECT_EQ(StatusOf(), Status::Error);
}

// Levels 0 to 4 print as debug, info, warning, error and silent and anything else as unknown; an
// error line containing upper-case TUN becomes the last TUN error, while lower-case tun does not.
TEST_F(ManagerTest, CoreLogIsForwardedWithLevelNamesOncePerCore) {
  Make();
  Make();  // a second manager on the same core adds no second forwarder
  EXPECT_EQ(core.subscriptions, 1);
  struct {
    int level;
    const char* text;
    const char* line;
    bool tunError;
  } cases[] = {
      {0, "dns cache hit", "[mihomo] debug dns cache hit\n", false},
      {1, "tun started", "[mihomo] info tun started\n", false},
      {2, "TUN mtu lowered", "[mihomo] warning TUN mtu lowered\n", false},
      {3, "dial tcp: refused", "[mihomo] error dial tcp: refused\n", false},
      {3, "tun create failed", "[mihomo] error tun create failed\n", false},  // case matters
      {3, "TUN create failed", "[mihomo] error TUN create failed\n", true},
      {4, "quiet", "[mihomo] silent quiet\n", false},
      {9, "odd", "[mihomo] unknown odd\n", false},
  };
  // Cleared first so a TUN line kept from an earlier test cannot satisfy the checks.
  clearLastTunError();
  for (const auto& c : cases) {
    core.sub->Push(c.level, c.text);
    ASSERT_TRUE(eventually([&] { return capture->Text().find(c.line) != std::string::npos; }))
        << c.line;
    if (c.tunError) {
      EXPECT_EQ(lastTunError(), c.text);
    }
  }
  EXPECT_EQ(lastTunError(), "TUN create failed");

  // The stream closing ends the task, which unsubscribes.
  core.sub->Close();
  // Close makes Next return nothing, which ends the forwarding loop, and that loop then
  // unsubscribes once.
  EXPECT_TRUE(eventually([&] { return core.unsubscriptions == 1; }));
}

}  // namespace
}  // namespace vless

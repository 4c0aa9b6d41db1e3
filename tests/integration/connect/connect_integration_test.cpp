// ConnectAWG on a real TUN device: the service simulator (server namespace) hands out a tunnel
// configuration for a server end run by our own engine; the application object downloads it,
// brings the tunnel up, refreshes it through the interface-bound client when the service
// changes it, and tears it down. run.sh builds the rig; started any other way it skips itself.

#include <gtest/gtest.h>
#include <net/if.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "awg/manager.h"
#include "core/app/shared_app.h"
#include "core/config/config.h"
#include "ringlogger/ringlogger.h"

namespace core {

struct SharedAppTestPeer {
  static void Check(SharedApp& app) { app.checkAWGConfigOnce(); }
  static void SetWatcherFirstDelay(SharedApp& app, std::chrono::milliseconds d) {
    app.watcherFirstDelay_ = d;
  }
};

}  // namespace core

namespace {

using namespace std::chrono_literals;

std::string env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// The server's tunnel address is also reachable outside the tunnel (the server namespace owns
// it), so the route taken is what tells whether the tunnel carries the traffic.
bool viaTunnel(const std::string& dev) {
  return sh("ip -4 route get 10.101.0.1").find("dev " + dev + " ") != std::string::npos;
}

bool ok(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// One admin call of the simulator with a JSON body.
bool admin(const std::string& action, const std::string& json) {
  FILE* p = ::popen((env("CN_IT_ADMIN") + " " + action + " >/dev/null").c_str(), "w");
  if (!p) return false;
  std::fwrite(json.data(), 1, json.size(), p);
  return ::pclose(p) == 0;
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out + "\"";
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

class Shell : public shell::Context {
 public:
  void EmitEvent(const std::string& name, const std::vector<std::string>&) override {
    std::lock_guard lk(mu);
    events.push_back(name);
  }
  void WindowMinimise() override {}
  void WindowUnminimise() override {}
  void WindowHide() override {}
  void WindowShow() override {}
  void WindowSetAlwaysOnTop(bool) override {}
  void WindowStartDrag() override {}
  common::Status ClipboardSetText(const std::string&) override { return common::Ok(); }
  common::Status BrowserOpenURL(const std::string&) override { return common::Ok(); }
  void Quit() override {}
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

std::string tunnelConfig(int keepalive) {
  return "[Interface]\nPrivateKey = " + env("CN_IT_CLI_PRIV") +
         "\nAddress = 10.101.0.2/32\nMTU = 1380\n\n[Peer]\nPublicKey = " + env("CN_IT_SRV_PUB") +
         "\nAllowedIPs = 10.101.0.0/24\nEndpoint = 10.99.8.1:51820\nPersistentKeepalive = " +
         std::to_string(keepalive) + "\n";
}

TEST(ConnectRig, ConnectRefreshAndDisconnectOnARealTunnel) {
  if (env("CN_IT_PRODUCT").empty()) GTEST_SKIP() << "run through run.sh (needs the namespace rig)";
  ringlogger::internal::setRootDirectoryForTest(env("CN_IT_RING_DIR"));
  const std::string product = env("CN_IT_PRODUCT");
  const std::string id = "itreq" + product;
  ASSERT_TRUE(admin("accounts", "{\"email\":\"it@example.test\",\"public_request_id\":\"" + id +
                                    "\",\"simplified_status\":\"paid\",\"config_override\":" +
                                    jsonText(tunnelConfig(5)) + "}"));

  config::SetSourceBaseURLs({env("CN_IT_API") + "/"});
  auto app = core::NewSharedApp(product);
  core::SharedAppTestPeer::SetWatcherFirstDelay(*app, 1h);  // checks run when the test asks
  auto shellCtx = std::make_shared<Shell>();
  app->Startup(shellCtx);
  EXPECT_EQ(app->GetAWGStatus().value(), "disconnected");

  auto st = app->ConnectAWG(id, product, "");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(eventually([&] { return app->GetAWGStatus().value_or("") == "connected"; }));
  const std::string dev = awg::sanitizeTunnelName(product);
  EXPECT_TRUE(eventually([&] { return viaTunnel(dev); })) << sh("ip -4 route");
  EXPECT_TRUE(eventually([] { return ok("ping -c1 -W1 10.101.0.1"); }));
  EXPECT_EQ(app->ApiClient()->LastClientIP(), "10.101.0.2");

  // The service changes the configuration: the check downloads it through the physical
  // interface and reconnects silently.
  ASSERT_TRUE(admin("account", "{\"public_request_id\":\"" + id +
                                   "\",\"config_override\":" + jsonText(tunnelConfig(7)) + "}"));
  core::SharedAppTestPeer::Check(*app);
  EXPECT_EQ(shellCtx->Events(), std::vector<std::string>{"awg_config_refreshed"});
  EXPECT_TRUE(eventually([&] { return app->GetAWGStatus().value_or("") == "connected"; }));
  EXPECT_TRUE(eventually([&] { return viaTunnel(dev); }));
  EXPECT_TRUE(eventually([] { return ok("ping -c1 -W1 10.101.0.1"); }));

  ASSERT_TRUE(app->DisconnectAWG());
  EXPECT_EQ(app->GetAWGStatus().value(), "disconnected");
  EXPECT_EQ(if_nametoindex(dev.c_str()), 0u);
  EXPECT_FALSE(viaTunnel(dev));
}

}  // namespace

#pragma once
// A SharedApp built the real way (NewSharedApp, Startup) against a real local HTTP server that
// serves both the product configuration and the service API, with its own application-data
// folder and registry.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/recording_firewall.h"
#include "config/log_capture.h"
#include "config/test_server.h"
#include "core/app/shared_app.h"
#include "core/config/config.h"
#include "platform/test_env.h"

namespace apptest {

// Records what the backend asks of the shell.
class RecordingShell : public shell::Context {
 public:
  void EmitEvent(const std::string& name, const std::vector<std::string>& args) override {
    std::lock_guard lk(mu);
    events.emplace_back(name, args);
  }
  void WindowMinimise() override {}
  void WindowUnminimise() override {}
  void WindowHide() override {}
  void WindowShow() override {}
  void WindowSetAlwaysOnTop(bool) override {}
  void WindowStartDrag() override {}
  common::Status ClipboardSetText(const std::string& text) override {
    std::lock_guard lk(mu);
    clipboard = text;
    return common::Ok();
  }
  common::Status BrowserOpenURL(const std::string&) override { return common::Ok(); }
  void Quit() override {}

  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> events;
  std::string clipboard;
};

inline std::string base64URL(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += tbl[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
  }
  return out;
}

// A vpn:// key in its stored form (zero length word, then the JSON itself).
inline std::string MakeKey(const std::string& json) {
  return "vpn://" + base64URL(std::string(4, '\0') + json);
}

inline std::string RequestJSON(const std::string& id, const std::string& status,
                               const std::string& paymentLink = "https://pay.test/p?a=1&b=2") {
  return R"({"data":{"request":{"public_request_id":")" + id + R"(","simplified_status":")" +
         status + R"(","paid_until":"2027-01-01T00:00:00Z","payment_link":")" + paymentLink +
         R"(","is_brand_new":true,"number_of_available_keys":2,"key_limit":3,
         "user":{"email":"a@b.test"},"auto_renewal":false,"price_rub":"199"}}})";
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Startup sets the process-wide log up once; do it first so that log captures see the
    // lines of every test.
    (void)logger::Init();
    saved_ = config::SourceBaseURLs();
    config::SetSourceBaseURLs({srv.URL("/s1/")});
    config::SetFetchTimeout(std::chrono::milliseconds(2000));
  }
  void TearDown() override {
    config::SetSourceBaseURLs(saved_);
    config::SetFetchTimeout(std::chrono::milliseconds(5000));
  }

  // Serves the product configuration (API under /api/ of the same server).
  void ServeConfig(const std::string& extra = "") {
    srv.On("/s1/ostrel/desktop/config.json",
           testsrv::Reply{200, R"({"product_name":"ostrel","api_base_url":")" + srv.URL("/api/") +
                                   R"(","connections":[{"title":"Main",
               "relative_path":"/client-api/v1/download-awg-key","key_type":"ostrel"}])" +
                                   extra + "}"});
  }

  std::shared_ptr<core::SharedApp> NewApp(bool start = true) {
    // Never the system's network configuration here (nor its firewall: see below).
    auto app = core::NewSharedApp("ostrel", firewall, [] { return common::Ok(); });
    if (start) app->Startup(shell);
    return app;
  }

  testenv::TempDir dir;
  testenv::ScopedEnv appdata{"APPDATA", dir / "appdata"};
  testenv::ScopedEnv localAppdata{"LOCALAPPDATA", dir / "localappdata"};  // the proxy core's home
  testenv::ScopedEnv xdgConfig{"XDG_CONFIG_HOME", dir / "config"};
  testenv::ScopedEnv noOverride{"AWG_CONFIG_URL", std::nullopt};
  testenv::ScopedEnv noVlessDev{"VLESS_DEV_CONFIG_PATH", std::nullopt};
  testsrv::Server srv;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  // The kill switch's firewall: never the system's in these tests.
  std::shared_ptr<RecordingFirewall> firewall = std::make_shared<RecordingFirewall>();
  std::vector<std::string> saved_;
};

}  // namespace apptest

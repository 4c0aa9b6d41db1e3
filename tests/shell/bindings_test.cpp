// The application object as the page sees it: every exported method is bound under its own
// name, and arguments and results cross through the record layer.

#include "core/run/bindings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../app/recording_firewall.h"

namespace {

using nlohmann::json;

class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override { run::BindSharedApp(bridge, app); }
  json call(const std::string& method, json args) {
    json msg = {{"id", 1}, {"method", method}, {"args", std::move(args)}};
    return json::parse(bridge.Dispatch(msg.dump(), nullptr));
  }

  // Built without storage and with an empty configuration: no file or network is touched.
  core::SharedApp app{"ostrel", nullptr, models::AppConfig{},
                      std::make_shared<apptest::RecordingFirewall>()};
  shell::Bridge bridge;
};

TEST_F(BindingsTest, EveryExportedMethodIsBound) {
  const std::vector<std::string> want = {
      "ApplyRequiredUpdate",    "ApplyUpdate",
      "ChangeServer",           "CheckChangeServer",
      "CheckForUpdate",         "CheckOTPCode",
      "ClearUserData",          "ConnectAWG",
      "ConnectAWGWithOptions",  "DisconnectAWG",
      "DownloadAWGKey",         "ForceBindPublicRequest",
      "GenerateHWID",           "GenerateSupportInfo",
      "GetAWGStatus",           "GetAppVersion",
      "GetAvailableUpdateText", "GetConfigRefreshIntervalMinutes",
      "GetConnections",         "GetCountries",
      "GetFAQConfig",           "GetOTPCode",
      "GetProfileBotLink",      "GetRequest",
      "GetRequiredUpdateText",  "GetSettingValue",
      "GetSettingValues",       "GetSettings",
      "GetSupportChatURL",      "GetSupportEmail",
      "GetSupportLink",         "GetSystemInfo",
      "GetTelegramChannelLink", "GetUpdateInfo",
      "IsAWGConnected",         "IsBackgroundConfigRefreshEnabled",
      "IsChangeServerEnabled",  "IsInviteCodeOnLoginEnabled",
      "IsRequiredUpdate",       "LoadPreferences",
      "LoadUserData",           "LogUI",
      "LoginWithVPNKey",        "SavePreferences",
      "SaveUserData",           "SetClipboardText",
      "StartInstallIfNeeded",   "UpdateSetting"};
  EXPECT_EQ(bridge.Names(), want);
}

TEST_F(BindingsTest, ResultsAndErrorsCrossAsJSON) {
  EXPECT_EQ(call("GetAppVersion", json::array()), json::parse(R"({"id":1,"result":"1.1.0.75"})"));
  // Before the start hook: the missing pieces are reported, as texts.
  EXPECT_EQ(call("LoginWithVPNKey", {"vpn://x"})["error"], "API client is not initialized");
  EXPECT_EQ(call("LoadUserData", json::array())["error"], "storage is not initialized");
  EXPECT_EQ(call("GetOTPCode", {"a@b.c", "login", ""})["error"], "API client is not initialized");
}

TEST_F(BindingsTest, ArgumentsAreDecodedIntoTheirRecordsOrRefused) {
  // A record argument of the right shape reaches the method (which then reports its storage).
  EXPECT_EQ(call("SavePreferences", {{{"selected_key_type", "ostrel"}}})["error"],
            "storage is not initialized");
  // Wrong kinds are refused before the method runs, naming the argument.
  json wrong = call("SavePreferences", {{{"setting_values", "not a map"}}});
  ASSERT_TRUE(wrong.contains("error"));
  EXPECT_TRUE(
      wrong["error"].get<std::string>().starts_with("invalid argument 1 for SavePreferences: "))
      << wrong;
  json notBool = call("DownloadAWGKey", {"id", "DE", "yes"});
  EXPECT_TRUE(
      notBool["error"].get<std::string>().starts_with("invalid argument 3 for DownloadAWGKey: "))
      << notBool;
  json options = call("ConnectAWGWithOptions", {"id", "ostrel", "DE", {{"local_route", 1}}});
  EXPECT_TRUE(options["error"].get<std::string>().starts_with(
      "invalid argument 4 for ConnectAWGWithOptions: "))
      << options;
  EXPECT_EQ(call("GetSettingValue", json::array())["error"],
            "wrong number of arguments for GetSettingValue: got 0, want 1");
}

}  // namespace

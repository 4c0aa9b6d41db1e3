/*
 * Tests of the app's system helpers, each starting from a configuration served by the fixture and
 * a fresh app from NewApp. The device identifier must be a version 4 UUID, and a second app
 * instance must read the same value back from the registry. The system info map fills in its
 * request ID and display IPs after SaveUserData and UpdateDisplayIPs. The support text and the
 * clipboard must come out as exact strings, and the update text getters fall back from one
 * language to another.
 */
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/app_fixture.h"
#include "core/system/system.h"
#include "platform/registry.h"

namespace {

using apptest::AppTest;

// The version nibble must be 4, the variant nibble one of 8, 9, a or b, and only lowercase hex is
// accepted.
const std::regex kUUIDv4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST_F(AppTest, DeviceIdentifierSurvivesARestart) {
  ServeConfig();
  std::string first;
  {
    // The first app lives in its own scope, so it is destroyed before the second is made and the
    // identifier has to come from persisted state.
    auto app = NewApp();
    first = app->GenerateHWID();
  }
  EXPECT_TRUE(std::regex_match(first, kUUIDv4)) << first;
  auto app = NewApp();
  EXPECT_EQ(app->GenerateHWID(), first);
  EXPECT_EQ(app->GetSystemInfo().at("device_id"), first);
  platform::Registry reg;
  EXPECT_EQ(*reg.GetString("HKCU\\SOFTWARE\\ostrel", "HWID"), first);
}

TEST_F(AppTest, SupportInformation) {
  ServeConfig();
  auto app = NewApp();
  auto info = app->GetSystemInfo();
  // Four keys in all: device_id plus the three below, which start out empty.
  EXPECT_EQ(info.size(), 4u);
  EXPECT_EQ(info.at("public_request_id"), "");
  EXPECT_EQ(info.at("client_ip"), "");
  EXPECT_EQ(info.at("server_ip"), "");

  models::Request r;
  r.PublicRequestID = "req-1";
  ASSERT_TRUE(app->SaveUserData(r));
  app->ApiClient()->UpdateDisplayIPs(
      "[Interface]\nAddress = 10.8.0.2/32\n[Peer]\nEndpoint = 198.51.100.7:51820\n");
  info = app->GetSystemInfo();
  EXPECT_EQ(info.at("public_request_id"), "req-1");
  EXPECT_EQ(info.at("client_ip"), "10.8.0.2");
  EXPECT_EQ(info.at("server_ip"), "198.51.100.7");

  // The text is built from the arguments, not from the stored info, so empty IPs stay empty after
  // their labels.
  std::string text = app->GenerateSupportInfo("req-1", "dev", "", "");
  EXPECT_EQ(text, "Public Request ID: req-1\nDevice ID: dev\nClient IP: \nServer IP: ");
  ASSERT_TRUE(app->SetClipboardText(text));
  EXPECT_EQ(shell->clipboard, text);

  testlog::Capture log;
  // The angle brackets and percent sign pass through unchanged, and the line gets a [ui] prefix
  // and a newline.
  app->LogUI("pressed <connect> 100%");
  EXPECT_TRUE(log.Has("[ui] pressed <connect> 100%\n"));
}

TEST_F(AppTest, UpdateSectionGetters) {
  ServeConfig(R"(,"update_info":{"available_version":"1.2","download_url":"https://d/x.zip",
    "required_version":" 99.0 ","required_update_localized_text":{"en":"Update now","tr":""},
    "available_update_localized_text":{"ru":"Есть обновление"}})");
  auto app = NewApp();
  // Russian has no required text, so English is used; Turkish has an empty one, which counts as
  // missing and also falls back to English.
  EXPECT_EQ(app->GetRequiredUpdateText("ru"), "Update now");
  EXPECT_EQ(app->GetRequiredUpdateText("tr"), "Update now");
  EXPECT_EQ(app->GetAvailableUpdateText("ru"), "Есть обновление");
  // The available text has no English entry, so an unlisted language gets an empty string.
  EXPECT_EQ(app->GetAvailableUpdateText("de"), "");
  EXPECT_EQ(app->GetUpdateInfo().AvailableVersion, "1.2");
  // The required version, padded with spaces, still makes the update required.
  EXPECT_TRUE(app->IsRequiredUpdate());
}

}  // namespace

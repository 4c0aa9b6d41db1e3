// The e-mail sign-in path of the page, end to end against the service simulator: product
// configuration from the simulator's documents, one-time code, stored user, request refresh,
// countries and help catalogue.

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/recording_firewall.h"
#include "core/app/shared_app.h"
#include "core/config/config.h"
#include "devservice/devservice_process.h"
#include "platform/test_env.h"

namespace {

TEST(DevServiceFlow, EmailSignInAgainstTheSimulator) {
  // The simulator is started with one-time code 4321, so 0000 below is rejected and 4321 signs in.
  testsupport::DevService svc({"--otp-code", "4321"});
  testenv::TempDir dir;
  testenv::ScopedEnv appdata("APPDATA", dir / "appdata");
  testenv::ScopedEnv cfg("XDG_CONFIG_HOME", dir / "config");
  // Unsetting this override lets the source URLs set below pick where the configuration comes
  // from.
  testenv::ScopedEnv noOverride("AWG_CONFIG_URL", std::nullopt);
  // The destructor puts the saved global source URLs back even when an assertion ends the test
  // early, so later tests see the originals.
  struct RestoreSources {
    std::vector<std::string> saved = config::SourceBaseURLs();
    ~RestoreSources() { config::SetSourceBaseURLs(saved); }
  } restore;
  // The trailing slash makes the simulator's URL a base that document paths are appended to.
  config::SetSourceBaseURLs({svc.URL() + "/"});

  // Never the system's firewall or network configuration.
  auto app = core::NewSharedApp("ostrel", std::make_shared<apptest::RecordingFirewall>(),
                                [] { return common::Ok(); });
  app->Startup(std::make_shared<apptest::RecordingShell>());
  EXPECT_EQ(app->ApiClient()->BaseURL(), api::TrimBaseURL(app->AppConfig().APIBaseURL));
  EXPECT_FALSE(app->GetConnections().empty());

  auto otp = app->GetOTPCode("user@example.test", "login", "");
  ASSERT_TRUE(otp) << otp.error().Text();
  auto wrong = app->CheckOTPCode("user@example.test", "0000");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("invalid_otp_code"), std::string::npos);
  // A fresh code is requested after the rejected attempt, before the right code is checked.
  ASSERT_TRUE(app->GetOTPCode("user@example.test", "login", ""));
  auto signedIn = app->CheckOTPCode("user@example.test", "4321");
  ASSERT_TRUE(signedIn) << signedIn.error().Text();
  ASSERT_TRUE(signedIn->Data && signedIn->Data->Request);
  const auto& request = *signedIn->Data->Request;
  EXPECT_EQ(request.SimplifiedStatus, "trial");
  ASSERT_TRUE(app->SaveUserData(request));

  auto stored = app->LoadUserData();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Email, "user@example.test");
  // The refresh uses the ID read back from storage, which also checks that saving kept it.
  auto refreshed = app->GetRequest((*stored)->PublicRequestID);
  ASSERT_TRUE(refreshed) << refreshed.error().Text();
  EXPECT_EQ(refreshed->Data->Request->PublicRequestID, request.PublicRequestID);

  EXPECT_TRUE(app->GetCountries());
  (void)app->GetFAQConfig();
  // The system info reports the signed-in request's public ID.
  EXPECT_EQ(app->GetSystemInfo().at("public_request_id"), request.PublicRequestID);
}

}  // namespace

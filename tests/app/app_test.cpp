/*
 * Tests SharedApp as the shell uses it, through AppTest: each test serves the product
 * configuration first, because Startup reads it (its connections show in the log), then builds the
 * app and checks what reached srv (paths, queries, headers) and the exact texts of the errors the
 * app returns. The service answers are set per path with srv.On, and a later On for the same path
 * replaces the earlier answer within a test.
 */
#include <fstream>
#include <thread>

#include "app/app_fixture.h"
#include "common/files.h"
#include "core/models/json.h"
#include "core/updater/updater.h"
#include "core/version/version.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace {

using apptest::AppTest;
using apptest::MakeKey;
using apptest::RequestJSON;

// Without Startup there is no client, shell context or tunnel manager, so every service method
// fails with the same text and no request reaches /api/.
TEST_F(AppTest, BeforeStartupEveryServiceMethodReportsTheMissingClient) {
  ServeConfig();
  auto app = NewApp(/*start=*/false);
  const std::string want = "API client is not initialized";
  EXPECT_EQ(app->LoginWithVPNKey(MakeKey(R"({"api_key":"r1"})")).error().Text(), want);
  EXPECT_EQ(app->GetRequest("r1").error().Text(), want);
  EXPECT_EQ(app->ForceBindPublicRequest("r1").error().Text(), want);
  EXPECT_EQ(app->DownloadAWGKey("r1", "", false).error().Text(), want);
  EXPECT_EQ(app->GetOTPCode("a@b.test", "login", "").error().Text(), want);
  EXPECT_EQ(app->CheckOTPCode("a@b.test", "1234").error().Text(), want);
  EXPECT_EQ(app->CheckChangeServer("r1", "ostrel", "DE").error().Text(), want);
  // The clipboard goes through the shell context, which only Startup is given, hence a different
  // text from the service methods.
  EXPECT_EQ(app->SetClipboardText("x").error().Text(), "context is nil");
  EXPECT_EQ(app->GetAWGStatus().error().Text(), "tunnel manager is not initialized");
  // Nothing reached the service.
  for (const auto& r : srv.Requests()) EXPECT_FALSE(r.path.starts_with("/api/")) << r.path;
}

// Startup removes a leftover update script, logs the connections it read and gives both clients
// the build's user agent, AWG version 2.1 and the HWID as device id.
TEST_F(AppTest, StartupCreatesTheClientsWithTheBuildsIdentity) {
  ServeConfig();
  // A leftover update script beside the executable is removed.
  std::string script =
      common::JoinPath(common::DirName(*platform::ExecutablePath()), updater::kUpdateScriptName);
  // Written before NewApp so that Startup finds it; the body does not matter.
  std::ofstream(script) << "#!/bin/sh\n";
  testlog::Capture log;
  auto app = NewApp();
  EXPECT_FALSE(std::filesystem::exists(script));
  EXPECT_TRUE(log.Has("[config] Connections=[{Title:Main"));
  // The relative path is logged without the leading slash it has in the served configuration.
  EXPECT_TRUE(log.Has("AWGRelativePath=client-api/v1/download-awg-key"));

  srv.On("/api/client-api/v1/get-request", testsrv::Reply{200, RequestJSON("r1", "trial")});
  ASSERT_TRUE(app->GetRequest("r1"));
  auto seen = srv.Requests().back();
  EXPECT_EQ(seen.headers["User-Agent"], "ostrel-desktop/" + std::string(version::BuildVersion));
  EXPECT_EQ(seen.headers["X-Supported-Awg-Version"], "2.1");
  EXPECT_EQ(seen.headers["X-Device-Id"], app->GenerateHWID());
  // The served api_base_url ends in "/api/"; the client keeps it without the trailing slash.
  EXPECT_EQ(app->ApiClient()->BaseURL(), srv.URL("/api"));
  EXPECT_EQ(app->BypassApiClient()->BaseURL(), srv.URL("/api"));
}

// A key's api_endpoint replaces the address of both clients for later calls; nothing is stored, so
// a new app goes back to the configured address.
TEST_F(AppTest, KeySignInSwitchesBothClientsForTheRestOfTheProcessOnly) {
  ServeConfig();
  testsrv::Server other;
  other.On("/v2/client-api/v1/get-request", testsrv::Reply{200, RequestJSON("r9", "paid")});
  auto app = NewApp();

  auto resp = app->LoginWithVPNKey(
      MakeKey(R"({"api_endpoint":")" + other.URL("/v2//") + R"(","api_key":"r9"})"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Data->Request->SimplifiedStatus, "paid");
  ASSERT_EQ(other.Count("/v2/client-api/v1/get-request"), 1u);
  // The key's api_key is sent as public_request_id.
  EXPECT_EQ(other.Requests()[0].query, "public_request_id=r9");
  EXPECT_EQ(app->ApiClient()->BaseURL(), other.URL("/v2"));
  EXPECT_EQ(app->BypassApiClient()->BaseURL(), other.URL("/v2"));
  // Later calls go there too.
  ASSERT_TRUE(app->GetRequest("r9"));
  EXPECT_EQ(other.Count("/v2/client-api/v1/get-request"), 2u);

  // A key without an endpoint leaves the address alone.
  ASSERT_TRUE(app->LoginWithVPNKey(MakeKey(R"({"api_key":"r9"})")));
  EXPECT_EQ(app->ApiClient()->BaseURL(), other.URL("/v2"));

  // The switch is not stored: a restart uses the configured address again.
  auto restarted = NewApp();
  EXPECT_EQ(restarted->ApiClient()->BaseURL(), srv.URL("/api"));
}

// Sign-in appends the key's id after a colon to key_limit_exceeded, while GetRequest gives the
// bare code; request_deleted is bare in both, any other code reads "API Error [code]: message",
// and an error object in a 200 answer is returned as data.
TEST_F(AppTest, KeySignInErrors) {
  ServeConfig();
  auto app = NewApp();
  // The '&' and the space show the query encoding: "r&1 x" is sent as "r%261%20x", while the error
  // text carries the id unencoded.
  std::string key = MakeKey(R"({"api_key":"r&1 x"})");

  // "%%%" cannot be decoded, so sign-in fails before any request.
  auto bad = app->LoginWithVPNKey("vpn://%%%");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid VPN key: ")) << bad.error().Text();

  srv.On("/api/client-api/v1/get-request",
         testsrv::Reply{403, R"({"error":{"code":"key_limit_exceeded","localized_message":"x"}})"});
  auto limit = app->LoginWithVPNKey(key);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().Text(), "key_limit_exceeded:r&1 x");
  EXPECT_EQ(srv.Requests().back().query, "public_request_id=r%261%20x");
  // The page's refresh gets the bare code.
  EXPECT_EQ(app->GetRequest("r1").error().Text(), "key_limit_exceeded");

  srv.On("/api/client-api/v1/get-request",
         testsrv::Reply{410, R"({"error":{"code":"request_deleted","localized_message":"gone"}})"});
  EXPECT_EQ(app->LoginWithVPNKey(key).error().Text(), "request_deleted");
  EXPECT_EQ(app->GetRequest("r1").error().Text(), "request_deleted");

  srv.On("/api/client-api/v1/get-request",
         testsrv::Reply{500, R"({"error":{"code":"internal","localized_message":"oops"}})"});
  EXPECT_EQ(app->GetRequest("r1").error().Text(), "API Error [internal]: oops");

  // An error object inside a 200 answer is data for the page, not an error.
  srv.On("/api/client-api/v1/get-request",
         testsrv::Reply{200, R"({"error":{"code":"blocked","localized_message":"no"}})"});
  // The call succeeds and the page reads inside->Error.
  auto inside = app->LoginWithVPNKey(key);
  ASSERT_TRUE(inside);
  ASSERT_TRUE(inside->Error);
  EXPECT_EQ(inside->Error->Code, "blocked");
}

// The configuration's replaced_payment_link replaces the answer's payment_link, both in what the
// page gets and in what SaveUserData stores, with '<', '>' and '&' kept as they are.
TEST_F(AppTest, PaymentLinkOverrideReachesThePageAndTheStoredUser) {
  ServeConfig(R"(,"replaced_payment_link":"https://override.test/pay?x=<1>&y")");
  srv.On("/api/client-api/v1/get-request", testsrv::Reply{200, RequestJSON("r1", "trial")});
  auto app = NewApp();
  auto resp = app->GetRequest("r1");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Data->Request->PaymentLink, "https://override.test/pay?x=<1>&y");
  // The stored user keeps the email and auto_renewal false from the answer; Alias stays empty
  // because the answer has none.
  ASSERT_TRUE(app->SaveUserData(resp->Data->Request));
  auto stored = app->LoadUserData();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->PaymentLink, "https://override.test/pay?x=<1>&y");
  EXPECT_EQ((*stored)->Email, "a@b.test");
  EXPECT_EQ((*stored)->AutoRenewal, std::optional<bool>(false));
  EXPECT_FALSE((*stored)->Alias);

  // Without data there is nothing to replace.
  srv.On("/api/client-api/v1/get-request", testsrv::Reply{200, R"({"data":null})"});
  auto empty = app->GetRequest("r1");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Data);
}

// ForceBindPublicRequest refuses an empty id before any download, then downloads with
// force_update_device=true and returns the request fetched afterwards.
TEST_F(AppTest, ForceBindDownloadsWithTheForceFlagThenFetchesTheRequest) {
  ServeConfig();
  auto app = NewApp();
  EXPECT_EQ(app->ForceBindPublicRequest("").error().Text(), "public_request_id is required");
  EXPECT_EQ(srv.Count("/api/client-api/v1/download-awg-key"), 0u);

  srv.On("/api/client-api/v1/download-awg-key", testsrv::Reply{200, "[Interface]\n", "text/plain"});
  srv.On("/api/client-api/v1/get-request", testsrv::Reply{200, RequestJSON("r1", "paid")});
  auto resp = app->ForceBindPublicRequest("r1");
  ASSERT_TRUE(resp) << resp.error().Text();
  bool sawDownload = false;
  for (const auto& r : srv.Requests()) {
    if (r.path != "/api/client-api/v1/download-awg-key") continue;
    sawDownload = true;
    // Every download in this call carries the force flag.
    EXPECT_EQ(r.query, "public_request_id=r1&force_update_device=true");
  }
  EXPECT_TRUE(sawDownload);

  // request_deleted is translated to the bare code whatever the status, but key_limit_exceeded
  // keeps the general format, unlike sign-in.
  srv.On("/api/client-api/v1/download-awg-key",
         testsrv::Reply{404, R"({"error":{"code":"request_deleted","localized_message":""}})"});
  EXPECT_EQ(app->ForceBindPublicRequest("r1").error().Text(), "request_deleted");
  // key_limit_exceeded is not translated here.
  srv.On("/api/client-api/v1/download-awg-key",
         testsrv::Reply{403, R"({"error":{"code":"key_limit_exceeded","localized_message":"m"}})"});
  EXPECT_EQ(app->ForceBindPublicRequest("r1").error().Text(), "API Error [key_limit_exceeded]: m");
}

// DownloadAWGKey asks get-request first: status "deleted" gives request_deleted, any status other
// than trial or paid is refused, and only then is the key downloaded.
TEST_F(AppTest, PageDownloadChecksTheRequestStateFirst) {
  ServeConfig();
  auto app = NewApp();
  srv.On("/api/client-api/v1/get-request", testsrv::Reply{200, RequestJSON("r1", "deleted")});
  EXPECT_EQ(app->DownloadAWGKey("r1", "DE", false).error().Text(), "request_deleted");
  srv.On("/api/client-api/v1/get-request", testsrv::Reply{200, RequestJSON("r1", "blocked")});
  EXPECT_EQ(app->DownloadAWGKey("r1", "DE", false).error().Text(),
            "request is not a trial or paid");
  EXPECT_EQ(srv.Count("/api/client-api/v1/download-awg-key"), 0u);
  srv.On("/api/client-api/v1/get-request", testsrv::Reply{200, RequestJSON("r1", "trial")});
  srv.On("/api/client-api/v1/download-awg-key",
         testsrv::Reply{200, "[Interface]\nAddress = 10.8.0.2/32\n", "text/plain"});
  auto cfg = app->DownloadAWGKey("r1", "DE", false);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->RawConfig, "[Interface]\nAddress = 10.8.0.2/32\n");
  // The country goes out as iso_country_code; with the force argument false no force_update_device
  // is sent.
  EXPECT_EQ(srv.Requests().back().query, "public_request_id=r1&iso_country_code=DE");
}

// The service's list is used even when empty, and the catalogue is not fetched; an error object
// from the service makes the app log it and read country-list.json from the configuration source
// instead.
TEST_F(AppTest, CountriesFromTheServiceOrTheCatalogue) {
  ServeConfig();
  srv.On("/s1/ostrel/desktop/country-list.json",
         testsrv::Reply{200, R"({"countries":[{"country_label":"x","iso_country_code":"NL"}]})"});
  auto app = NewApp();
  srv.On("/api/client-api/v1/countries", testsrv::Reply{200, R"({"data":{"countries":[]}})"});
  auto list = app->GetCountries();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(srv.Count("/s1/ostrel/desktop/country-list.json"), 0u);

  srv.On("/api/client-api/v1/countries",
         testsrv::Reply{200, R"({"error":{"code":"x","localized_message":"y"}})"});
  testlog::Capture log;
  list = app->GetCountries();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ISOCountryCode, "NL");
  EXPECT_TRUE(log.Has("[ui] GetCountries API failed, falling back: API Error [x]: y"));
}

TEST_F(AppTest, StorageMethodsWithAnUnusableApplicationDataFolder) {
  ServeConfig();
  std::ofstream(dir / "file") << "not a folder";
  // APPDATA naming a regular file makes storage creation fail; Startup still completes, and each
  // storage method reports the missing storage.
  testenv::ScopedEnv bad("APPDATA", dir / "file");
  auto app = NewApp();
  const std::string want = "storage is not initialized";
  EXPECT_EQ(app->LoadUserData().error().Text(), want);
  EXPECT_EQ(app->ClearUserData().error().Text(), want);
  EXPECT_EQ(app->SaveUserData(models::Request{}).error().Text(), want);
  EXPECT_EQ(app->LoadPreferences().error().Text(), want);
  EXPECT_EQ(app->SavePreferences(models::Preferences{}).error().Text(), want);
  EXPECT_EQ(app->UpdateSetting("k", "v").error().Text(), want);
  // Without storage the system information still has the key, with an empty value.
  EXPECT_EQ(app->GetSystemInfo().at("public_request_id"), "");
  // The null check comes before the storage check.
  EXPECT_EQ(app->SaveUserData(std::nullopt).error().Text(), "request is nil");
}

// LoadUserData gives an empty optional when nothing is saved; ClearUserData removes only the user
// data, and a second clear fails with ENOENT since nothing is left to remove.
TEST_F(AppTest, UserDataRoundTripAndSignOut) {
  ServeConfig();
  auto app = NewApp();
  auto none = app->LoadUserData();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto req = models::Unmarshal<models::DefaultResponse>(RequestJSON("r1", "trial"));
  ASSERT_TRUE(req);
  ASSERT_TRUE(app->SaveUserData(req->Data->Request));
  ASSERT_TRUE(app->SavePreferences(models::Preferences{"ostrel", "DE", {}}));
  ASSERT_TRUE(app->ClearUserData());
  EXPECT_FALSE(*app->LoadUserData());
  EXPECT_EQ(app->LoadPreferences()->SelectedISOCountryCode, "DE");  // preferences stay
  auto again = app->ClearUserData();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Errno(), ENOENT);
  // Null preferences are refused with their own text.
  EXPECT_EQ(app->SavePreferences(std::nullopt).error().Text(), "preferences is nil");
}

}  // namespace

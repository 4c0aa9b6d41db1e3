// The application object's install and update methods against a real local server: the version
// rules of the offer, a failing self-install that reports "install_error" and can be retried,
// and update failures that reach the page as errors while the program keeps running.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/app_fixture.h"
#include "core/version/version.h"

using apptest::AppTest;

namespace {

std::string updateInfo(const std::string& available, const std::string& required,
                       const std::string& url) {
  return R"(,"update_info":{"available_version":")" + available + R"(","required_version":")" +
         required + R"(","download_url":")" + url + R"("})";
}

}  // namespace

class InstallAppTest : public AppTest {};

TEST_F(InstallAppTest, OfferFollowsTheVersionRules) {
  ASSERT_EQ(version::BuildVersion, "1.1.0.75");
  struct Case {
    std::string available, required, wantAvailable;
    bool wantRequired;
  };
  const std::vector<Case> cases = {
      {"1.1.0.75", "", "", false}, {"1.1.1", "", "1.1.1", false},
      {" 1.2 ", "", "1.2", false}, {"1.1.0.74", "1.0", "", false},
      {"", "1.1.0.76", "", true},  {"1.2", " 1.1.0.75 ", "1.2", false},
  };
  for (const auto& c : cases) {
    ServeConfig(updateInfo(c.available, c.required, srv.URL("/u.zip")));
    auto app = NewApp(false);
    EXPECT_EQ(*app->CheckForUpdate(), c.wantAvailable) << c.available;
    EXPECT_EQ(app->IsRequiredUpdate(), c.wantRequired) << c.required;
  }
}

TEST_F(InstallAppTest, UpdateFailuresReachThePageAndNothingIsPrepared) {
  srv.On("/missing.zip", testsrv::Reply{404, "no"});
  ServeConfig(updateInfo("1.2", "1.3", srv.URL("/missing.zip")));
  auto app = NewApp();
  auto got = app->ApplyUpdate();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to download update: download failed with status 404");
  got = app->ApplyRequiredUpdate();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to download update: download failed with status 404");
  // No failure event: the page reacts to the failed call itself.
  std::lock_guard lk(shell->mu);
  for (const auto& [name, args] : shell->events) EXPECT_NE(name, "install_error");
}

TEST_F(InstallAppTest, NotNewerMeansNothingToApply) {
  ServeConfig(updateInfo("1.1.0.75", "", srv.URL("/never.zip")));
  auto app = NewApp();
  auto got = app->ApplyUpdate();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "");
}

TEST_F(InstallAppTest, FailedInstallReportsAndCanBeRetried) {
  // The application-data folder cannot be made: a file stands where it should be.
  std::ofstream(dir / "appdata-file") << "x";
  testenv::ScopedEnv blocked{"APPDATA", dir / "appdata-file/sub"};
  ServeConfig();
  testlog::Capture log;
  auto app = NewApp();
  auto installErrors = [&] {
    std::lock_guard lk(shell->mu);
    std::vector<std::string> out;
    for (const auto& [name, args] : shell->events)
      if (name == "install_error") out.push_back(args.at(0));
    return out;
  };
  auto waitErrors = [&](size_t n) {
    for (int i = 0; i < 200 && installErrors().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return installErrors();
  };
  // The test binary runs outside the install folder: an install starts.
  EXPECT_TRUE(app->StartInstallIfNeeded());
  auto errs = waitErrors(1);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("mkdir install dir: "), std::string::npos) << errs[0];
  EXPECT_TRUE(log.Has("[install] self-install product=ostrel version=1.1.0.75"));
  EXPECT_TRUE(log.Has("[install] self-install failed: mkdir install dir: "));
  EXPECT_FALSE(log.Has("[install] progress: stage="));  // nothing was copied
  // The failure cleared the flag: the retry starts a new task from the beginning.
  EXPECT_TRUE(app->StartInstallIfNeeded());
  EXPECT_EQ(waitErrors(2).size(), 2u);
}

// The uninstall flow on Windows, run by a program started with "--uninstall --silent": the
// shortcut, the uninstall entry and the program key go, the running copy of the installed
// executable is ended, and the batch file removes the install folder once it has stopped.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/system/registration.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/test_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testenv::ScopedEnv;
using testenv::TempDir;

namespace {

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

}  // namespace

TEST(Uninstall, SilentRemovesEverything) {
  // A product of its own, so that the real registry of this user keeps the program's keys.
  const std::string product = "ostreluninstalltest";
  TempDir tmp;
  ScopedEnv appdata{"APPDATA", tmp / "appdata"};
  ScopedEnv profile{"USERPROFILE", tmp / "profile"};
  ScopedEnv temp{"TEMP", tmp / "temp"};
  ScopedEnv tmpv{"TMP", tmp / "temp"};
  fs::create_directories(tmp / "temp");
  const std::string dest = tmp / ("appdata/" + product);
  writeFile(dest + "/userdata.json", "{}");
  writeFile(dest + "/logs/app.log", "log");
  writeFile(tmp / ("profile/Desktop/" + product + ".lnk"), "shortcut");
  const std::string installed = dest + "/" + product + ".exe";
  fs::copy_file(OSTREL_PROCESS_FIXTURE, installed);
  auto running = platform::StartDetached({installed, "sleep", "60000"});
  ASSERT_TRUE(running);

  platform::Registry reg;
  ASSERT_TRUE(core::system::RegisterUninstall(product, "1.1.0.75", dest, installed, reg));
  ASSERT_TRUE(reg.SetString(platform::ProductKey(product), "HWID", "id"));

  auto rc = platform::RunAndWait({OSTREL_UNINSTALL_DRIVER, product, "--uninstall", "--silent"});
  ASSERT_TRUE(rc) << rc.error().Text();
  EXPECT_EQ(*rc, 0);

  EXPECT_FALSE(fs::exists(tmp / ("profile/Desktop/" + product + ".lnk")));
  EXPECT_FALSE(reg.KeyExists(core::system::UninstallKey(product)));
  EXPECT_FALSE(reg.KeyExists(platform::ProductKey(product)));
  EXPECT_NE(platform::WaitForProcessExit(*running, 5s), platform::WaitResult::TimedOut)
      << "the running copy was not ended";
  auto end = std::chrono::steady_clock::now() + 30s;
  while (fs::exists(dest) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dest)) << "the script did not remove the install folder";

  // A second run finds nothing to remove and still succeeds.
  rc = platform::RunAndWait({OSTREL_UNINSTALL_DRIVER, product, "--uninstall", "--silent"});
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
}

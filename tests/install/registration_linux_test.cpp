// The Linux companions of the registration: the menu entry beside the registry values and
// the desktop launcher, with the command quoted as the desktop entry format wants.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/system/registration.h"
#include "platform/registry.h"
#include "platform/test_env.h"

namespace fs = std::filesystem;
using testenv::ScopedEnv;
using testenv::TempDir;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

class LinuxRegistrationTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv h{"HOME", home.path()};
  ScopedEnv data{"XDG_DATA_HOME", home / "data"};
  ScopedEnv cfg{"XDG_CONFIG_HOME", home / "config"};
  platform::Registry reg{home / "registry.json"};
  std::string dir = home / "appdata/ostrel";
  std::string exe = dir + "/ostrel";
};

TEST_F(LinuxRegistrationTest, MenuEntryComesAndGoesWithTheEntry) {
  fs::create_directories(dir);
  ASSERT_TRUE(core::system::RegisterUninstall("ostrel", "1.1.0.75", dir, exe, reg));
  std::string entry = readFile(home / "data/applications/ostrel.desktop");
  EXPECT_NE(entry.find("Exec=\"" + exe + "\""), std::string::npos) << entry;
  ASSERT_TRUE(core::system::UnregisterUninstall("ostrel", reg));
  EXPECT_FALSE(fs::exists(home / "data/applications/ostrel.desktop"));
}

TEST_F(LinuxRegistrationTest, DesktopLauncherQuotesTheCommand) {
  std::string odd = home / "a b/it's $x \"q\" 100%/ostrel";
  ASSERT_TRUE(core::system::CreateDesktopShortcut("ostrel", odd));
  std::string text = readFile(home / "Desktop/ostrel.desktop");
  EXPECT_NE(text.find("Exec=\"" + home.path() + "/a b/it's \\\\$x \\\\\"q\\\\\" 100%%/ostrel\""),
            std::string::npos)
      << text;
  EXPECT_EQ(fs::status(home / "Desktop/ostrel.desktop").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

// A store that cannot be written is a failed registration, which the install then logs as
// "[install] ARP register failed: ...", instead of a success that registered nothing.
TEST_F(LinuxRegistrationTest, UnwritableStoreFailsTheRegistration) {
  fs::create_directories(dir);
  std::ofstream(home / "blocker") << "a file where the store's folder should be";
  platform::Registry blocked{home / "blocker/registry.json"};
  auto st = core::system::RegisterUninstall("ostrel", "1.1.0.75", dir, exe, blocked);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Text().empty());
  EXPECT_FALSE(
      blocked.KeyExists("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ostrel"));
}

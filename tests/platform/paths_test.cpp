#include "platform/paths.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/test_env.h"

namespace {

using Getter = common::Result<std::string> (*)();

struct FolderCase {
  const char* name;
  Getter get;
  const char* winVar;
  const char* xdgVar;  // nullptr: only $HOME stands in
  const char* homeRel;
};

TEST(Paths, WindowsVariableWinsThenXdgThenHome) {
  const FolderCase cases[] = {
      {"AppData", &platform::AppData, "APPDATA", "XDG_DATA_HOME", "/.local/share"},
      {"LocalAppData", &platform::LocalAppData, "LOCALAPPDATA", "XDG_STATE_HOME", "/.local/state"},
      {"UserProfile", &platform::UserProfile, "USERPROFILE", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::ScopedEnv home("HOME", "/home/u");
    {
      testenv::ScopedEnv win(c.winVar, "/w/var");
      EXPECT_EQ(*c.get(), "/w/var");
    }
    testenv::ScopedEnv winEmpty(c.winVar, "");
    if (c.xdgVar) {
      testenv::ScopedEnv xdg(c.xdgVar, "/xdg/dir");
      EXPECT_EQ(*c.get(), "/xdg/dir");
    }
    std::optional<testenv::ScopedEnv> noXdg;
    if (c.xdgVar) noXdg.emplace(c.xdgVar, std::nullopt);
    EXPECT_EQ(*c.get(), std::string("/home/u") + c.homeRel);
    testenv::ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_FALSE(c.get());
  }
}

TEST(Paths, TempDirPrefersTempThenTmpdir) {
  testenv::ScopedEnv t1("TEMP", std::nullopt), t2("TMP", std::nullopt);
  {
    testenv::ScopedEnv d("TMPDIR", std::nullopt);
    EXPECT_EQ(platform::TempDir(), "/tmp");
  }
  testenv::ScopedEnv d("TMPDIR", "/var/tmp/x");
  EXPECT_EQ(platform::TempDir(), "/var/tmp/x");
  testenv::ScopedEnv t("TEMP", "/t");
  EXPECT_EQ(platform::TempDir(), "/t");
}

TEST(Paths, DesktopFollowsUserDirsFile) {
  testenv::TempDir dir;
  testenv::ScopedEnv home("HOME", dir.path());
  testenv::ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(*platform::DesktopDir(), dir / "Desktop");
  std::filesystem::create_directories(dir / ".config");
  {
    std::ofstream out(dir / ".config/user-dirs.dirs");
    out << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Рабочий "
           "стол\"\n";
  }
  EXPECT_EQ(*platform::DesktopDir(), dir / "Рабочий стол");
}

TEST(Paths, ExecutablePathIsThisTestBinary) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Text();
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "platform_test");
  EXPECT_TRUE(std::filesystem::exists(*exe));
}

}  // namespace

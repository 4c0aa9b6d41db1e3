// The Windows folders: the system's known folders when the design's variables are unset, the
// system's temporary folder, and a private folder that nothing planted can take over.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/test_env.h"

namespace {

namespace fs = std::filesystem;

fs::path pathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

bool endsWithFold(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char a = s[s.size() - tail.size() + i], b = tail[i];
    if (std::tolower(static_cast<unsigned char>(a)) != std::tolower(static_cast<unsigned char>(b)))
      return false;
  }
  return true;
}

using Getter = common::Result<std::string> (*)();

TEST(PathsWindows, UnsetVariablesFallBackToTheKnownFolders) {
  const struct {
    const char* name;
    Getter get;
    const char* var;
    const char* tail;
  } cases[] = {
      {"AppData", &platform::AppData, "APPDATA", "\\AppData\\Roaming"},
      {"LocalAppData", &platform::LocalAppData, "LOCALAPPDATA", "\\AppData\\Local"},
      {"UserProfile", &platform::UserProfile, "USERPROFILE", ""},
      {"UserConfigDir", &platform::UserConfigDir, "APPDATA", "\\AppData\\Roaming"},
      {"DesktopDir", &platform::DesktopDir, "USERPROFILE", "\\Desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::optional<std::string>& unset :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
      testenv::ScopedEnv clear(c.var, unset);
      auto got = c.get();
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(endsWithFold(*got, c.tail)) << *got;
      EXPECT_TRUE(pathOf(*got).is_absolute()) << *got;
    }
  }
}

// The shortcut of the install flow goes to %USERPROFILE%\Desktop, whatever the known folder.
TEST(PathsWindows, DesktopIsTheProfilesDesktopFolder) {
  testenv::TempDir dir;
  testenv::ScopedEnv profile("USERPROFILE", dir.path());
  EXPECT_EQ(*platform::DesktopDir(), dir.path() + "\\Desktop");
  EXPECT_EQ(*platform::UserConfigDir(), *platform::AppData());
}

TEST(PathsWindows, TempDirIsTheSystemsWithoutATrailingSeparator) {
  testenv::TempDir dir;
  std::string tmp = dir.path();
  for (char& c : tmp)
    if (c == '/') c = '\\';
  // GetTempPathW reads TMP first, then TEMP, and ends the folder with a separator.
  testenv::ScopedEnv t1("TMP", tmp + "\\"), t2("TEMP", std::nullopt);
  EXPECT_EQ(platform::TempDir(), tmp);
}

TEST(PathsWindows, PrivateTempDirPassesOverAFilePlantedInItsPlace) {
  testenv::TempDir dir;
  std::string tmp = dir.path();
  testenv::ScopedEnv t1("TMP", tmp), t2("TEMP", tmp);
  std::ofstream(pathOf(tmp) / "quorvex") << "planted";
  auto got = platform::PrivateTempDir("quorvex");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(endsWithFold(*got, "\\quorvex")) << *got;
  EXPECT_NE(got->find("quorvex-"), std::string::npos) << *got;
  EXPECT_TRUE(fs::is_directory(pathOf(*got)));
  std::ifstream in(pathOf(tmp) / "quorvex");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "planted");  // left as it was

  // With the place free, the folder is the plain name in the temporary folder.
  testenv::TempDir clean;
  testenv::ScopedEnv t3("TMP", clean.path()), t4("TEMP", clean.path());
  auto plain = platform::PrivateTempDir("quorvex");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_TRUE(endsWithFold(*plain, "\\quorvex")) << *plain;
  EXPECT_TRUE(fs::is_directory(pathOf(*plain)));
}

}  // namespace

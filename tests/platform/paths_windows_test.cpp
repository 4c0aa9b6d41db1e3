// The Windows folders: the system's known folders when the design's variables are unset, the
// system's temporary folder, a private folder that nothing planted can take over, and
// arguments quoted into one command line.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>
// Needs the base types above.
#include <shellapi.h>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/test_env.h"
#include "platform/windows/common/wide.h"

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

// Arguments survive the trip through one command line: the system's own splitter gives back
// exactly what was quoted (spaces, quotes, backslashes before quotes and at the end).
namespace {

TEST(WindowsCommandLine, QuotedArgumentsSplitBackUnchanged) {
  const std::vector<std::wstring> args = {
      L"C:\\Program Files\\ostrel\\ostrel.exe",
      L"plain",
      L"",
      L"say \"hi\"",
      L"C:\\dir with space\\",
      L"back\\\\\"slash",
      L"tab\tand\nnewline",
      L"\\\\server\\share\\",
      L"\u0444\u0430\u0439\u043b \u0441 \u043f\u0440\u043e\u0431\u0435\u043b\u043e\u043c",
  };
  std::wstring line = L"prog.exe";
  for (const auto& a : args) line += L" " + platform::win::QuoteArg(a);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::wstring> back(argv + 1, argv + argc);
  LocalFree(argv);
  EXPECT_EQ(back, args);
}

}  // namespace

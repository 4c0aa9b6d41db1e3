// The folders every caller relies on, on both systems.
#include "platform/paths.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/test_env.h"

namespace {

using Getter = common::Result<std::string> (*)();

// The design's variables are the first word on both systems (tests and installs set them).
TEST(Paths, SetVariablesWin) {
  const struct {
    const char* name;
    Getter get;
    const char* var;
  } cases[] = {
      {"AppData", &platform::AppData, "APPDATA"},
      {"LocalAppData", &platform::LocalAppData, "LOCALAPPDATA"},
      {"UserProfile", &platform::UserProfile, "USERPROFILE"},
  };
  testenv::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value = dir / (std::string("Папка ") + c.var);
    testenv::ScopedEnv set(c.var, value);
    auto got = c.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, value);
  }
}

TEST(Paths, ExecutablePathIsThisTestBinary) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Text();
  std::filesystem::path p(std::u8string(exe->begin(), exe->end()));
  EXPECT_EQ(p.stem(), "platform_test");
  EXPECT_TRUE(p.is_absolute()) << *exe;
  EXPECT_TRUE(std::filesystem::exists(p));
}

// The private folder is made once and then found again, and it takes files.
TEST(Paths, PrivateTempDirIsMadeOnceAndFoundAgain) {
  std::string name = "ostrel-private-test";
  auto first = platform::PrivateTempDir(name);
  ASSERT_TRUE(first) << first.error().Text();
  auto again = platform::PrivateTempDir(name);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *first);
  std::filesystem::path dir(std::u8string(first->begin(), first->end()));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_NE(first->find(name), std::string::npos);
  std::ofstream(dir / "probe") << "x";
  EXPECT_TRUE(std::filesystem::exists(dir / "probe"));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

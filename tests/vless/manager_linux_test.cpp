// The core's home folder as Linux places it (XDG folders, a per-user folder in the shared
// temporary folder).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "vless/manager_fixture.h"

namespace vless {
namespace {

using namespace std::chrono_literals;
using tunnel::Status;

// The stand-in fixture under a suite name of this file's own.
class LinuxHomeTest : public ManagerTest {};

TEST(ProxyHomeDir, LocalAppDataThenStateFolderThenTemporaryFolder) {
  auto keep = [](const char* name) {
    const char* v = std::getenv(name);
    return std::make_pair(std::string(name), v ? std::optional<std::string>(v) : std::nullopt);
  };
  auto saved = {keep("LOCALAPPDATA"), keep("XDG_STATE_HOME"), keep("HOME"),
                keep("TMPDIR"),       keep("TEMP"),           keep("TMP")};
  for (const char* n : {"TEMP", "TMP"}) ::unsetenv(n);

  ::setenv("LOCALAPPDATA", "/la", 1);
  EXPECT_EQ(proxyHomeDir("My Prod"), "/la/My Prod/mihomo");  // the identifier as it is
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(proxyHomeDir("ostrel"), "/state/ostrel/mihomo");
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  ::setenv("TMPDIR", "/scratch", 1);
  EXPECT_EQ(proxyHomeDir("ostrel"),
            "/scratch/mihomo-home-" + std::to_string(::geteuid()) + "/ostrel/mihomo");

  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

// The temporary folder is shared by all users: a fallback base that is not this user's private
// folder is not handed to the core.
TEST_F(LinuxHomeTest, SharedTemporaryHomeIsUsedOnlyWhenPrivate) {
  const char* saved[] = {"HOME", "XDG_STATE_HOME", "TMPDIR", "TEMP", "TMP"};
  std::vector<std::pair<std::string, std::optional<std::string>>> keep;
  for (const char* n : saved) {
    const char* v = std::getenv(n);
    keep.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(n);
  }
  ::unsetenv("LOCALAPPDATA");
  const std::string tmp = home + "-tmp";
  std::filesystem::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string base = tmp + "/mihomo-home-" + std::to_string(::geteuid());

  Make();
  EXPECT_EQ(core.home, base + "/VlTest/mihomo");
  EXPECT_EQ(std::filesystem::status(base).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  core.home.clear();
  std::filesystem::permissions(base, std::filesystem::perms(0777));
  Make();
  EXPECT_EQ(core.home, "");
  EXPECT_NE(capture->Text().find("[vless] mkdir home \"" + base + "/VlTest/mihomo\" failed: " +
                                 base + " is not a private folder of this user"),
            std::string::npos)
      << capture->Text();

  std::filesystem::remove_all(tmp);
  for (const auto& [name, value] : keep) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

}  // namespace
}  // namespace vless

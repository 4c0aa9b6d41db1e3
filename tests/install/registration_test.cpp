// The installed program's registration in a private store: the uninstall entry's values, the
// kept install date, the size, and the removal of the entry and the program key.

#include "core/system/registration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/version/version.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/test_env.h"

namespace fs = std::filesystem;
using testenv::ScopedEnv;
using testenv::TempDir;

namespace {

// Creating the parent folders first lets a test write a file such as "logs/a.log" under a folder
// that does not exist yet; the stream is a temporary, so it is flushed and closed before the
// function returns.
void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

}  // namespace

// Every test gets its own temporary HOME and XDG folders and a registry backed by a JSON file
// inside them, so registration writes nothing outside the temporary folder. Members are built in
// declaration order, so `home` exists before the environment overrides, the store and the paths
// use it.
class RegistrationTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv h{"HOME", home.path()};
  ScopedEnv data{"XDG_DATA_HOME", home / "data"};
  ScopedEnv cfg{"XDG_CONFIG_HOME", home / "config"};
  platform::Registry reg{home / "registry.json"};
  std::string dir = home / "appdata/ostrel";
  std::string exe = dir + "/ostrel";
  // The key comes from the same function the registration code uses, so the tests read exactly the
  // key that was written.
  std::string key = core::system::UninstallKey("ostrel");
};

TEST_F(RegistrationTest, WritesTheEntryAndKeepsTheInstallDate) {
  // 5000 + 3000 bytes make 8000 bytes in the install folder; the expected EstimatedSize of 7
  // matches whole kibibytes rounded down (8000 / 1024 = 7.8).
  writeFile(exe, std::string(5000, 'x'));
  writeFile(dir + "/logs/a.log", std::string(3000, 'y'));
  ASSERT_TRUE(core::system::RegisterUninstall("ostrel", "1.1.0.75", dir, exe, reg));
  EXPECT_EQ(*reg.GetString(key, "DisplayName"), "ostrel");
  EXPECT_EQ(*reg.GetString(key, "DisplayVersion"), "1.1.0.75");
  EXPECT_EQ(*reg.GetString(key, "Publisher"), "ostrel");
  EXPECT_EQ(*reg.GetString(key, "InstallLocation"), dir);
  EXPECT_EQ(*reg.GetString(key, "DisplayIcon"), exe + ",0");
  EXPECT_EQ(*reg.GetString(key, "UninstallString"), "\"" + exe + "\" --uninstall");
  EXPECT_EQ(*reg.GetString(key, "QuietUninstallString"), "\"" + exe + "\" --uninstall --silent");
  EXPECT_EQ(*reg.GetDWord(key, "NoModify"), 1u);
  EXPECT_EQ(*reg.GetDWord(key, "NoRepair"), 1u);
  EXPECT_EQ(*reg.GetDWord(key, "EstimatedSize"), 7u);  // 8000 bytes
  // Only the form is checked (eight characters, all digits), because the value depends on the day
  // the test runs.
  std::string date = *reg.GetString(key, "InstallDate");
  EXPECT_EQ(date.size(), 8u);
  EXPECT_EQ(date.find_first_not_of("0123456789"), std::string::npos);

  // A second registration (the next start, a newer version) keeps the date.
  ASSERT_TRUE(reg.SetString(key, "InstallDate", "20200101"));
  // The date was set to a known value just before, so finding it unchanged afterwards shows that a
  // non-empty date is not overwritten.
  ASSERT_TRUE(core::system::RegisterUninstall("ostrel", "1.2.0", dir, exe, reg));
  EXPECT_EQ(*reg.GetString(key, "InstallDate"), "20200101");
  EXPECT_EQ(*reg.GetString(key, "DisplayVersion"), "1.2.0");
  // An empty one is replaced.
  ASSERT_TRUE(reg.SetString(key, "InstallDate", ""));
  // With the date cleared, registration writes the current one again; comparing it with `date`
  // assumes both registrations happen on the same day.
  ASSERT_TRUE(core::system::RegisterUninstall("ostrel", "", dir, exe, reg));
  EXPECT_EQ(*reg.GetString(key, "InstallDate"), date);
  EXPECT_EQ(*reg.GetString(key, "DisplayVersion"), "1.2.0");  // an empty version is not written

  // An empty install folder is refused before anything is written, and the message names all three
  // required arguments.
  auto missing = core::system::RegisterUninstall("ostrel", "1", "", exe, reg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "productName, installDir, exePath are required");
}

TEST_F(RegistrationTest, SizeOfAMissingFolderIsNotWritten) {
  // The folder does not exist, so no size can be measured; registration still succeeds and simply
  // leaves EstimatedSize out.
  ASSERT_TRUE(core::system::RegisterUninstall("ostrel", "1.1.0.75", home / "nowhere", exe, reg));
  EXPECT_FALSE(reg.GetDWord(key, "EstimatedSize"));
}

TEST_F(RegistrationTest, UnregisterAndProgramKeyToleranceOfMissingOnes) {
  ASSERT_TRUE(core::system::RegisterUninstall("ostrel", "1.1.0.75", dir, exe, reg));
  ASSERT_TRUE(reg.SetString(platform::ProductKey("ostrel"), "HWID", "id"));
  // A value under an unrelated key, used afterwards to check that removal is limited to this
  // product's key.
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\other", "HWID", "keep"));
  for (int round = 0; round < 2; ++round) {  // the second round finds nothing and still succeeds
    EXPECT_TRUE(core::system::UnregisterUninstall("ostrel", reg));
    EXPECT_TRUE(core::system::RemoveHWIDKey("ostrel", reg));
  }
  EXPECT_FALSE(reg.KeyExists(key));
  EXPECT_FALSE(reg.KeyExists(platform::ProductKey("ostrel")));
  EXPECT_EQ(*reg.GetString("HKCU\\SOFTWARE\\other", "HWID"), "keep");
}

// The version lives in one slot of the executable that a publisher can stamp.
TEST(VersionSlot, StampsACopyOfThisExecutable) {
  // The test reads its own executable, which carries the version slot, and stamps a copy held in
  // memory.
  std::ifstream in(*platform::ExecutablePath(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::string stamped = bytes;
  ASSERT_TRUE(version::StampVersion(stamped, "1.2.0"));
  EXPECT_EQ(stamped.size(), bytes.size());
  // The stamp overwrites the slot in place, so the size stays the same, the new version follows
  // "SLOT:", and the build's own version is no longer found there.
  EXPECT_NE(stamped.find("SLOT:1.2.0"), std::string::npos);
  EXPECT_EQ(stamped.find(std::string("SLOT:") + std::string(version::BuildVersion)),
            std::string::npos);
  // A hundred digits do not fit in the slot, so stamping fails; a buffer without any slot is
  // refused as well.
  EXPECT_FALSE(version::StampVersion(stamped, std::string(100, '9')));  // does not fit
  std::string noSlot = "plain bytes";
  EXPECT_FALSE(version::StampVersion(noSlot, "1.2.0"));
}

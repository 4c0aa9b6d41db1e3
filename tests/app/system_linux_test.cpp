// The device identifier with the Linux registry store: a damaged file, and a store that cannot
// be written.
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/app_fixture.h"
#include "core/system/system.h"
#include "platform/registry.h"

namespace {

using apptest::AppTest;

const std::regex kUUIDv4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// A damaged store used to refuse the new identifier, so every call sent another one. Now the
// first call keeps the damaged file aside and stores its identifier: three calls and a restart
// give one identifier, and the damaged bytes are still there.
TEST_F(AppTest, DamagedRegistryStoreGivesOneIdentifierAcrossCallsAndARestart) {
  ServeConfig();
  platform::Registry reg;
  const std::string damaged = "{\"HKCU\\\\SOFTWARE\\\\ostrel\": {\"HWID\": \"old-i";
  std::filesystem::create_directories(std::filesystem::path(reg.FilePath()).parent_path());
  std::ofstream(reg.FilePath()) << damaged;
  std::string first = core::system::GenerateHWID("ostrel");
  EXPECT_TRUE(std::regex_match(first, kUUIDv4)) << first;
  EXPECT_EQ(core::system::GenerateHWID("ostrel"), first);
  EXPECT_EQ(core::system::GenerateHWID("ostrel"), first);
  auto app = NewApp();
  EXPECT_EQ(app->GenerateHWID(), first);
  std::string keptBytes;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(reg.FilePath()).parent_path())) {
    if (!e.path().filename().string().starts_with("registry.json.damaged-")) continue;
    std::ifstream in(e.path());
    keptBytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(keptBytes, damaged);
}

TEST_F(AppTest, EmptyIdentifierIsReplacedAndAnUnwritableStoreGivesFreshOnes) {
  platform::Registry reg;
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel", "HWID", ""));
  std::string id = core::system::GenerateHWID("ostrel");
  EXPECT_TRUE(std::regex_match(id, kUUIDv4));
  EXPECT_EQ(*reg.GetString("HKCU\\SOFTWARE\\ostrel", "HWID"), id);

  // A store that cannot be written (its folder is a file): each call makes a new identifier.
  std::ofstream(dir / "blocked") << "x";
  testenv::ScopedEnv cfg("XDG_CONFIG_HOME", dir / "blocked");
  std::string a = core::system::GenerateHWID("ostrel");
  std::string b = core::system::GenerateHWID("ostrel");
  EXPECT_TRUE(std::regex_match(a, kUUIDv4));
  EXPECT_NE(a, b);
}

}  // namespace

// The Windows registry itself: what the client writes is what the system's own tools read, and
// the other way round; a private store never reaches the real keys.
#include <windows.h>

#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/registry_store.h"

namespace {

struct Output {
  int status = -1;
  std::string text;
};

// Runs a command line through the command interpreter and collects what it prints.
Output run(const std::string& command) {
  Output out;
  FILE* p = _popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.text.append(buf, n);
  out.status = _pclose(p);
  return out;
}

// A key of its own under the user's software key, deleted at the end.
class RealKey {
 public:
  RealKey() {
    std::random_device rd;
    name_ = "Software\\ostrel-test-" + std::to_string(rd() % 1000000000u);
  }
  ~RealKey() { (void)platform::Registry().DeleteTree("HKCU\\" + name_); }
  std::string hkcu() const { return "HKCU\\" + name_; }

 private:
  std::string name_;
};

TEST(RegistryWindows, WritesAreTheSystemRegistrysValues) {
  RealKey key;
  platform::Registry reg;
  EXPECT_EQ(reg.FilePath(), "");
  ASSERT_TRUE(reg.SetString(key.hkcu() + "\\sub", "HWID", "0f1e2d3c-aaaa"));
  ASSERT_TRUE(reg.SetDWord(key.hkcu() + "\\sub", "Count", 42));
  Output q = run("reg query \"" + key.hkcu() + "\\sub\"");
  ASSERT_EQ(q.status, 0) << q.text;
  EXPECT_NE(q.text.find("HWID"), std::string::npos) << q.text;
  EXPECT_NE(q.text.find("REG_SZ"), std::string::npos) << q.text;
  EXPECT_NE(q.text.find("0f1e2d3c-aaaa"), std::string::npos) << q.text;
  EXPECT_NE(q.text.find("REG_DWORD"), std::string::npos) << q.text;
  EXPECT_NE(q.text.find("0x2a"), std::string::npos) << q.text;

  // The long root name is the same root.
  auto longRoot = reg.GetDWord("HKEY_CURRENT_USER\\" + key.hkcu().substr(5) + "\\sub", "count");
  ASSERT_TRUE(longRoot) << longRoot.error().Text();
  EXPECT_EQ(*longRoot, 42u);

  ASSERT_TRUE(reg.DeleteTree(key.hkcu()));
  EXPECT_NE(run("reg query \"" + key.hkcu() + "\"").status, 0);
}

TEST(RegistryWindows, ValuesWrittenByTheSystemsToolAreRead) {
  RealKey key;
  Output add = run("reg add \"" + key.hkcu() + "\" /v Name /t REG_SZ /d \"from reg\" /f");
  ASSERT_EQ(add.status, 0) << add.text;
  add = run("reg add \"" + key.hkcu() + "\" /v Flag /t REG_DWORD /d 7 /f");
  ASSERT_EQ(add.status, 0) << add.text;
  add = run("reg add \"" + key.hkcu() + "\" /v Blob /t REG_BINARY /d 0102 /f");
  ASSERT_EQ(add.status, 0) << add.text;
  platform::Registry reg;
  EXPECT_EQ(*reg.GetString(key.hkcu(), "NAME"), "from reg");
  EXPECT_EQ(*reg.GetDWord(key.hkcu(), "flag"), 7u);
  // A value of a type the client never writes is neither text nor number.
  EXPECT_FALSE(reg.GetString(key.hkcu(), "Blob"));
  EXPECT_FALSE(reg.GetDWord(key.hkcu(), "Blob"));
  auto names = reg.ValueNames(key.hkcu());
  EXPECT_EQ(names.size(), 3u);
}

// A store made from a file path keeps its keys apart from the real ones, HKLM included.
TEST(RegistryWindows, PrivateStoreNeverTouchesTheRealKeys) {
  RealKey key;
  testreg::Store store;
  platform::Registry priv(store.file());
  ASSERT_TRUE(priv.SetString(key.hkcu(), "HWID", "private"));
  ASSERT_TRUE(priv.SetDWord("HKLM\\SOFTWARE\\ostrel-test-machine", "X", 1));
  platform::Registry real;
  EXPECT_FALSE(real.KeyExists(key.hkcu()));
  EXPECT_FALSE(real.KeyExists("HKLM\\SOFTWARE\\ostrel-test-machine"));
  // Another path is another store.
  testreg::Store other;
  EXPECT_FALSE(platform::Registry(other.file()).KeyExists(key.hkcu()));
  EXPECT_EQ(*priv.GetString(key.hkcu(), "HWID"), "private");
}

TEST(RegistryWindows, UnknownRootsAndWholeHivesAreRefused) {
  platform::Registry reg;
  auto bad = reg.SetString("HKXX\\Software\\ostrel", "A", "1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("unknown root"), std::string::npos) << bad.error().Text();
  EXPECT_FALSE(reg.SetString("", "A", "1"));
  for (const char* hive : {"HKCU", "HKLM\\", "hkey_current_user"}) {
    auto st = reg.DeleteTree(hive);
    ASSERT_FALSE(st) << hive;
    EXPECT_NE(st.error().Text().find("a whole hive is never deleted"), std::string::npos);
  }
  EXPECT_TRUE(reg.KeyExists("HKCU\\Software"));
  EXPECT_FALSE(platform::DefaultRegistryPath());
}

}  // namespace

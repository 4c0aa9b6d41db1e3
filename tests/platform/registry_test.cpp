#include "platform/registry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/test_env.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Registry, ValuesSurviveANewInstanceAndMatchWithoutCase) {
  testenv::TempDir dir;
  std::string file = dir / "reg/registry.json";
  {
    platform::Registry reg(file);
    ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel", "HWID", "abc"));
    ASSERT_TRUE(reg.SetDWord("HKLM\\SOFTWARE\\ostrel", "DangerousScriptExecution", 1));
  }
  platform::Registry reg(file);
  auto v = reg.GetString("hkcu\\software\\OSTREL\\", "hwid");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "abc");
  auto d = reg.GetDWord("HKLM\\SOFTWARE\\ostrel", "DangerousScriptExecution");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 1u);
  // Overwriting keeps the stored spelling and a single value.
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel", "hwid", "def"));
  EXPECT_EQ(reg.ValueNames("HKCU\\SOFTWARE\\ostrel"), std::vector<std::string>{"HWID"});
  EXPECT_EQ(*reg.GetString("HKCU\\SOFTWARE\\ostrel", "HWID"), "def");

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Registry, MissingKeysValuesAndWrongTypesFail) {
  testenv::TempDir dir;
  platform::Registry reg(dir / "registry.json");
  auto missingKey = reg.GetString("HKCU\\SOFTWARE\\none", "HWID");
  ASSERT_FALSE(missingKey);
  EXPECT_EQ(missingKey.error().Errno(), ENOENT);
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\p", "Name", "text"));
  auto missingValue = reg.GetString("HKCU\\SOFTWARE\\p", "Other");
  ASSERT_FALSE(missingValue);
  EXPECT_EQ(missingValue.error().Errno(), ENOENT);
  EXPECT_FALSE(reg.GetDWord("HKCU\\SOFTWARE\\p", "Name"));
  EXPECT_FALSE(reg.DeleteValue("HKCU\\SOFTWARE\\p", "Other"));
  EXPECT_FALSE(reg.DeleteTree("HKCU\\SOFTWARE\\none"));
}

TEST(Registry, DeleteTreeRemovesSubKeysButNotSiblingsWithTheSamePrefix) {
  testenv::TempDir dir;
  platform::Registry reg(dir / "registry.json");
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel", "HWID", "1"));
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel\\sub", "X", "2"));
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel2", "HWID", "3"));
  ASSERT_TRUE(reg.DeleteTree("HKCU\\Software\\Ostrel"));
  EXPECT_FALSE(reg.KeyExists("HKCU\\SOFTWARE\\ostrel"));
  EXPECT_FALSE(reg.KeyExists("HKCU\\SOFTWARE\\ostrel\\sub"));
  EXPECT_EQ(*reg.GetString("HKCU\\SOFTWARE\\ostrel2", "HWID"), "3");
  EXPECT_TRUE(reg.KeyExists("HKCU\\SOFTWARE"));
}

TEST(Registry, DamagedStoreIsReportedAndLeftUntouched) {
  testenv::TempDir dir;
  std::string file = dir / "registry.json";
  {
    std::ofstream out(file);
    out << "{\"HKCU\\\\SOFTWARE\\\\x\": {\"A\": \"1\"";  // truncated
  }
  std::string before = readFile(file);
  platform::Registry reg(file);
  auto get = reg.GetString("HKCU\\SOFTWARE\\x", "A");
  ASSERT_FALSE(get);
  EXPECT_NE(get.error().Text().find("damaged"), std::string::npos);
  EXPECT_FALSE(reg.SetString("HKCU\\SOFTWARE\\x", "B", "2"));
  EXPECT_EQ(readFile(file), before);
}

TEST(Registry, ConcurrentWritersFromThreadsAndProcessesLoseNothing) {
  testenv::TempDir dir;
  std::string file = dir / "registry.json";
  constexpr int kThreads = 4, kProcs = 2, kEach = 25;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      platform::Registry reg(file);
      for (int i = 0; i < kEach; ++i)
        if (!reg.SetString("HKCU\\SOFTWARE\\p",
                           "proc" + std::to_string(p) + "_" + std::to_string(i), "v"))
          ::_exit(1);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      platform::Registry reg(file);
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(reg.SetString("HKCU\\SOFTWARE\\p",
                                  "thr" + std::to_string(t) + "_" + std::to_string(i), "v"));
    });
  }
  for (auto& th : threads) th.join();
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  platform::Registry reg(file);
  EXPECT_EQ(reg.ValueNames("HKCU\\SOFTWARE\\p").size(),
            static_cast<size_t>((kThreads + kProcs) * kEach));
}

TEST(Registry, DefaultStoreLivesUnderTheUserConfigFolder) {
  testenv::TempDir dir;
  testenv::ScopedEnv cfg("XDG_CONFIG_HOME", dir.path());
  platform::Registry reg;
  EXPECT_EQ(reg.FilePath(), dir / "ostrel-registry/registry.json");
  ASSERT_TRUE(reg.SetString(platform::ProductKey("ostrel"), "HWID", "x"));
  EXPECT_EQ(*platform::Registry().GetString("HKCU\\SOFTWARE\\ostrel", "HWID"), "x");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "ostrel-registry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace

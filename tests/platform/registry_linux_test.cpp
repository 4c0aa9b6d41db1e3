// The Linux file store: its file, its damaged-file handling and its lock across processes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/log_capture.h"
#include "platform/registry.h"
#include "platform/test_env.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RegistryFile, StoreIsTheOwnersAlone) {
  testenv::TempDir dir;
  std::string file = dir / "reg/registry.json";
  platform::Registry reg(file);
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel", "HWID", "abc"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Reading a damaged store reports it; the first write keeps the damaged file aside under a name
// that says so, says where in the log, and starts a fresh store, so that later values stick.
TEST(RegistryFile, DamagedStoreIsKeptAsideByTheNextWrite) {
  const std::string damaged[] = {
      "{\"HKCU\\\\SOFTWARE\\\\x\": {\"A\": \"1\"",  // truncated
      "[1,2,3]",                                    // not an object
      "{\"HKCU\\\\SOFTWARE\\\\x\": 5}",             // a key that is no key
      std::string("\0\xff\xfe garbage", 11),
  };
  for (const auto& bytes : damaged) {
    testenv::TempDir dir;
    std::string file = dir / "registry.json";
    std::ofstream(file, std::ios::binary) << bytes;
    platform::Registry reg(file);
    auto get = reg.GetString("HKCU\\SOFTWARE\\x", "A");
    ASSERT_FALSE(get);
    EXPECT_NE(get.error().Text().find("damaged"), std::string::npos);
    EXPECT_EQ(readFile(file), bytes);  // reading changes nothing

    testlog::Capture log;
    ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\x", "B", "2"));
    EXPECT_EQ(*reg.GetString("HKCU\\SOFTWARE\\x", "B"), "2");
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("registry.json.damaged-"))
        kept.push_back(e.path().string());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept[0]), bytes);
    EXPECT_TRUE(log.Has("[registry] registry store " + file + " is damaged")) << log.Text();
    EXPECT_TRUE(log.Has("kept it as " + kept[0])) << log.Text();

    // A second damage in the same second keeps both copies.
    std::ofstream(file, std::ios::binary) << "{oops";
    ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\x", "C", "3"));
    size_t copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      copies += e.path().filename().string().starts_with("registry.json.damaged-");
    EXPECT_EQ(copies, 2u);
    EXPECT_EQ(readFile(kept[0]), bytes);
  }
}

// A store that cannot be read at all (here a folder in its place; a foreign owner is tested with
// the device identifier) used to refuse every write for good. Reading still changes nothing; the
// first write moves it aside whole, says so, and starts a fresh store.
TEST(RegistryFile, UnreadableStoreIsMovedAsideByTheNextWrite) {
  testenv::TempDir dir;
  std::string file = dir / "registry.json";
  std::filesystem::create_directory(file);  // reading a folder fails
  std::ofstream(file + "/inside") << "kept";
  platform::Registry reg(file);
  auto get = reg.GetString("HKCU\\SOFTWARE\\x", "B");
  ASSERT_FALSE(get);
  EXPECT_NE(get.error().Text().find("cannot be read"), std::string::npos) << get.error().Text();
  EXPECT_TRUE(std::filesystem::is_directory(file));

  testlog::Capture log;
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\x", "B", "2"));
  EXPECT_EQ(*reg.GetString("HKCU\\SOFTWARE\\x", "B"), "2");
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("registry.json.unreadable-"))
      kept.push_back(e.path().string());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readFile(kept[0] + "/inside"), "kept");
  EXPECT_TRUE(log.Has("[registry] registry store " + file + " cannot be read")) << log.Text();
  EXPECT_TRUE(log.Has("kept it as " + kept[0])) << log.Text();
}

TEST(RegistryFile, ConcurrentWritersFromThreadsAndProcessesLoseNothing) {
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

TEST(RegistryFile, DefaultStoreLivesUnderTheUserConfigFolder) {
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

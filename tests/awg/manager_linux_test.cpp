// The AmneziaWG manager on Linux: adapter housekeeping on the links of the system and runs on
// a TUN device (those need root or CAP_NET_ADMIN and say so).
#include "awg/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "device/memtun.h"
#include "platform/test_env.h"
#include "ringlogger/ringlogger.h"
#include "tunnelservice/tunnelmanager.h"
#include "wintun/wintun.h"

namespace awg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tunnel::Status;

TEST(Wintun, PatternAndHousekeepingWithoutMatches) {
  EXPECT_TRUE(wintun::matchesPattern("ostrel-tunnel", "ostrel-tunnel"));
  EXPECT_TRUE(wintun::matchesPattern("OSTREL-tunnel2", "ostrel-tunnel"));
  EXPECT_FALSE(wintun::matchesPattern("ostrel-tun", "ostrel-tunnel"));
  EXPECT_FALSE(wintun::matchesPattern("eth0", "ostrel-tunnel"));
  auto p = wintun::EnsureExtracted();
  ASSERT_TRUE(p);
  auto bg = common::Context::Background();
  EXPECT_TRUE(wintun::WaitForInterfaceGone(bg, "", 1s));
  EXPECT_TRUE(wintun::WaitForInterfaceGone(bg, "no-such-link0", 1s));
  EXPECT_FALSE(wintun::WaitForInterfaceGone(bg, "lo", 150ms));
  auto cancelled = common::Context::WithCancel(bg);
  cancelled.Cancel();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wintun::WaitForInterfaceGone(cancelled, "lo", 10s));
  wintun::WaitForAdapterRemoval(cancelled, "lo", 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// Without root or CAP_NET_ADMIN nothing starts. The check runs in a child that gives up root.
TEST(Manager, RefusesWithoutPrivileges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give it up in a child";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
          std::_Exit(3);
        if (tunnelservice::IsElevated()) std::_Exit(4);
        auto tm = tunnelservice::TunnelManager::NewTunnelManager("x", "wg0");
        auto ts = tm->Start();
        if (ts || ts.error().Text() != "administrator privileges required") std::_Exit(5);
        linuxManager m("zz-unpriv");
        auto bg = common::Context::Background();
        auto st = m.Connect(bg, "[Interface]\n");
        if (st || st.error().Text() != "administrator privileges required to start tunnel")
          std::_Exit(6);
        if (*m.GetStatus(bg) != Status::Disconnected) std::_Exit(7);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs the manager against the tunnel service with an in-memory TUN device and no network
// configuration, so that nothing of the machine changes.
class ManagerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tunnelservice::IsElevated()) GTEST_SKIP() << "needs root or CAP_NET_ADMIN";
    char tmpl[] = "/tmp/awgmgr-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ringlogger::internal::setRootDirectoryForTest(dir_);
    tunnelservice::internal::runHooks h;
    h.configureNetwork = false;
    h.createTUN = [this](const std::string& n,
                         int) -> common::Result<std::unique_ptr<device::Tun>> {
      auto t = std::make_unique<device::testing::MemTun>(n, 1420);
      std::lock_guard lk(mu_);
      tuns_.push_back(t.get());
      return std::unique_ptr<device::Tun>(std::move(t));
    };
    tunnelservice::internal::setRunHooks(h);
    // A product name no real link has, so the housekeeping finds nothing to delete.
    product_ = "zzt" + std::to_string(::getpid() % 100000);
  }
  void TearDown() override {
    tunnelservice::internal::setRunHooks({});
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string config() {
    return "[Interface]\nPrivateKey = MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n"
           "Address = 10.77.0.2/32\n\n[Peer]\n"
           "PublicKey = ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=\n"
           "AllowedIPs = 10.77.0.0/24\nEndpoint = 127.0.0.1:9\n";
  }
  device::testing::MemTun* lastTun() {
    std::lock_guard lk(mu_);
    return tuns_.empty() ? nullptr : tuns_.back();
  }
  // How many TUN devices the runs created (an address says less: a freed device's memory is
  // often where the next one is made).
  size_t tunCount() {
    std::lock_guard lk(mu_);
    return tuns_.size();
  }
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }
  std::string dir_, product_;
  std::mutex mu_;
  std::vector<device::testing::MemTun*> tuns_;
};

TEST_F(ManagerRun, ConnectWritesThePrivateFileAndDisconnectRemovesIt) {
  linuxManager m(product_);
  m.setConfigDirForTest(dir_ + "/conf");
  auto bg = common::Context::Background();
  const std::string text = config();
  ASSERT_TRUE(m.Connect(bg, text));
  EXPECT_EQ(*m.GetStatus(bg), Status::Connected);
  EXPECT_TRUE(*m.IsConnected(bg));
  const std::string path = m.ConfigPath();
  EXPECT_EQ(path, dir_ + "/conf/" + product_ + "-tunnel.conf");
  std::ifstream f(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), text);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const uint64_t g = m.Generation();

  ASSERT_TRUE(m.Disconnect(bg));
  EXPECT_EQ(*m.GetStatus(bg), Status::Disconnected);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(m.ConfigPath(), "");
  EXPECT_GT(m.Generation(), g);
  EXPECT_EQ(m.TunnelInterfaceIndex(), 0u);
}

TEST_F(ManagerRun, RunnerDyingIsErrorThenDisconnected) {
  linuxManager m(product_);
  m.setConfigDirForTest(dir_ + "/conf");
  m.setExitWatcherDelayForTest(600ms);
  auto bg = common::Context::Background();
  ASSERT_TRUE(m.Connect(bg, config()));
  const std::string path = m.ConfigPath();
  ASSERT_TRUE(eventually([&] { return lastTun() != nullptr; }));
  // Give the run time to reach its wait, then pull the device away under it.
  std::this_thread::sleep_for(300ms);
  lastTun()->Close();
  ASSERT_TRUE(eventually([&] { return *m.GetStatus(bg) == Status::Error; }));
  EXPECT_FALSE(*m.IsConnected(bg));
  ASSERT_TRUE(eventually([&] { return *m.GetStatus(bg) == Status::Disconnected; }));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(m.ConfigPath(), "");
}

TEST_F(ManagerRun, SecondConnectReplacesTheFirstRunner) {
  linuxManager m(product_);
  m.setConfigDirForTest(dir_ + "/conf");
  auto bg = common::Context::Background();
  ASSERT_TRUE(m.Connect(bg, config()));
  ASSERT_TRUE(eventually([&] { return lastTun() != nullptr; }));
  const size_t first = tunCount();
  const uint64_t g1 = m.Generation();
  ASSERT_TRUE(m.Connect(bg, config()));
  EXPECT_GE(m.Generation(), g1 + 2);  // one teardown, one start
  ASSERT_TRUE(eventually([&] { return tunCount() > first; }));
  EXPECT_EQ(*m.GetStatus(bg), Status::Connected);
  // The old runner's exit watcher must not touch the new tunnel.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(*m.GetStatus(bg), Status::Connected);
  EXPECT_TRUE(fs::exists(m.ConfigPath()));
  ASSERT_TRUE(m.Disconnect(bg));
}

TEST_F(ManagerRun, BadTextsFailWithoutCrashing) {
  linuxManager m(product_);
  m.setConfigDirForTest(dir_ + "/conf");
  auto bg = common::Context::Background();
  const std::string texts[] = {
      "garbage",
      std::string("\0\0\0\xff\xfe[Interface]", 16),
      "[Interface]\nPrivateKey = short\n",
      std::string(1 << 20, 'A'),
      "[Peer]\nPublicKey = ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=\n",
  };
  for (const auto& t : texts) {
    auto st = m.Connect(bg, t);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().rfind("failed to start tunnel: ", 0), 0u) << st.error().Text();
    EXPECT_EQ(*m.GetStatus(bg), Status::Error);
  }
  EXPECT_EQ(lastTun(), nullptr);
  ASSERT_TRUE(m.Disconnect(bg));
  EXPECT_EQ(*m.GetStatus(bg), Status::Disconnected);
  EXPECT_TRUE(fs::is_empty(dir_ + "/conf"));
}

TEST_F(ManagerRun, ConfigDirectoryThatIsNotPrivateIsRefused) {
  linuxManager m(product_);
  fs::create_directories(dir_ + "/real");
  fs::create_symlink(dir_ + "/real", dir_ + "/link");
  m.setConfigDirForTest(dir_ + "/link");
  auto bg = common::Context::Background();
  auto st = m.Connect(bg, config());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("failed to create config directory: ", 0), 0u);
  EXPECT_EQ(*m.GetStatus(bg), Status::Error);
  EXPECT_TRUE(fs::is_empty(dir_ + "/real"));
}

// The default folder of the configuration file is the user's own: a folder that another user
// made first under the name we would take (in the runtime folder or in the temporary folder)
// does not block the connect, and the file never goes into it.
TEST_F(ManagerRun, FolderTakenByAnotherUserDoesNotBlockConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
  const std::string runtime = dir_ + "/run", tmp = dir_ + "/tmp";
  fs::create_directories(runtime);
  fs::create_directories(tmp);
  ::chmod(runtime.c_str(), 0700);
  ::chmod(tmp.c_str(), 01777);
  struct Case {
    const char* name;
    bool withRuntime;
    std::string taken;   // the other user's folder
    std::string parent;  // where the file must go instead
  } cases[] = {
      {"runtime folder", true, runtime + "/quorvex", runtime},
      {"temporary folder", false, tmp + "/quorvex-" + std::to_string(::geteuid()), tmp},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testenv::ScopedEnv rt("XDG_RUNTIME_DIR",
                          tc.withRuntime ? std::optional(runtime) : std::nullopt);
    testenv::ScopedEnv td("TMPDIR", tmp);
    fs::create_directories(tc.taken);
    ASSERT_EQ(::chown(tc.taken.c_str(), 65534, 65534), 0);
    ::chmod(tc.taken.c_str(), 0777);

    linuxManager m(product_);
    auto bg = common::Context::Background();
    auto st = m.Connect(bg, config());
    ASSERT_TRUE(st) << st.error().Text();
    const std::string path = m.ConfigPath();
    const fs::path folder = fs::path(path).parent_path();
    EXPECT_EQ(folder.parent_path().string(), tc.parent) << path;
    EXPECT_TRUE(
        folder.filename().string().starts_with(fs::path(tc.taken).filename().string() + "-"))
        << path;
    struct stat sb {};
    ASSERT_EQ(::lstat(folder.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, ::geteuid());
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(tc.taken));
    ASSERT_TRUE(m.Disconnect(bg));
  }
}

}  // namespace
}  // namespace awg

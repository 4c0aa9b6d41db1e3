/*
 * Tests the tunnel manager: the texts of service error codes, the quoting and duration formats
 * seen in its log, and whole runs. Runs use the RunTest fixture, whose run hooks swap the adapter
 * for an in-memory device, turn network configuration off and make sleeps instant. Outcomes are
 * read from the SystemError returned by Wait or WaitStarted and from ring log lines, which the
 * fixture points at a fresh temporary folder. Tests that start a run are skipped unless the
 * process is elevated.
 */
#include "tunnelservice/tunnelmanager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "device/memtun.h"
#include "platform/registry.h"
#include "ringlogger/ringlogger.h"

namespace tunnelservice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ServiceErrors, TextsOfTheCodes) {
  struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0, "No error"},
      {2, "Unable to load configuration from path"},
      {3, "Unable to create Wintun interface"},
      {5, "Unable to resolve one or more DNS hostname endpoints"},
      {7, "Unable to set device configuration"},
      {8, "Unable to bind sockets to default route"},
      {9, "Unable to set interface addresses, routes, dns, and/or interface settings"},
      {14, "An error occurred while running a configuration script command"},
      {15, "An internal Windows error has occurred"},
      {16, "An unknown error has occurred"},
      {777, "An unknown error has occurred"},
  };
  // Codes beyond the known ones, such as 777, get the same unknown-error text as 16.
  for (const auto& c : cases) EXPECT_EQ(ServiceErrorText(c.code), c.text) << c.code;
}

TEST(BackQuote, BackQuotesWhenItCanElseEscapes) {
  // Text goes between backticks unless it holds a backtick, a newline or a byte that is not valid
  // UTF-8; then it is double-quoted with escapes. Tabs and valid multi-byte text stay backquoted.
  EXPECT_EQ(backQuote("ip route add 1.2.3.4 dev x"), "`ip route add 1.2.3.4 dev x`");
  EXPECT_EQ(backQuote("tab\there"), "`tab\there`");
  EXPECT_EQ(backQuote("has `tick`"), "\"has `tick`\"");
  EXPECT_EQ(backQuote("line\nbreak"), "\"line\\nbreak\"");
  EXPECT_EQ(backQuote("bad \xff byte"), "\"bad \\xff byte\"");
  EXPECT_EQ(backQuote("привет"), "`привет`");
}

TEST(GoDuration, PrintsAsGoDoes) {
  using std::chrono::nanoseconds;
  // Durations print with the largest units needed. Below a microsecond they use ns, and below a
  // second µs or ms, with trailing fraction zeros dropped. From a minute up they use h, m and s,
  // keeping lower units even at zero, as in 4m0s.
  struct {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {83s, "1m23s"},
      {83456ms, "1m23.456s"},
      {240s, "4m0s"},
      {1h, "1h0m0s"},
      {26h + 3min + 4s + 5ns, "26h3m4.000000005s"},
      {-83s, "-1m23s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // INT64_MIN is the one value whose magnitude does not fit in int64, and it must still print
  // whole with its sign.
  for (const auto& c : cases) EXPECT_EQ(internal::goDuration(c.d), c.text) << c.d.count();
}

// The ring log of the test process lives in a folder of the test; every run's lines land there.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, so tmpl holds the created folder's path once it succeeds.
    char tmpl[] = "/tmp/tunnelsvc-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Resetting the global logger after moving its root makes each test read only its own lines.
    ringlogger::internal::setRootDirectoryForTest(dir_);
    ringlogger::internal::resetGlobalForTest();
    // The registry file lives in the test folder. The hook tests enable scripts by writing a DWORD
    // into it.
    registry_ = std::make_shared<platform::Registry>(dir_ + "/registry.json");
    internal::setScriptRegistry(registry_);
    // The pid modulo 100000 keeps the name to at most nine characters while separating concurrent
    // test processes.
    name_ = "tsvc" + std::to_string(::getpid() % 100000);
    internal::runHooks h;
    h.configureNetwork = false;
    // Counts each creation and builds an in-memory device, 1420 MTU when none is given. Ownership
    // moves to the run; tun_ keeps a raw pointer for tests that close or inspect the device.
    h.createTUN = [this](const std::string& n,
                         int mtu) -> common::Result<std::unique_ptr<device::Tun>> {
      createCalls_++;
      auto t = std::make_unique<device::testing::MemTun>(n, mtu ? mtu : 1420);
      tun_ = t.get();
      return std::unique_ptr<device::Tun>(std::move(t));
    };
    // Sleeps become no-ops, so repeated creation attempts finish at once.
    h.sleep = [](std::chrono::milliseconds) {};
    internal::setRunHooks(h);
  }
  void TearDown() override {
    // Hooks and the script registry go back to defaults before the folder, registry file included,
    // is removed.
    internal::setRunHooks({});
    internal::setScriptRegistry(nullptr);
    fs::remove_all(dir_);
  }

  bool elevated() { return IsElevated(); }

  // interfaceExtra goes before the blank line, so extra keys and hook lines land in the
  // [Interface] section.
  std::string config(const std::string& interfaceExtra = "") {
    return "[Interface]\n"
           "PrivateKey = MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=\n"
           "Address = 10.77.0.2/32\n" +
           interfaceExtra +
           "\n[Peer]\n"
           "PublicKey = ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=\n"
           "AllowedIPs = 10.77.0.0/24\n"
           "Endpoint = 127.0.0.1:9\n";
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // A null Global gives an empty list.
    if (auto* g = ringlogger::Global())
      for (auto& l : g->Lines()) out.push_back(l.text);
    return out;
  }
  bool logged(const std::string& needle) {
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Polls the log every 20 ms until the text appears or the limit, 5 s by default, passes.
  bool waitLogged(const std::string& needle, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (logged(needle)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Gives nullopt both on success and when the error is not a SystemError. An ASSERT_TRUE on the
  // result therefore also checks the error's type.
  static std::optional<SystemError> sysErr(const common::Status& st) {
    if (st) return std::nullopt;
    const SystemError* se = st.error().As<SystemError>();
    return se ? std::optional<SystemError>(*se) : std::nullopt;
  }

  std::string dir_, name_;
  std::shared_ptr<platform::Registry> registry_;
  std::atomic<int> createCalls_{0};
  device::testing::MemTun* tun_ = nullptr;
};

TEST_F(RunTest, StopOnIdleManagerSucceedsAtOnce) {
  // Without a Start, Stop and Wait return success at once.
  auto tm = TunnelManager::NewTunnelManager(config(), name_);
  EXPECT_FALSE(tm->IsRunning());
  EXPECT_TRUE(tm->Stop());
  EXPECT_TRUE(tm->Wait());
}

TEST_F(RunTest, BadConfigurationEndsWithCodeTwoAndSkipsDownHooks) {
  if (!elevated()) GTEST_SKIP() << "needs root or CAP_NET_ADMIN";
  // The invalid key fails configuration loading. So no adapter is created, and the PostDown line
  // is not even reported as skipped.
  auto tm =
      TunnelManager::NewTunnelManager("[Interface]\nPrivateKey = nope\nPostDown = x\n", name_);
  ASSERT_TRUE(tm->Start());
  auto st = tm->Wait();
  std::optional<SystemError> se = sysErr(st);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->code, ErrorLoadConfiguration);
  EXPECT_TRUE(se->serviceSpecific);
  EXPECT_FALSE(tm->IsRunning());
  EXPECT_TRUE(logged("Unable to load configuration from path: "));
  EXPECT_TRUE(logged("Shutting down"));
  EXPECT_FALSE(logged("Skipping execution of script"));
  EXPECT_EQ(createCalls_, 0);
}

TEST_F(RunTest, NamesOfAnyShapeEndInAServiceErrorNotACrash) {
  if (!elevated()) GTEST_SKIP() << "needs root or CAP_NET_ADMIN";
  // The real TUN layer, with names the system refuses: nothing is created on the machine.
  internal::runHooks h = internal::currentRunHooks();
  h.createTUN = nullptr;
  // An uptime of 1000 s is past the boot window, so a refused creation is tried only once, as the
  // retry test shows.
  h.uptimeSeconds = [] { return 1000.0; };
  internal::setRunHooks(h);
  struct {
    std::string name;
    uint32_t code;
  } cases[] = {
      {"", ErrorLoadConfiguration},
      {"a/b", ErrorLoadConfiguration},
      {"../../etc/passwd", ErrorLoadConfiguration},
      {"x:y", ErrorLoadConfiguration},
      {"CON", ErrorLoadConfiguration},
      {"bad$name", ErrorLoadConfiguration},
      {std::string("nul\0byte", 8), ErrorLoadConfiguration},
      {"waytoolongname-0123456789", ErrorCreateWintun},
  };
  // Names that are empty or contain a slash, colon, symbol or embedded NUL, and the reserved name,
  // fail as configuration errors. The long name passes that check and is refused at adapter
  // creation.
  for (const auto& c : cases) {
    auto tm = TunnelManager::NewTunnelManager(config(), c.name);
    ASSERT_TRUE(tm->Start());
    std::optional<SystemError> se = sysErr(tm->Wait());
    ASSERT_TRUE(se) << c.name;
    EXPECT_EQ(se->code, c.code) << common::Quote(c.name);
  }
}

// Start returns at once; WaitStarted tells a run that got as far as "running" from one that
// ended before it (whose error Wait still gives afterwards).
TEST_F(RunTest, WaitStartedTellsARunningTunnelFromOneThatEndedFirst) {
  if (!elevated()) GTEST_SKIP() << "needs root or CAP_NET_ADMIN";
  struct {
    const char* name;
    std::string text;
    uint32_t code;  // 0: reaches running
  } cases[] = {
      {"good", config(), 0},
      {"bad key", "[Interface]\nPrivateKey = nope\n", ErrorLoadConfiguration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tm = TunnelManager::NewTunnelManager(c.text, name_);
    ASSERT_TRUE(tm->Start());
    auto st = tm->WaitStarted();
    if (c.code == 0) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(tm->IsRunning());
      EXPECT_TRUE(waitLogged("Startup complete"));
      EXPECT_TRUE(tm->Stop());
      continue;
    }
    std::optional<SystemError> se = sysErr(st);
    ASSERT_TRUE(se);
    EXPECT_EQ(se->code, c.code);
    se = sysErr(tm->Wait());
    ASSERT_TRUE(se);
    EXPECT_EQ(se->code, c.code);
  }
}

TEST_F(RunTest, AdapterFailureIsRetriedOnlyRightAfterBoot) {
  if (!elevated()) GTEST_SKIP() << "needs root or CAP_NET_ADMIN";
  // 1000 s is past the 240 s window and 83 s is inside it. Inside, creation is tried five times,
  // the no-op sleep between tries, and the log shows the uptime as T+1m23s.
  for (double uptime : {1000.0, 83.0}) {
    ringlogger::internal::resetGlobalForTest();
    createCalls_ = 0;
    internal::runHooks h = internal::currentRunHooks();
    h.uptimeSeconds = [uptime] { return uptime; };
    h.createTUN = [this](const std::string&, int) -> common::Result<std::unique_ptr<device::Tun>> {
      createCalls_++;
      return common::Fail("create tun: device busy");
    };
    internal::setRunHooks(h);
    auto tm = TunnelManager::NewTunnelManager(config(), name_);
    ASSERT_TRUE(tm->Start());
    std::optional<SystemError> se = sysErr(tm->Wait());
    ASSERT_TRUE(se);
    EXPECT_EQ(se->code, ErrorCreateWintun);
    EXPECT_EQ(createCalls_, uptime > 240 ? 1 : 5) << uptime;
    EXPECT_EQ(logged("Retrying Wintun creation after failure because system just booted"),
              uptime <= 240);
    if (uptime <= 240) {
      EXPECT_TRUE(logged("because system just booted (T+1m23s): create tun: device busy"));
    }
    EXPECT_TRUE(logged("Unable to create Wintun interface: create tun: device busy"));
  }
}

TEST_F(RunTest, RunsUntilStoppedAndRefusesASecondStart) {
  if (!elevated()) GTEST_SKIP() << "needs root or CAP_NET_ADMIN";
  // Script execution is not enabled in the fixture's registry, so the PostUp line is only logged
  // as skipped.
  auto tm = TunnelManager::NewTunnelManager(config("PostUp = echo should-not-run\n"), name_);
  ASSERT_TRUE(tm->Start());
  ASSERT_TRUE(waitLogged("Startup complete"));
  EXPECT_TRUE(tm->IsRunning());
  auto again = tm->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "tunnel is already running");
  EXPECT_TRUE(
      logged("Skipping execution of script, because dangerous script execution is "
             "safely disabled: `echo should-not-run`"));
  EXPECT_FALSE(logged("cmd> should-not-run"));
  EXPECT_TRUE(logged("[" + name_ + "] Starting WireGuard/0.3.15 ("));
  EXPECT_TRUE(logged("WARNING: WFP firewall disabled"));
  EXPECT_TRUE(logged("Keeping privileges (in-process tunnel)"));

  EXPECT_TRUE(tm->Stop());
  EXPECT_FALSE(tm->IsRunning());
  EXPECT_TRUE(tm->Wait());
  EXPECT_TRUE(logged("Shutting down"));

  // A manager can run again after its run has ended.
  ASSERT_TRUE(tm->Start());
  ASSERT_TRUE(waitLogged("Startup complete"));
  EXPECT_TRUE(tm->Stop());
}

TEST_F(RunTest, HooksRunInOrderWithTheTunnelNameWhenAllowed) {
  if (!elevated()) GTEST_SKIP() << "needs root or CAP_NET_ADMIN";
  // A DWORD of 1 under this key enables hook scripts for runs that follow.
  ASSERT_TRUE(registry_->SetDWord("HKLM\\Software\\AmneziaWG", "DangerousScriptExecution", 1));
  const std::string out = dir_ + "/hooks.txt";
  // Each hook appends its step and the tunnel-name variable to the file. It then echoes a line,
  // which the run logs with a cmd> prefix.
  auto hook = [&](const std::string& key, const std::string& what) {
    return key + " = echo " + what + " $AMNEZIAWG_TUNNEL_NAME >> " + out + "; echo said " + what +
           "\n";
  };
  auto tm = TunnelManager::NewTunnelManager(
      config(hook("PreUp", "pre-up") + hook("PostUp", "post-up") + hook("PreDown", "pre-down") +
             hook("PostDown", "post-down")),
      name_);
  ASSERT_TRUE(tm->Start());
  ASSERT_TRUE(waitLogged("Startup complete"));
  EXPECT_TRUE(tm->Stop());
  std::ifstream f(out);
  std::string content((std::istreambuf_iterator<char>(f)), {});
  // The file must list all four hooks in up-then-down order, each seeing the tunnel's name.
  EXPECT_EQ(content, "pre-up " + name_ + "\npost-up " + name_ + "\npre-down " + name_ +
                         "\npost-down " + name_ + "\n");
  EXPECT_TRUE(logged("Executing: `echo pre-up"));
  EXPECT_TRUE(logged("cmd> said post-up"));
}

TEST_F(RunTest, FailingHookEndsTheRunWithTheCommandFailure) {
  if (!elevated()) GTEST_SKIP() << "needs root or CAP_NET_ADMIN";
  ASSERT_TRUE(registry_->SetDWord("HKLM\\Software\\AmneziaWG", "DangerousScriptExecution", 1));
  const std::string marker = dir_ + "/postdown-ran";
  auto tm = TunnelManager::NewTunnelManager(
      config("PreUp = echo failing; exit 1\nPostDown = touch " + marker + "\n"), name_);
  ASSERT_TRUE(tm->Start());
  auto st = tm->Wait();
  std::optional<SystemError> se = sysErr(st);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->code, kErrorGenericCommandFailed);
  EXPECT_FALSE(se->serviceSpecific);
  EXPECT_TRUE(logged("cmd> failing"));
  EXPECT_TRUE(logged("Command error exit status: 1"));
  EXPECT_TRUE(logged(
      "An error occurred while running a configuration script command: generic command failure"));
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_NE(tun_, nullptr);  // the adapter existed and was closed again
}

TEST_F(RunTest, DeviceClosingByItselfEndsTheRun) {
  if (!elevated()) GTEST_SKIP() << "needs root or CAP_NET_ADMIN";
  auto tm = TunnelManager::NewTunnelManager(config(), name_);
  ASSERT_TRUE(tm->Start());
  ASSERT_TRUE(waitLogged("Startup complete"));
  // Closing the in-memory device from outside ends the run, and Wait then reports success.
  tun_->Close();  // the adapter vanishes under the device
  EXPECT_TRUE(tm->Wait());
  EXPECT_FALSE(tm->IsRunning());
}

// Reads the answer to one UAPI request from a connected socket (up to the empty line).
std::string uapiRequest(int fd, const std::string& request) {
  // A short write gives an empty answer. Reading stops at the blank line ending a reply, or
  // earlier on end of file or a read error, returning what arrived so far.
  if (::write(fd, request.data(), request.size()) != ssize_t(request.size())) return "";
  std::string got;
  char buf[4096];
  while (got.find("\n\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying at most sizeof sun_path - 1 bytes leaves the zeroed last byte as the terminator;
  // longer paths are cut short.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // On a failed connect the socket is closed and -1 returned, which the test's ASSERT_GE rejects.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(RunTest, UAPIListenerOpensBeforeTheSettingsAndServesOnceConfigured) {
  if (!elevated()) GTEST_SKIP() << "needs root or CAP_NET_ADMIN";
  const std::string uapiDir = dir_ + "/uapi", sock = uapiDir + "/" + name_ + ".sock";
  internal::runHooks h = internal::currentRunHooks();
  h.uapiDir = uapiDir;
  internal::setRunHooks(h);
  auto tm = TunnelManager::NewTunnelManager(config(), name_);
  ASSERT_TRUE(tm->Start());
  ASSERT_TRUE(waitLogged("Startup complete"));
  // The lines in the order the run logs them.
  std::vector<std::string> order;
  // Keeps only these four steps, in the order the run logged them.
  for (const std::string& l : lines())
    for (const char* step : {"Setting interface configuration", "Bringing peers up",
                             "Listening for UAPI requests", "Startup complete"})
      if (l.find(step) != std::string::npos) order.push_back(step);
  EXPECT_EQ(order, (std::vector<std::string>{"Setting interface configuration", "Bringing peers up",
                                             "Listening for UAPI requests", "Startup complete"}));
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  // The socket must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int fd = connectUnix(sock);
  ASSERT_GE(fd, 0);
  // get=1 and a blank line request the device dump, which must carry the public key and errno=0.
  std::string dump = uapiRequest(fd, "get=1\n\n");
  EXPECT_NE(dump.find("public_key="), std::string::npos) << dump;
  EXPECT_NE(dump.find("errno=0"), std::string::npos) << dump;
  // A client that stays connected does not hold the stop up, and the socket goes with the run.
  EXPECT_TRUE(tm->Stop());
  // After Stop the socket file is gone and the still-connected client reads end of file.
  EXPECT_FALSE(fs::exists(sock));
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);
  ::close(fd);
}

TEST_F(RunTest, UAPIListenerIsTriedBeforeRefusedSettingsEndTheRun) {
  if (!elevated()) GTEST_SKIP() << "needs root or CAP_NET_ADMIN";
  const std::string uapiDir = dir_ + "/uapi";
  // The plain file occupies the path where the listener would create its socket.
  fs::create_directories(uapiDir);
  // A plain file where the socket goes: the listener cannot open, which the run logs.
  std::ofstream(uapiDir + "/" + name_ + ".sock") << "not a socket";
  internal::runHooks h = internal::currentRunHooks();
  h.uapiDir = uapiDir;
  internal::setRunHooks(h);
  // The parser takes these; the engine refuses them when the settings are applied.
  auto tm = TunnelManager::NewTunnelManager(config("Jmin = 100\nJmax = 50\n"), name_);
  ASSERT_TRUE(tm->Start());
  std::optional<SystemError> se = sysErr(tm->Wait());
  ASSERT_TRUE(se);
  EXPECT_EQ(se->code, ErrorDeviceSetConfig);
  // Log positions of the two lines, -1 when absent. The listener warning must appear and come
  // before the refusal.
  int warning = -1, refused = -1, i = 0;
  for (const std::string& l : lines()) {
    if (l.find("Warning: unable to listen on UAPI pipe, continuing without UAPI: ") !=
        std::string::npos)
      warning = i;
    if (l.find("Unable to set device configuration: ") != std::string::npos) refused = i;
    i++;
  }
  ASSERT_GE(warning, 0) << "the listener was not opened before the settings";
  EXPECT_LT(warning, refused);
  EXPECT_FALSE(logged("Listening for UAPI requests"));
  EXPECT_TRUE(fs::is_regular_file(uapiDir + "/" + name_ + ".sock")) << "not ours to remove";
}

// A Tun whose Close never returns: the teardown hangs.
class stuckTun : public device::testing::MemTun {
 public:
  using MemTun::MemTun;
  void Close() override {
    for (;;) std::this_thread::sleep_for(1s);
  }
};

TEST_F(RunTest, HangingTeardownEndsTheProcess) {
  if (!elevated()) GTEST_SKIP() << "needs root or CAP_NET_ADMIN";
  // The threadsafe style starts the death-test child as a fresh run of the test binary, which
  // repeats this test's SetUp.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: point its ring log at this run's folder
  // (the child inherits the variable and must not replace it).
  ::setenv("TUNNELSVC_TEST_RING_DIR", dir_.c_str(), 0);
  // In the child, a 300 ms deadlock guard and a device whose Close never returns make Stop hang.
  // The guard is expected to end the process with 777, seen as 9 because only the low byte of an
  // exit status survives. Exits 1 and 2 mark a failed start and a guard that never fired.
  EXPECT_EXIT(
      {
        fs::remove_all(dir_);  // the child's own folder from its SetUp
        ringlogger::internal::resetGlobalForTest();
        ringlogger::internal::setRootDirectoryForTest(::getenv("TUNNELSVC_TEST_RING_DIR"));
        internal::runHooks h = internal::currentRunHooks();
        h.deadlockGuard = 300ms;
        h.createTUN = [](const std::string& n,
                         int) -> common::Result<std::unique_ptr<device::Tun>> {
          return std::unique_ptr<device::Tun>(new stuckTun(n, 1420));
        };
        internal::setRunHooks(h);
        auto tm = TunnelManager::NewTunnelManager(config(), name_);
        if (!tm->Start()) std::_Exit(1);
        while (!logged("Startup complete")) std::this_thread::sleep_for(10ms);
        (void)tm->Stop();
        std::this_thread::sleep_for(10s);
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(777 & 0xff), "");
  ::unsetenv("TUNNELSVC_TEST_RING_DIR");
  // The child wrote into the same ring log file.
  auto rl = ringlogger::Ringlogger::NewRinglogger(dir_ + "/log.bin", "TUN");
  // Opening the same log.bin in the parent reads the lines the child wrote before it exited.
  ASSERT_TRUE(rl);
  bool found = false;
  for (auto& l : (*rl)->Lines())
    found |= l.text.find(
                 "Failed to shutdown after 30 seconds. Probably dead locked. Printing "
                 "stack and killing.") != std::string::npos;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tunnelservice

// The process facilities on Windows with a real program (the updater tests' fixture): start
// hidden without waiting, find it by exact path and by image name regardless of letter case,
// wait with a time limit, end it; run and wait; the command interpreter of the tunnel hooks.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/test_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kProgram = OSTREL_PROCESS_FIXTURE;

bool contains(const std::vector<platform::Pid>& pids, platform::Pid pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

TEST(Processes, StartFindWaitEnd) {
  testenv::TempDir tmp;
  const std::string exe = tmp / "Copy Of Fixture.exe";
  fs::copy_file(kProgram, exe);
  auto pid = platform::StartDetached({exe, "sleep", "20000"});
  ASSERT_TRUE(pid) << pid.error().Text();
  EXPECT_NE(*pid, platform::CurrentProcessId());

  // The same file named with other letter case, forward slashes and a dot segment.
  std::string other = upper(tmp.path()) + "/./COPY OF FIXTURE.EXE";
  EXPECT_TRUE(contains(platform::ProcessesOfExe(other), *pid)) << other;
  EXPECT_TRUE(contains(platform::ProcessesNamed("copy of fixture.EXE"), *pid));
  // Another file of the same name elsewhere is another program.
  EXPECT_FALSE(contains(platform::ProcessesOfExe(tmp / "sub/Copy Of Fixture.exe"), *pid));

  EXPECT_EQ(platform::WaitForProcessExit(*pid, 300ms), platform::WaitResult::TimedOut);
  ASSERT_TRUE(platform::EndProcess(*pid));
  // Once ended it is no longer listed (the system may still hold its object for a moment).
  for (int i = 0; i < 50 && contains(platform::ProcessesOfExe(exe), *pid); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(contains(platform::ProcessesOfExe(exe), *pid));
}

TEST(Processes, WaitEndsWhenTheProgramEnds) {
  auto pid = platform::StartDetached({kProgram, "sleep", "500"});
  ASSERT_TRUE(pid);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::WaitForProcessExit(*pid, 10s), platform::WaitResult::Exited);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  for (platform::Pid bogus : {platform::Pid{0}, platform::Pid{-4}, platform::Pid{1} << 40})
    EXPECT_EQ(platform::WaitForProcessExit(bogus, 100ms), platform::WaitResult::NoSuchProcess)
        << bogus;
}

TEST(Processes, RunAndWaitGivesTheExitStatus) {
  auto rc = platform::RunAndWait({"cmd.exe", "/c", "exit 7"});
  ASSERT_TRUE(rc) << rc.error().Text();
  EXPECT_EQ(*rc, 7);
  auto missing = platform::RunAndWait({"C:\\no\\such\\program.exe"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("C:\\no\\such\\program.exe"), std::string::npos);
  EXPECT_FALSE(platform::StartDetached({"C:\\no\\such\\program.exe"}));
}

// The arguments come back as the program received them, quoting included.
TEST(Processes, ArgumentsSurviveTheCommandLine) {
  std::vector<std::string> want = ::testing::internal::GetArgvs();
  want.erase(want.begin());
  EXPECT_EQ(platform::ProcessArgs(), want);

  testenv::TempDir tmp;
  const std::string exe = tmp / "fixture.exe";
  fs::copy_file(kProgram, exe);
  const std::vector<std::string> odd = {"a b", "", "q\"uote", "back\\\\", "tail\\"};
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), odd.begin(), odd.end());
  auto rc = platform::RunAndWait(argv);
  ASSERT_TRUE(rc);
  std::string text;
  std::ifstream in(tmp / "started.txt");
  std::getline(in, text);
  EXPECT_EQ(text, "fixture.exe a b  q\"uote back\\\\ tail\\");
}

TEST(Processes, CommandInterpreterHook) {
  testenv::ScopedEnv inherited{"OSTREL_HOOK_TEST", "inherited"};
  std::vector<std::string> lines;
  auto rc = platform::RunCommandInterpreter(
      "echo one& echo %AMNEZIAWG_TUNNEL_NAME%& echo %OSTREL_HOOK_TEST%& echo err 1>&2& exit 3",
      {{"AMNEZIAWG_TUNNEL_NAME", "tun x"}}, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(rc) << rc.error().Text();
  EXPECT_EQ(*rc, 3);
  const std::vector<std::string> want = {"one", "tun x", "inherited", "err "};
  EXPECT_EQ(lines, want);
  // A name given again replaces the inherited value, whatever its letter case.
  lines.clear();
  rc = platform::RunCommandInterpreter("echo %OSTREL_HOOK_TEST%", {{"ostrel_hook_test", "mine"}},
                                       [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(rc);
  EXPECT_EQ(lines, std::vector<std::string>{"mine"});
}

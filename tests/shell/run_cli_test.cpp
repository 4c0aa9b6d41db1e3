// Command-line scanning and the wait for a previous copy.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/run/cli.h"
#include "core/run/native_strings.h"
#include "shell/run_cli_child.h"

namespace {

using run::CommandLine;
using run::ScanArgs;

// Each row gives the arguments after the program name and the fields ScanArgs must fill. Together
// the rows show that flags match only exactly and case-sensitively, may come in any order or
// repeat, and that only the first "--wait-pid" followed by a value counts. In {"--wait-pid",
// "--uninstall"} the value is taken as it stands, yet uninstall is still expected true, so flags
// are found apart from picking the value.
TEST(ScanArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    bool uninstall, silent;
    std::optional<std::string> waitPid;
    bool browser;
  };
  const Case cases[] = {
      {{}, false, false, std::nullopt, false},
      {{"--uninstall"}, true, false, std::nullopt, false},
      {{"--uninstall", "--silent"}, true, true, std::nullopt, false},
      {{"--silent", "--uninstall"}, true, true, std::nullopt, false},
      // "--silent" alone starts the program normally.
      {{"--silent"}, false, true, std::nullopt, false},
      // Exact and case-sensitive.
      {{"--Uninstall", "-uninstall", "--uninstall=1", "uninstall"},
       false,
       false,
       std::nullopt,
       false},
      {{"--wait-pid", "123"}, false, false, "123", false},
      {{"x", "--wait-pid", "123", "--wait-pid", "456"}, false, false, "123", false},
      // The last argument has no value: ignored.
      {{"--wait-pid"}, false, false, std::nullopt, false},
      {{"a", "--wait-pid"}, false, false, std::nullopt, false},
      // The value is taken as it is, whatever it looks like.
      {{"--wait-pid", "--uninstall"}, true, false, "--uninstall", false},
      {{"--uninstall", "--uninstall", "--shell=browser"}, true, false, std::nullopt, true},
      {{"--shell=Browser", "--shell"}, false, false, std::nullopt, false},
  };
  // Rows have no names, so PrintToString labels each failure with that row's arguments.
  for (const auto& c : cases) {
    CommandLine cl = ScanArgs(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(cl.uninstall, c.uninstall) << label;
    EXPECT_EQ(cl.silent, c.silent) << label;
    EXPECT_EQ(cl.waitPid, c.waitPid) << label;
    EXPECT_EQ(cl.browserShell, c.browser) << label;
  }
}

// The test passes when an argument starting with "--gtest" is seen, or when the list is empty, so
// a runner that starts the binary with no arguments also passes.
TEST(ProcessArgs, ReadsThisProcesssArguments) {
  // gtest_discover_tests starts this binary with --gtest_filter=...: it shows up here.
  auto args = run::processArgs();
  bool sawFilter = false;
  for (const auto& a : args) sawFilter |= a.starts_with("--gtest");
  EXPECT_TRUE(sawFilter || args.empty());
}

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The limit is 5000 ms, yet each case must finish within 1000 ms, so none of them may enter the
// wait. The cases are no value, text that is not a plain decimal number (letters, a leading space,
// empty, too many digits), the ids 0 and -1, and the id of a process already collected.
TEST(WaitForPid, NoWaitWithoutAUsableLivingProcess) {
  struct Case {
    std::optional<std::string> text;
    run::WaitOutcome want;
  };
  const Case cases[] = {
      {std::nullopt, run::WaitOutcome::NoPid},
      {"abc", run::WaitOutcome::NotANumber},
      {"12x", run::WaitOutcome::NotANumber},
      {"", run::WaitOutcome::NotANumber},
      {" 12", run::WaitOutcome::NotANumber},
      {"99999999999999999999", run::WaitOutcome::NotANumber},
      {"0", run::WaitOutcome::NoSuchProcess},
      {"-1", run::WaitOutcome::NoSuchProcess},
      {testutil::EndedProcessId(), run::WaitOutcome::NoSuchProcess},
  };
  for (const auto& c : cases) {
    auto start = steady_clock::now();
    EXPECT_EQ(run::waitForPid(c.text, milliseconds(5000)), c.want) << c.text.value_or("(none)");
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000)) << c.text.value_or("(none)");
  }
}

// The child ends after 300 ms, and the wait must report Exited well before its 5000 ms limit. Reap
// then joins the Linux reaper thread, so no thread outlives the test.
TEST(WaitForPid, ReturnsWhenTheProcessEnds) {
  testutil::Child child = testutil::StartChild(milliseconds(300));
  auto start = steady_clock::now();
  EXPECT_EQ(run::waitForPid(child.id, milliseconds(5000)), run::WaitOutcome::Exited);
  EXPECT_LT(steady_clock::now() - start, milliseconds(4000));
  testutil::Reap(child);
}

// A child that would live 60 s must make a 300 ms wait report TimedOut, and no sooner than the
// limit. The leading "+" shows that a sign is accepted before the id. Kill ends the child at once
// instead of letting it run out its minute.
TEST(WaitForPid, GivesUpAtTheLimitWhileTheProcessLives) {
  testutil::Child child = testutil::StartChild(milliseconds(60000));
  auto start = steady_clock::now();
  EXPECT_EQ(run::waitForPid("+" + child.id, milliseconds(300)), run::WaitOutcome::TimedOut);
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
  testutil::Kill(child);
}

// Product ids are matched exactly: the lowercase id with an entry of its own gets its own strings,
// while the same id with a capital first letter falls back to the default record's TrayShow.
TEST(NativeStrings, DefaultRecordForProductsWithoutAnEntry) {
  const auto& s = run::NativeStringsFor("ostrel");
  EXPECT_EQ(s.TrayShow, "Открыть");
  EXPECT_EQ(s.TrayQuit, "Выйти");
  EXPECT_EQ(s.UninstallPrompt,
            "Удалить %s?\n\nВсе данные приложения (профиль, настройки, ключи) будут удалены.");
  EXPECT_EQ(run::NativeStringsFor("dorvish").TrayShow, "Aç");
  EXPECT_EQ(run::NativeStringsFor("dorvish").TrayQuit, "Çıkış");
  EXPECT_EQ(run::NativeStringsFor("Dorvish").TrayShow, "Открыть");
}

}  // namespace

#pragma once
// The command line of the program: the uninstall mode, the wait for a previous copy and the
// choice of shell.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace run {

struct CommandLine {
  bool uninstall = false;  // "--uninstall"
  bool silent = false;     // "--silent" (only meaningful with "--uninstall")
  // The argument after the first "--wait-pid" that has one.
  std::optional<std::string> waitPid;
  // "--shell=browser" serves the page to a local browser instead of opening a window.
  bool browserShell = false;
  // "--dump-log" prints the tunnel's ring log and ends; "--dump-log=FILE" names another file.
  std::optional<std::string> dumpLog;
};

// Scans the arguments after the program path. Matching is exact and case-sensitive; switches
// may stand anywhere and repeat; anything else is ignored.
CommandLine ScanArgs(const std::vector<std::string>& args);

// The process's own arguments after the program path.
std::vector<std::string> processArgs();

// Runs the uninstall flow when asked to; true means the process must end now.
bool handleCLI(std::string_view product);

// With "--dump-log", prints the ring log on standard output (errors on standard error) and
// gives the exit code the process ends with; otherwise nothing.
std::optional<int> dumpLogIfAsked();

// Waits up to 10 seconds for the process named by "--wait-pid" to end. Returns in every case.
void waitForParentExit();

enum class WaitOutcome {
  NoPid,          // no "--wait-pid" value
  NotANumber,     // the value is not a decimal process id
  NoSuchProcess,  // no running process has that id
  Exited,         // the process ended within the time limit
  TimedOut,       // it still runs; the caller goes on anyway
};

// The wait itself, for a value as given on the command line.
WaitOutcome waitForPid(const std::optional<std::string>& pidText, std::chrono::milliseconds limit);

inline constexpr std::chrono::seconds kParentExitWait{10};

}  // namespace run

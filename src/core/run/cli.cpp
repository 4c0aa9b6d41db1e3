/*
 * Reads the process's own arguments and carries out the modes they select: uninstall, printing the
 * ring log, and waiting for an earlier process to end. Each entry point rescans the arguments
 * itself, so the entry points share no state and may be called in any order.
 */
#include "core/run/cli.h"

#include <charconv>
#include <iostream>

#include "core/logger/logger.h"
#include "core/run/uninstall.h"
#include "platform/process.h"
#include "ringlogger/ringlogger.h"

namespace run {

CommandLine ScanArgs(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--uninstall") {
      cl.uninstall = true;
    } else if (a == "--silent") {
      cl.silent = true;
    } else if (a == "--wait-pid") {
      // The value after --wait-pid is not skipped, so it is also scanned as a switch: --wait-pid
      // --silent sets waitPid to "--silent" and sets silent too. A --wait-pid with nothing after
      // it is ignored.
      if (!cl.waitPid && i + 1 < args.size()) cl.waitPid = args[i + 1];
    } else if (a == "--shell=browser") {
      cl.browserShell = true;
    } else if (a == "--dump-log") {
      if (!cl.dumpLog) cl.dumpLog = "";
    } else if (a.starts_with("--dump-log=")) {
      // 11 is the length of "--dump-log=". A bare --dump-log yields empty text, meaning the
      // default file. The first non-empty name wins, so --dump-log=a --dump-log=b reads a.
      if (!cl.dumpLog || cl.dumpLog->empty()) cl.dumpLog = a.substr(11);
    }
  }
  return cl;
}

std::vector<std::string> processArgs() {
  return platform::ProcessArgs();
}

bool handleCLI(std::string_view product) {
  CommandLine cl = ScanArgs(processArgs());
  if (!cl.uninstall) return false;
  RunUninstall(product, cl.silent);
  return true;
}

std::optional<int> dumpLogIfAsked() {
  CommandLine cl = ScanArgs(processArgs());
  if (!cl.dumpLog) return std::nullopt;
  const std::string path = cl.dumpLog->empty() ? ringlogger::DefaultPath() : *cl.dumpLog;
  if (auto st = ringlogger::Dump(path, std::cout); !st) {
    std::cerr << "cannot read the ring log: " << st.error().Text() << "\n";
    return 1;
  }
  return 0;
}

namespace {

// A decimal process id as Go's strconv.Atoi reads it (optional sign, digits, no spaces).
std::optional<long long> parsePid(const std::string& s) {
  std::string_view v = s;
  // from_chars takes a leading minus but not a plus, so the plus is stripped here; trailing text
  // such as "12a" fails the end check.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

WaitOutcome waitForPid(const std::optional<std::string>& pidText, std::chrono::milliseconds limit) {
  if (!pidText) return WaitOutcome::NoPid;
  auto pid = parsePid(*pidText);
  if (!pid) return WaitOutcome::NotANumber;
  switch (platform::WaitForProcessExit(*pid, limit)) {
    case platform::WaitResult::Exited:
      return WaitOutcome::Exited;
    case platform::WaitResult::TimedOut:
      return WaitOutcome::TimedOut;
    case platform::WaitResult::NoSuchProcess:
      break;
  }
  return WaitOutcome::NoSuchProcess;
}

void waitForParentExit() {
  CommandLine cl = ScanArgs(processArgs());
  if (waitForPid(cl.waitPid, kParentExitWait) == WaitOutcome::TimedOut) {
    // TimedOut comes only after parsePid succeeded, so both dereferences hold values.
    logger::Printf("[startup] timed out waiting for pid %d to exit", *parsePid(*cl.waitPid));
  }
}

}  // namespace run

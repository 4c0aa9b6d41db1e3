#include "core/run/cli.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "core/logger/logger.h"
#include "core/run/uninstall.h"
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
      if (!cl.waitPid && i + 1 < args.size()) cl.waitPid = args[i + 1];
    } else if (a == "--shell=browser") {
      cl.browserShell = true;
    } else if (a == "--dump-log") {
      if (!cl.dumpLog) cl.dumpLog = "";
    } else if (a.starts_with("--dump-log=")) {
      if (!cl.dumpLog || cl.dumpLog->empty()) cl.dumpLog = a.substr(11);
    }
  }
  return cl;
}

std::vector<std::string> processArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, pos, end - pos);
    pos = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program path
  return args;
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
  // Ids that are not a single process (0, negatives name process groups) open nothing.
  if (*pid <= 0 || *pid > INT32_MAX) return WaitOutcome::NoSuchProcess;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0));
  if (fd < 0) {
    if (errno != ENOSYS) return WaitOutcome::NoSuchProcess;
    // Kernels without process descriptors: look every 100 ms.
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) return WaitOutcome::NoSuchProcess;
    while (std::chrono::steady_clock::now() < deadline) {
      if (kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) return WaitOutcome::Exited;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return WaitOutcome::TimedOut;
  }
  // The descriptor becomes readable when the process ends.
  auto deadline = std::chrono::steady_clock::now() + limit;
  WaitOutcome outcome = WaitOutcome::TimedOut;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{fd, POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(left.count()));
    if (r > 0) {
      outcome = WaitOutcome::Exited;
      break;
    }
    // A time-out ends the wait only at the deadline itself (poll may wake a little early).
    if (r < 0 && errno != EINTR) break;
  }
  close(fd);
  return outcome;
}

void waitForParentExit() {
  CommandLine cl = ScanArgs(processArgs());
  if (waitForPid(cl.waitPid, kParentExitWait) == WaitOutcome::TimedOut) {
    logger::Printf("[startup] timed out waiting for pid %d to exit", *parsePid(*cl.waitPid));
  }
}

}  // namespace run

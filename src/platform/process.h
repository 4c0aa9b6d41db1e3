#pragma once
// Processes: start a program without waiting, wait for one to end, find the copies of an
// executable, end them, and run a command through the system's command interpreter.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace platform {

// A process id as the system gives it (a pid on Linux, a process id on Windows).
using Pid = int64_t;

Pid CurrentProcessId();

// The arguments of this process after the program path, as the system handed them over.
std::vector<std::string> ProcessArgs();

// Starts argv[0] with the arguments without waiting: no console window of its own, detached
// from this process (a new session on Linux), never left as a zombie. Gives its process id.
common::Result<Pid> StartDetached(const std::vector<std::string>& argv);

// Runs argv[0] with the arguments, hidden and with no input, and gives its exit status.
common::Result<int> RunAndWait(const std::vector<std::string>& argv);

enum class WaitResult {
  Exited,         // the process ended within the time limit
  TimedOut,       // it still runs
  NoSuchProcess,  // no process with that id can be opened
};
// Waits up to `limit` for the process to end.
WaitResult WaitForProcessExit(Pid pid, std::chrono::milliseconds limit);

// Ids of this user's processes whose executable is exactly exePath, the caller excluded. On
// Windows paths are compared cleaned and without regard to letter case.
std::vector<Pid> ProcessesOfExe(const std::string& exePath);
// Ids of processes whose executable's file name is imageName (case-insensitive on Windows),
// the caller excluded.
std::vector<Pid> ProcessesNamed(const std::string& imageName);
// Ends the process at once (SIGKILL, TerminateProcess).
common::Status EndProcess(Pid pid);

// True when the process runs with the rights the tunnel needs: an elevated token (Windows);
// on Linux effective uid 0 or CAP_NET_ADMIN in the effective capability set.
bool IsElevated();

// Runs a configuration hook through the command interpreter ("/bin/sh -c" on Linux, "cmd /c"
// on Windows with %COMSPEC% or the system folder's cmd.exe), hidden, with no input, with the
// process environment plus `extraEnv` (a name there replaces the inherited one). Output and
// errors are handed over line by line. Gives the exit status; start and wait failures are the
// error.
common::Result<int> RunCommandInterpreter(
    const std::string& command, const std::vector<std::pair<std::string, std::string>>& extraEnv,
    const std::function<void(const std::string& line)>& onLine);

}  // namespace platform

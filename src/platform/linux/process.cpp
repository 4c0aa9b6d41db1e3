/*
 * Starts, waits for, finds and ends processes on Linux. StartDetached double-forks, so the program
 * is not this process's child and needs no reaping here. RunAndWait and RunCommandInterpreter
 * spawn with posix_spawn, reap the child and return its exit code, or 128 plus the signal number.
 * WaitForProcessExit watches a process through a pidfd, or by polling kill(pid, 0) where the
 * kernel has no pidfds. ProcessesOfExe and ProcessesNamed scan /proc for this user's processes by
 * executable, and IsElevated checks for root or CAP_NET_ADMIN.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace platform {

Pid CurrentProcessId() {
  return ::getpid();
}

// The file holds each argument followed by a NUL, e.g. "prog\0-v\0\0x\0" yields prog, -v, an empty
// string and x, and the first is then dropped.
std::vector<std::string> ProcessArgs() {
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

// argv[0] must be a path, as execv does not search PATH. Returns the grandchild's pid once it has
// started the program, or an error if a fork or the exec failed.
common::Result<Pid> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return common::Fail("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The grandchild reports a failed exec through a close-on-exec pipe; the middle child ends at
  // once, so nobody has to reap the program.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0)
    return common::Fail(common::Error::FromErrno(errno, "pipe", ""));
  pid_t mid = ::fork();
  if (mid < 0) {
    int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return common::Fail(common::Error::FromErrno(err, "fork", argv[0]));
  }
  if (mid == 0) {
    ::close(pipefd[0]);
    ::setsid();
    // The middle child has started a new session, so the program has no controlling terminal. If
    // this fork fails, it exits without writing, and the parent reports that as a start failure.
    pid_t child = ::fork();
    if (child < 0) _exit(1);
    if (child > 0) {
      (void)!::write(pipefd[1], &child, sizeof child);
      _exit(0);
    }
    // The signal mask survives exec, so it is cleared for the program. Stdin becomes /dev/null,
    // and stdout and stderr are inherited.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(args[0], args.data());
    // Reached only if execv failed: the errno follows the pid that the middle child already wrote.
    int err = errno;
    (void)!::write(pipefd[1], &err, sizeof err);
    _exit(127);
  }
  ::close(pipefd[1]);
  // With the parent's write end closed, reads stop at EOF once the children's copies close. An
  // errno after the pid means exec failed, while EOF there means a successful exec closed the
  // close-on-exec pipe.
  pid_t child = 0;
  int err = 0;
  bool gotPid = ::read(pipefd[0], &child, sizeof child) == sizeof child;
  bool gotErr = gotPid && ::read(pipefd[0], &err, sizeof err) == sizeof err;
  ::close(pipefd[0]);
  int status = 0;
  // The middle child exits at once, so this wait is short, and it is reaped on every path.
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!gotPid) return common::Fail("cannot start " + argv[0]);
  if (gotErr) return common::Fail(common::Error::FromErrno(err, "exec", argv[0]));
  return Pid{child};
}

// Stdin and stdout go to /dev/null and stderr is inherited; argv[0] must be a path.
common::Result<int> RunAndWait(const std::vector<std::string>& argv) {
  if (argv.empty()) return common::Fail("no program to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) return common::Fail(common::Error::FromErrno(rc, "fork/exec", argv[0]));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::Fail(common::Error::FromErrno(errno, "wait", argv[0]));
  }
  // e.g. a normal exit with 3 gives 3, and death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

WaitResult WaitForProcessExit(Pid pid, std::chrono::milliseconds limit) {
  // Ids that are not a single process (0, negatives name process groups) open nothing.
  if (pid <= 0 || pid > INT32_MAX) return WaitResult::NoSuchProcess;
  const pid_t p = static_cast<pid_t>(pid);
  // Any pidfd_open failure other than ENOSYS, such as ESRCH for a process that is gone, counts as
  // no such process.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, p, 0));
  if (fd < 0) {
    if (errno != ENOSYS) return WaitResult::NoSuchProcess;
    // Kernels without process descriptors: look every 100 ms.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Signal 0 only checks that the process exists; EPERM means it lives under another user, so
    // only ESRCH counts as gone.
    if (kill(p, 0) != 0 && errno == ESRCH) return WaitResult::NoSuchProcess;
    while (std::chrono::steady_clock::now() < deadline) {
      if (kill(p, 0) != 0 && errno == ESRCH) return WaitResult::Exited;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return WaitResult::TimedOut;
  }
  // The descriptor becomes readable when the process ends.
  auto deadline = std::chrono::steady_clock::now() + limit;
  WaitResult outcome = WaitResult::TimedOut;
  for (;;) {
    // The remaining time is rounded up, so a remainder under 1 ms polls for 1 ms instead of 0,
    // which would return at once and spin.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{fd, POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(left.count()));
    if (r > 0) {
      outcome = WaitResult::Exited;
      break;
    }
    // A time-out ends the wait only at the deadline itself (poll may wake a little early).
    if (r < 0 && errno != EINTR) break;
  }
  close(fd);
  return outcome;
}

namespace {

// Calls match(exe link target, first argument) for each of this user's processes but the
// caller; ids for which it says yes are returned.
template <class Match>
std::vector<Pid> scanProcesses(Match match) {
  std::vector<Pid> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    // Only all-digit /proc entries are processes; names such as self leave end on a letter and are
    // skipped, as are this process and entries owned by another user.
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    std::string base = std::string("/proc/") + e->d_name;
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    char buf[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf);
    // readlink adds no NUL, and a result that fills the whole buffer may be cut off, so it falls
    // through to cmdline.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
      if (match(std::string_view(buf, static_cast<size_t>(n)))) out.push_back(pid);
      continue;
    }
    // A copy that holds file capabilities is not dumpable, so its exe link is closed to the
    // user's other processes; the program is always started by its full path, which its first
    // argument then shows.
    int fd = ::open((base + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Reads one byte short to leave room for the NUL; string_view(buf) then stops at the first
    // NUL, so only the first argument is matched.
    n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    if (match(std::string_view(buf))) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::vector<Pid> ProcessesOfExe(const std::string& exePath) {
  return scanProcesses([&](std::string_view exe) { return exe == exePath; });
}

std::vector<Pid> ProcessesNamed(const std::string& imageName) {
  return scanProcesses([&](std::string_view exe) {
    // Compares the final path component only, e.g. "/usr/bin/tool" matches "tool".
    size_t slash = exe.rfind('/');
    return exe.substr(slash == std::string_view::npos ? 0 : slash + 1) == imageName;
  });
}

// Returns once the signal is sent, not when the process has ended.
common::Status EndProcess(Pid pid) {
  if (pid <= 0 || pid > INT32_MAX) return common::Fail("no such process");
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0)
    return common::Fail(common::Error::FromErrno(errno, "kill", std::to_string(pid)));
  return common::Ok();
}

// Runs command through /bin/sh -c with stdin from /dev/null and stdout and stderr sent to one
// pipe, passes each output line to onLine as it arrives, and then returns the exit code as
// RunAndWait does.
common::Result<int> RunCommandInterpreter(
    const std::string& command, const std::vector<std::pair<std::string, std::string>>& extraEnv,
    const std::function<void(const std::string& line)>& onLine) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return common::Fail(common::Error::FromErrno(errno, "pipe", ""));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies at 1 and 2, so the shell keeps them while the original
  // pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);

  std::vector<std::string> envStore;
  // Drops every inherited NAME= entry that extraEnv also sets and then appends extraEnv, so its
  // values replace the inherited ones.
  for (char** e = environ; e && *e; ++e) {
    bool replaced = false;
    for (const auto& [name, value] : extraEnv)
      if (std::strncmp(*e, (name + "=").c_str(), name.size() + 1) == 0) replaced = true;
    if (!replaced) envStore.emplace_back(*e);
  }
  for (const auto& [name, value] : extraEnv) envStore.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", dashC = "-c", cmd = command;
  char* argv[] = {sh.data(), dashC.data(), cmd.data(), nullptr};

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, envp.data());
  // The parent closes its write end right after spawning; otherwise the read loop would never
  // reach EOF.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return common::Fail(common::Error::FromErrno(rc, "fork/exec", "/bin/sh"));
  }
  std::string pending;
  char buf[4096];
  for (;;) {
    // Reads until EOF, when the shell and anything it started have closed their output.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      // A trailing carriage return is dropped from complete lines; output after the last newline
      // is passed on as it is.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (onLine) onLine(line);
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty() && onLine) onLine(pending);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::Fail(common::Error::FromErrno(errno, "wait", "/bin/sh"));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Root counts as elevated; otherwise the calling thread's effective CAP_NET_ADMIN decides, read
// with capget (pid 0 is the caller), with capability n in word n/32 at bit n%32.
bool IsElevated() {
  if (::geteuid() == 0) return true;
  __user_cap_header_struct hdr{};
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  hdr.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  constexpr int cap = CAP_NET_ADMIN;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

}  // namespace platform

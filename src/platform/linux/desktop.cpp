#include "platform/desktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"

namespace platform {
namespace {

// A value of a desktop entry: backslash, line breaks and tabs escaped as the format wants.
std::string entryValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// An Exec argument: always quoted, with the characters the format reserves escaped.
std::string execArg(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  // '%' introduces field codes; a literal one is doubled.
  std::string doubled;
  for (char c : out) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  return entryValue(doubled);
}

bool capEffective(int cap) {
  __user_cap_header_struct hdr{};
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  hdr.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

}  // namespace

std::string DesktopEntryText(std::string_view product, const std::string& exePath) {
  std::string dir =
      exePath.substr(0, exePath.rfind('/') == std::string::npos ? 0 : exePath.rfind('/'));
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + entryValue(product) + "\n";
  text += "Exec=" + execArg(exePath) + "\n";
  if (!dir.empty()) text += "Path=" + entryValue(dir) + "\n";
  text += "Terminal=false\n";
  text += "Categories=Network;\n";
  return text;
}

common::Result<std::string> ApplicationsDir() {
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    base = x;
  } else {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return common::Fail("$HOME is not defined");
    base = std::string(h) + "/.local/share";
  }
  return base + "/applications";
}

common::Result<std::string> DesktopLauncherPath(std::string_view product) {
  auto d = DesktopDir();
  if (!d) return common::Fail(d.error());
  return *d + "/" + std::string(product) + ".desktop";
}

common::Result<std::string> MenuEntryPath(std::string_view product) {
  auto d = ApplicationsDir();
  if (!d) return common::Fail(d.error());
  return *d + "/" + std::string(product) + ".desktop";
}

std::vector<pid_t> ProcessesOfExe(const std::string& exePath) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    std::string base = std::string("/proc/") + e->d_name;
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    char buf[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
      if (std::string_view(buf, static_cast<size_t>(n)) == exePath)
        out.push_back(static_cast<pid_t>(pid));
      continue;
    }
    // A copy that holds file capabilities is not dumpable, so its exe link is closed to the
    // user's other processes; the program is always started by its full path, which its first
    // argument then shows.
    int fd = ::open((base + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    if (exePath == buf) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

common::Result<pid_t> StartDetached(const std::vector<std::string>& argv) {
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
    pid_t child = ::fork();
    if (child < 0) _exit(1);
    if (child > 0) {
      (void)!::write(pipefd[1], &child, sizeof child);
      _exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(args[0], args.data());
    int err = errno;
    (void)!::write(pipefd[1], &err, sizeof err);
    _exit(127);
  }
  ::close(pipefd[1]);
  pid_t child = 0;
  int err = 0;
  bool gotPid = ::read(pipefd[0], &child, sizeof child) == sizeof child;
  bool gotErr = gotPid && ::read(pipefd[0], &err, sizeof err) == sizeof err;
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!gotPid) return common::Fail("cannot start " + argv[0]);
  if (gotErr) return common::Fail(common::Error::FromErrno(err, "exec", argv[0]));
  return child;
}

bool MaySetFileCapabilities() {
  return capEffective(CAP_SETFCAP);
}

bool HasNetAdmin() {
  return ::geteuid() == 0 || capEffective(CAP_NET_ADMIN);
}

namespace {
constexpr const char* kTunnelCaps = "cap_net_admin,cap_net_raw=ep";
}

common::Status GrantTunnelCapabilities(const std::string& exePath) {
  const char* setcap = nullptr;
  for (const char* p : {"/usr/sbin/setcap", "/sbin/setcap", "/usr/bin/setcap"})
    if (::access(p, X_OK) == 0) setcap = p;
  if (!setcap) return common::Fail("setcap is not installed");
  pid_t pid = ::fork();
  if (pid < 0) return common::Fail(common::Error::FromErrno(errno, "fork", setcap));
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    ::execl(setcap, setcap, kTunnelCaps, exePath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::Fail(common::Error::FromErrno(errno, "wait", setcap));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return common::Fail("setcap " + std::string(kTunnelCaps) + " failed with status " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return common::Ok();
}

std::string GrantCommand(const std::string& exePath) {
  std::string quoted = "'";
  for (char c : exePath) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return "sudo setcap " + std::string(kTunnelCaps) + " " + quoted;
}

}  // namespace platform

/*
 * Builds freedesktop ".desktop" launcher files and writes them to the desktop and the application
 * menu, and checks and grants Linux capabilities for the tunnel. DesktopEntryText builds the text
 * with entryValue and execArg for escaping, and writeLauncher creates the folder and writes the
 * file atomically. The path helpers get their folders from DesktopDir, or from XDG_DATA_HOME or
 * HOME. GrantTunnelCapabilities runs setcap in a child process, while GrantCommand only produces
 * the equivalent shell command for the user to run.
 */
#include "platform/desktop.h"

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
#include <ctime>

#include "common/files.h"
#include "platform/linux/launchers.h"
#include "platform/paths.h"

namespace platform {
namespace {

// A value of a desktop entry: backslash, line breaks and tabs escaped as the format wants.
std::string entryValue(std::string_view v) {
  // For example, a name holding a line break becomes the two characters backslash and n, so the
  // entry stays on one line.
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
    // For example, a"b becomes "a\"b" with the quotes added around it.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  // '%' introduces field codes; a literal one is doubled.
  std::string doubled;
  // Doubling happens after quoting, so "50%" is written as "50%%".
  for (char c : out) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  // The value escaping runs last, so a path a\b becomes "a\\b" when quoted and "a\\\\b" in the
  // file, the two levels the format expects.
  return entryValue(doubled);
}

bool capEffective(int cap) {
  __user_cap_header_struct hdr{};
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  hdr.pid = 0;
  // Version 3 returns the capability sets as two 32-bit words.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  // CAP_SETFCAP (31) is bit 31 of data[0] and CAP_NET_ADMIN (12) is bit 12; if capget fails, no
  // capability is reported.
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

}  // namespace

std::string DesktopEntryText(std::string_view product, const std::string& exePath) {
  // "/opt/p/bin/app" gives "/opt/p/bin"; a path without a slash gives an empty folder and no Path
  // line.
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
  // An empty XDG_DATA_HOME counts as unset.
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

namespace {

common::Status writeLauncher(const std::string& path, std::string_view product,
                             const std::string& exePath) {
  // The folder is made with mode 0755 before the launcher is written into it.
  if (auto st = common::MkdirAll(common::DirName(path), 0755); !st) return st;
  // Launchers must be executable to count as trusted on the common desktops.
  return common::WriteFileAtomic(path, DesktopEntryText(product, exePath), 0755);
}

}  // namespace

common::Result<std::string> ShortcutPath(std::string_view product) {
  return DesktopLauncherPath(product);
}

common::Status CreateShortcut(std::string_view product, const std::string& exePath) {
  auto path = DesktopLauncherPath(product);
  if (!path) return common::Fail(path.error());
  return writeLauncher(*path, product, exePath);
}

common::Status RegisterMenuEntry(std::string_view product, const std::string& exePath) {
  // The menu entry is where a Linux desktop lists installed programs.
  auto entry = MenuEntryPath(product);
  // Without a folder for the menu, for example when HOME is unset, registration is skipped and
  // still reports success.
  if (!entry) return common::Ok();
  return writeLauncher(*entry, product, exePath);
}

common::Status RemoveMenuEntry(std::string_view product) {
  auto entry = MenuEntryPath(product);
  if (!entry) return common::Ok();
  // An entry that is already gone counts as removed.
  if (::unlink(entry->c_str()) != 0 && errno != ENOENT)
    return common::Fail(common::Error::FromErrno(errno, "remove", *entry));
  return common::Ok();
}

common::Result<std::string> InstallRoot() {
  auto appData = AppData();
  if (!appData || appData->empty()) return common::Fail("APPDATA not set");
  return *appData;
}

std::string LocalDateDigits() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[16];
  // "%Y%m%d" always gives eight digits, well inside the 16-byte buffer.
  std::strftime(buf, sizeof buf, "%Y%m%d", &local);
  return buf;
}

bool MaySetFileCapabilities() {
  return capEffective(CAP_SETFCAP);
}

bool HasNetAdmin() {
  // Root counts as allowed without reading the capability sets.
  return ::geteuid() == 0 || capEffective(CAP_NET_ADMIN);
}

namespace {
// "=ep" puts both capabilities into the effective and permitted sets of the file.
constexpr const char* kTunnelCaps = "cap_net_admin,cap_net_raw=ep";
}

common::Status GrantTunnelCapabilities(const std::string& exePath) {
  const char* setcap = nullptr;
  // Every candidate is tested and a later hit replaces an earlier one, so /usr/bin/setcap wins
  // when several are present.
  for (const char* p : {"/usr/sbin/setcap", "/sbin/setcap", "/usr/bin/setcap"})
    if (::access(p, X_OK) == 0) setcap = p;
  if (!setcap) return common::Fail("setcap is not installed");
  pid_t pid = ::fork();
  if (pid < 0) return common::Fail(common::Error::FromErrno(errno, "fork", setcap));
  if (pid == 0) {
    // The child's stdin and stdout go to /dev/null; stderr is left as it was.
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    ::execl(setcap, setcap, kTunnelCaps, exePath.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails, and reported as exit status 127.
    _exit(127);
  }
  int status = 0;
  // Waiting is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::Fail(common::Error::FromErrno(errno, "wait", setcap));
  }
  // A child killed by a signal is reported with status -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return common::Fail("setcap " + std::string(kTunnelCaps) + " failed with status " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return common::Ok();
}

std::string GrantCommand(const std::string& exePath) {
  std::string quoted = "'";
  // Each single quote becomes '\'' so the shell reads it literally: it's turns into 'it'\''s'.
  for (char c : exePath) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  return "sudo setcap " + std::string(kTunnelCaps) + " " + quoted;
}

}  // namespace platform

#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

common::Result<std::string> home() {
  std::string h = env("HOME");
  if (h.empty()) return common::Fail("$HOME is not defined");
  return h;
}

// The variable when set, else the XDG variable, else $HOME/<fallback>.
common::Result<std::string> folder(const char* winVar, const char* xdgVar, const char* fallback) {
  if (std::string v = env(winVar); !v.empty()) return v;
  if (std::string v = env(xdgVar); !v.empty()) return v;
  auto h = home();
  if (!h)
    return common::Fail(
        common::Error(std::string(winVar) + " is not defined and " + h.error().Text()));
  return *h + "/" + fallback;
}

}  // namespace

common::Result<std::string> AppData() {
  return folder("APPDATA", "XDG_DATA_HOME", ".local/share");
}

common::Result<std::string> LocalAppData() {
  return folder("LOCALAPPDATA", "XDG_STATE_HOME", ".local/state");
}

common::Result<std::string> UserProfile() {
  if (std::string v = env("USERPROFILE"); !v.empty()) return v;
  return home();
}

std::string TempDir() {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    if (std::string v = env(name); !v.empty()) return v;
  }
  return "/tmp";
}

namespace {

// A real folder (not a link) of this user that no one else may enter.
bool privatelyOurs(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// Creates dir 0700 when missing; an existing one must be ours (a looser mode of our own folder,
// as an earlier version made it, is tightened).
bool makePrivate(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return privatelyOurs(dir);
}

}  // namespace

common::Result<std::string> PrivateTempDir(const std::string& name) {
  std::string runtime = env("XDG_RUNTIME_DIR");
  std::string base, leaf;
  if (!runtime.empty() && privatelyOurs(runtime)) {
    base = runtime;
    leaf = name;
  } else {
    base = TempDir();
    leaf = name + "-" + std::to_string(::geteuid());
  }
  std::string dir = base + "/" + leaf;
  if (makePrivate(dir)) return dir;
  // Taken by someone else: a fresh folder with a name nobody can guess.
  std::string tmpl = dir + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    return common::Fail(common::Error::FromErrno(errno, "mkdir", tmpl));
  return tmpl;
}

common::Result<std::string> UserConfigDir() {
  if (std::string v = env("XDG_CONFIG_HOME"); !v.empty()) return v;
  auto h = home();
  if (!h) return common::Fail(h.error());
  return *h + "/.config";
}

common::Result<std::string> DesktopDir() {
  auto h = home();
  if (!h) return common::Fail(h.error());
  // user-dirs.dirs holds lines such as XDG_DESKTOP_DIR="$HOME/Desktop"; read it directly
  // rather than running a helper program.
  if (auto cfg = UserConfigDir()) {
    std::ifstream in(*cfg + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view prefix = "XDG_DESKTOP_DIR=";
      if (!line.starts_with(prefix)) continue;
      std::string v = line.substr(prefix.size());
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.starts_with("$HOME")) v = *h + v.substr(5);
      if (v.starts_with("/") && v != "/" && v != *h && v != *h + "/") return v;
    }
  }
  return *h + "/Desktop";
}

common::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return common::Fail(common::Error::FromErrno(errno, "readlink", "/proc/self/exe"));
  if (static_cast<size_t>(n) >= buf.size()) return common::Fail("executable path is too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace platform

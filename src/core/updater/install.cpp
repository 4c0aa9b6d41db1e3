// The self-install: copy the running executable into the per-user install folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "core/updater/updater.h"
#include "platform/paths.h"

namespace updater {
namespace {

constexpr size_t kBlock = 65536;

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Lexical cleaning as Go's filepath.Clean: no doubled separators, no "." and resolved "..".
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool abs = p.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back("..");
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

void report(const Progress& progress, const std::string& stage, double pct) {
  if (progress) progress(stage, pct);
}

}  // namespace

std::string cleanPathForGuard(const std::string& p) {
  return cleanPath(p);
}

common::Result<std::string> InstallDir(std::string_view productName) {
  auto appData = platform::AppData();
  if (!appData || appData->empty()) return common::Fail("APPDATA not set");
  return *appData + "/" + std::string(productName);
}

bool isInstalledAt(const std::string& exePath, const std::string& appData,
                   std::string_view productName) {
  if (exePath.empty() || appData.empty()) return false;
  return lowerASCII(cleanPath(common::DirName(exePath))) ==
         lowerASCII(cleanPath(appData + "/" + std::string(productName)));
}

bool IsInstalledInAppData(std::string_view productName) {
  auto exe = platform::ExecutablePath();
  auto appData = platform::AppData();
  if (!exe || !appData) return false;
  return isInstalledAt(*exe, *appData, productName);
}

std::string installedExeName(const std::string& runningName) {
  constexpr std::string_view kDev = "-dev";
  if (runningName.size() > kDev.size() &&
      lowerASCII(runningName.substr(runningName.size() - kDev.size())) == kDev)
    return runningName.substr(0, runningName.size() - kDev.size());
  return runningName;
}

common::Status copyFile(const std::string& source, const std::string& destination,
                        const Progress& progress) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return common::Fail(common::Error::FromErrno(errno, "open", source));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return common::Fail(common::Error::FromErrno(err, "stat", source));
  }
  const std::string tmp = destination + ".new";
  // The installed copy must be runnable; the source's own mode (at least owner rwx) serves.
  mode_t mode = (st.st_mode & 0755) | 0700;
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return common::Fail(common::Error::FromErrno(err, "open", tmp));
  }
  auto fail = [&](common::Error e) -> common::Status {
    if (out >= 0) ::close(out);
    ::close(in);
    ::unlink(tmp.c_str());
    return common::Fail(std::move(e));
  };
  std::vector<char> buf(kBlock);
  uint64_t written = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(common::Error::FromErrno(errno, "read", source));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(common::Error::FromErrno(errno, "write", tmp));
      }
      off += w;
    }
    written += static_cast<uint64_t>(n);
    if (st.st_size > 0)
      report(progress, "copy",
             static_cast<double>(written) / static_cast<double>(st.st_size) * 100);
  }
  ::fchmod(out, mode);  // the umask must not take the execute bits away
  int closeRes = ::close(out);
  out = -1;
  if (closeRes != 0) return fail(common::Error::FromErrno(errno, "close", tmp));
  if (::rename(tmp.c_str(), destination.c_str()) != 0)
    return fail(common::Error::FromErrno(errno, "rename", tmp));
  ::close(in);
  return common::Ok();
}

common::Result<std::string> selfInstallFrom(const std::string& exePath, const Progress& progress,
                                            const Config& config) {
  auto appData = platform::AppData();
  if (!appData || appData->empty()) return common::Fail("APPDATA not set");
  const std::string dir = *appData + "/" + config.ProductName;
  if (auto st = common::MkdirAll(dir, 0700); !st)
    return common::Fail(common::Errorf("mkdir install dir: %w", st.error()));
  const std::string target = dir + "/" + installedExeName(common::BaseName(exePath));
  report(progress, "copy", 0);
  // The signature travels with the executable: an update checks the running copy's own.
  const std::string sig = signaturePath(exePath);
  if (::access(sig.c_str(), F_OK) == 0) {
    if (auto st = copyFile(sig, signaturePath(target), nullptr); !st)
      return common::Fail(common::Errorf("copy exe: %w", st.error()));
    ::chmod(signaturePath(target).c_str(), 0644);
  }
  if (auto st = copyFile(exePath, target, progress); !st)
    return common::Fail(common::Errorf("copy exe: %w", st.error()));
  report(progress, "copy", 100);
  return target;
}

common::Result<std::string> SelfInstall(const Progress& progress, const Config& config) {
  auto exe = platform::ExecutablePath();
  if (!exe) return common::Fail(common::Errorf("locate exe: %w", exe.error()));
  return selfInstallFrom(*exe, progress, config);
}

}  // namespace updater

// The self-install: copy the running executable into the per-user install folder.

#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "core/updater/updater.h"
#include "core/version/version.h"
#include "platform/desktop.h"
#include "platform/fileops.h"
#include "platform/paths.h"

namespace updater {
namespace {

// Copy buffer size: each read takes up to 64 KiB, and each block gives one progress report.
constexpr size_t kBlock = 65536;

// Only ASCII letters are folded, so the suffix test in installedExeName does not depend on the
// locale.
std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void report(const Progress& progress, const std::string& stage, double pct) {
  if (progress) progress(stage, pct);
}

}  // namespace

common::Result<std::string> InstallDir(std::string_view productName) {
  auto root = platform::InstallRoot();
  if (!root) return common::Fail(root.error());
  // The install folder is <install root><separator><product>; an error from InstallRoot passes
  // through unchanged.
  return *root + platform::kPathSeparator + std::string(productName);
}

bool isInstalledAt(const std::string& exePath, const std::string& appData,
                   std::string_view productName) {
  // An empty path never matches, so a program whose executable path or data folder is unknown
  // counts as not installed.
  if (exePath.empty() || appData.empty()) return false;
  // Both sides resolved: the running executable's path comes with its links resolved, and a data
  // folder reached through a link would otherwise never match it, so that the installed copy
  // installed itself again on every start.
  return platform::ComparablePath(platform::ResolvedPath(common::DirName(exePath))) ==
         platform::ComparablePath(
             platform::ResolvedPath(appData + platform::kPathSeparator + std::string(productName)));
}

// A failure to find either path counts as not installed.
bool IsInstalledInAppData(std::string_view productName) {
  auto exe = platform::ExecutablePath();
  auto root = platform::InstallRoot();
  if (!exe || !root) return false;
  return isInstalledAt(*exe, *root, productName);
}

std::string installedExeName(const std::string& runningName) {
  // "name-dev.exe" on Windows, "name-dev" on Linux: the same rule with the system's suffix.
  const std::string suffix = platform::ExecutableSuffix();
  const std::string devName = "-dev" + suffix;
  // The suffix test ignores case but keeps the rest of the name as it is. With suffix ".exe",
  // "App-DEV.EXE" gives "App.exe". A name that is only "-dev.exe" is not longer than the suffix
  // and stays unchanged.
  if (runningName.size() > devName.size() &&
      lowerASCII(runningName.substr(runningName.size() - devName.size())) == lowerASCII(devName))
    return runningName.substr(0, runningName.size() - devName.size()) + suffix;
  return runningName;
}

common::Status copyFile(const std::string& source, const std::string& destination,
                        const Progress& progress) {
  auto in = platform::File::OpenRead(source);
  if (!in) return common::Fail(in.error());
  auto size = in->Size();
  if (!size) return common::Fail(size.error());
  // The data goes to <destination>.new and is renamed only after a full write and close, so a
  // failed copy leaves nothing at the destination. The fail lambda closes and removes that
  // temporary file.
  const std::string tmp = destination + ".new";
  // The installed copy must be runnable; the source's own mode (at least owner rwx) serves.
  const unsigned mode = (in->Mode() & 0755) | 0700;
  // The mode comes from the source: 0644 gives 0744, 0600 gives 0700, and 0777 gives 0755 because
  // group and others lose write.
  auto out = platform::File::Create(tmp, mode);
  if (!out) return common::Fail(out.error());
  auto fail = [&](common::Error e) -> common::Status {
    (void)out->Close();
    (void)platform::RemoveFile(tmp);
    return common::Fail(std::move(e));
  };
  std::vector<char> buf(kBlock);
  uint64_t written = 0;
  for (;;) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = out->WriteAll(buf.data(), *n); !st) return fail(st.error());
    written += *n;
    // An empty source reports no percentage here; selfInstallFrom reports 0 and 100 around the
    // copy.
    if (*size > 0)
      report(progress, "copy", static_cast<double>(written) / static_cast<double>(*size) * 100);
  }
  (void)out->SetMode(mode);  // the umask must not take the execute bits away
  // A failed close counts as a failed copy and removes the temporary file.
  if (auto st = out->Close(); !st) return fail(st.error());
  if (auto st = platform::RenameFile(tmp, destination); !st) return fail(st.error());
  return common::Ok();
}

common::Result<std::string> selfInstallFrom(const std::string& exePath, const Progress& progress,
                                            const Config& config) {
  auto root = platform::InstallRoot();
  if (!root) return common::Fail(root.error());
  const std::string dir = *root + platform::kPathSeparator + config.ProductName;
  // The folder and any missing parents are made with mode 0700.
  if (auto st = common::MkdirAll(dir, 0700); !st)
    return common::Fail(common::Errorf("mkdir install dir: %w", st.error()));
  // The target keeps the running file name minus a "-dev" suffix, so ".../app-dev" is installed as
  // <dir>/app.
  const std::string target =
      dir + platform::kPathSeparator + installedExeName(common::BaseName(exePath));
  report(progress, "copy", 0);
  // The signature travels with the executable: an update checks the running copy's own.
  const std::string sig = signaturePath(exePath);
  if (platform::PathExists(sig)) {
    // The signature is copied first and without progress, so the progress covers only the
    // executable; its failure is still reported as "copy exe".
    if (auto st = copyFile(sig, signaturePath(target), nullptr); !st)
      return common::Fail(common::Errorf("copy exe: %w", st.error()));
    // The signature then gets 0644, dropping the execute bits copyFile gave it. A failure to open
    // or change it is ignored.
    if (auto f = platform::File::OpenRead(signaturePath(target))) (void)f->SetMode(0644);
  }
  if (auto st = copyFile(exePath, target, progress); !st)
    return common::Fail(common::Errorf("copy exe: %w", st.error()));
  report(progress, "copy", 100);
  return target;
}

std::optional<InstalledCopy> newerInstalledCopyFor(const std::string& exePath,
                                                   std::string_view runningVersion,
                                                   std::string_view productName) {
  auto dir = InstallDir(productName);
  if (!dir) return std::nullopt;
  const std::string installed =
      *dir + platform::kPathSeparator + installedExeName(common::BaseName(exePath));
  // When no regular file exists at the installed name, there is no newer copy.
  if (!platform::IsRegularFile(installed)) return std::nullopt;
  auto v = ExecutableVersion(installed);
  // An unreadable version, a dev build or a version not above the running one yields nothing.
  // Installed 1.4.0 against running 1.3.2 gives the copy; 1.3.2 against 1.3.2 does not.
  if (!v || version::IsDevVersion(*v) || version::compareVersions(*v, runningVersion) <= 0)
    return std::nullopt;
  return InstalledCopy{installed, *v};
}

std::optional<InstalledCopy> NewerInstalledCopy(std::string_view productName) {
  auto exe = platform::ExecutablePath();
  if (!exe) return std::nullopt;
  // The installed copy is compared with the version built into this program.
  return newerInstalledCopyFor(*exe, version::BuildVersion, productName);
}

common::Result<std::string> SelfInstall(const Progress& progress, const Config& config) {
  auto exe = platform::ExecutablePath();
  if (!exe) return common::Fail(common::Errorf("locate exe: %w", exe.error()));
  return selfInstallFrom(*exe, progress, config);
}

}  // namespace updater

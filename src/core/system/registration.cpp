#include "core/system/registration.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/files.h"
#include "platform/desktop.h"

namespace core::system {
namespace {

std::string dirOf(const std::string& p) {
  size_t s = p.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : p.substr(0, s);
}

common::Status writeLauncher(const std::string& path, std::string_view product,
                             const std::string& exePath) {
  if (auto st = common::MkdirAll(dirOf(path), 0755); !st) return st;
  // Launchers must be executable to count as trusted on the common desktops.
  return common::WriteFileAtomic(path, platform::DesktopEntryText(product, exePath), 0755);
}

common::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return common::Fail(common::Error::FromErrno(errno, "remove", path));
  return common::Ok();
}

thread_local uint64_t walkTotal = 0;

}  // namespace

std::string UninstallKey(std::string_view productName) {
  return "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
         std::string(productName);
}

bool isNotFound(const common::Error& err) {
  return err.Errno() == ENOENT;
}

common::Result<uint32_t> dirSizeKB(const std::string& dir) {
  walkTotal = 0;
  int rc = ::nftw(
      dir.c_str(),
      [](const char*, const struct stat* st, int type, struct FTW*) {
        if (type == FTW_F && st) walkTotal += static_cast<uint64_t>(st->st_size);
        return 0;  // unreadable entries (FTW_NS, FTW_DNR) are skipped
      },
      16, FTW_PHYS);
  if (rc != 0) return common::Fail(common::Error::FromErrno(errno, "walk", dir));
  uint64_t kb = walkTotal / 1024;
  return kb >= (1ull << 32) ? 0xFFFFFFFFu : static_cast<uint32_t>(kb);
}

common::Status RegisterUninstall(const std::string& productName, const std::string& version,
                                 const std::string& installDir, const std::string& exePath,
                                 platform::Registry& reg) {
  if (productName.empty() || installDir.empty() || exePath.empty())
    return common::Fail("productName, installDir, exePath are required");
  const std::string key = UninstallKey(productName);
  const bool existed = reg.KeyExists(key);
  const std::string quoted = "\"" + exePath + "\"";
  (void)reg.SetString(key, "DisplayName", productName);
  if (!version.empty()) (void)reg.SetString(key, "DisplayVersion", version);
  (void)reg.SetString(key, "Publisher", productName);
  (void)reg.SetString(key, "InstallLocation", installDir);
  (void)reg.SetString(key, "DisplayIcon", exePath + ",0");
  (void)reg.SetString(key, "UninstallString", quoted + " --uninstall");
  (void)reg.SetString(key, "QuietUninstallString", quoted + " --uninstall --silent");
  (void)reg.SetDWord(key, "NoModify", 1);
  (void)reg.SetDWord(key, "NoRepair", 1);
  auto date = reg.GetString(key, "InstallDate");
  if (!existed || !date || date->empty()) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &local);
    (void)reg.SetString(key, "InstallDate", buf);
  }
  if (auto kb = dirSizeKB(installDir)) (void)reg.SetDWord(key, "EstimatedSize", *kb);
  // The menu entry is where a Linux desktop lists installed programs.
  if (auto entry = platform::MenuEntryPath(productName)) {
    if (auto st = writeLauncher(*entry, productName, exePath); !st) return st;
  }
  return common::Ok();
}

common::Status RegisterUninstall(const std::string& productName, const std::string& version,
                                 const std::string& installDir, const std::string& exePath) {
  platform::Registry reg;
  return RegisterUninstall(productName, version, installDir, exePath, reg);
}

common::Status UnregisterUninstall(const std::string& productName, platform::Registry& reg) {
  if (auto st = reg.DeleteTree(UninstallKey(productName)); !st && !isNotFound(st.error()))
    return st;
  if (auto entry = platform::MenuEntryPath(productName)) return removeFile(*entry);
  return common::Ok();
}

common::Status UnregisterUninstall(const std::string& productName) {
  platform::Registry reg;
  return UnregisterUninstall(productName, reg);
}

common::Status RemoveHWIDKey(const std::string& name, platform::Registry& reg) {
  if (auto st = reg.DeleteTree(platform::ProductKey(name)); !st && !isNotFound(st.error()))
    return st;
  return common::Ok();
}

common::Status RemoveHWIDKey(const std::string& name) {
  platform::Registry reg;
  return RemoveHWIDKey(name, reg);
}

common::Status CreateDesktopShortcut(const std::string& productName, const std::string& exePath) {
  auto path = platform::DesktopLauncherPath(productName);
  if (!path) return common::Fail(path.error());
  return writeLauncher(*path, productName, exePath);
}

}  // namespace core::system

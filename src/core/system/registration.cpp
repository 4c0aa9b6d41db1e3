/*
 * Writes and removes the per-user uninstall entry under the HKCU Uninstall key together with the
 * menu entry, and removes the product key. Each operation has a form that takes a Registry and a
 * form that builds one and delegates. Deletions treat a missing key as success. Registration fails
 * only when DisplayName or the menu entry cannot be written.
 */
#include "core/system/registration.h"

#include <cerrno>

#include "common/files.h"
#include "platform/desktop.h"
#include "platform/fileops.h"

namespace core::system {

// The name is appended unchanged, so "Foo" gives ...\Uninstall\Foo.
std::string UninstallKey(std::string_view productName) {
  return "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
         std::string(productName);
}

bool isNotFound(const common::Error& err) {
  return err.Errno() == ENOENT;
}

common::Result<uint32_t> dirSizeKB(const std::string& dir) {
  auto total = platform::TreeFileBytes(dir);
  if (!total) return common::Fail(total.error());
  // Integer division rounds down, so 5,000,000 bytes give 4882 KB.
  uint64_t kb = *total / 1024;
  // Sizes beyond the DWORD range are clamped to its maximum instead of wrapping.
  return kb >= (1ull << 32) ? 0xFFFFFFFFu : static_cast<uint32_t>(kb);
}

common::Status RegisterUninstall(const std::string& productName, const std::string& version,
                                 const std::string& installDir, const std::string& exePath,
                                 platform::Registry& reg) {
  if (productName.empty() || installDir.empty() || exePath.empty())
    return common::Fail("productName, installDir, exePath are required");
  const std::string key = UninstallKey(productName);
  // Checked before any write, because writing DisplayName creates the key.
  const bool existed = reg.KeyExists(key);
  // The quotes keep a path with spaces together as one argument in both uninstall commands.
  const std::string quoted = "\"" + exePath + "\"";
  // The first value creates the key: when that cannot be written, nothing is registered and
  // the caller must hear of it. Later single values are best effort.
  if (auto st = reg.SetString(key, "DisplayName", productName); !st) return st;
  if (!version.empty()) (void)reg.SetString(key, "DisplayVersion", version);
  (void)reg.SetString(key, "Publisher", productName);
  (void)reg.SetString(key, "InstallLocation", installDir);
  (void)reg.SetString(key, "DisplayIcon", exePath + ",0");
  (void)reg.SetString(key, "UninstallString", quoted + " --uninstall");
  (void)reg.SetString(key, "QuietUninstallString", quoted + " --uninstall --silent");
  (void)reg.SetDWord(key, "NoModify", 1);
  (void)reg.SetDWord(key, "NoRepair", 1);
  auto date = reg.GetString(key, "InstallDate");
  // The first InstallDate survives re-registration. It is written only when the key is new, or the
  // value is missing, unreadable or empty.
  if (!existed || !date || date->empty())
    (void)reg.SetString(key, "InstallDate", platform::LocalDateDigits());
  // If the folder walk fails, EstimatedSize is skipped and any earlier value stays.
  if (auto kb = dirSizeKB(installDir)) (void)reg.SetDWord(key, "EstimatedSize", *kb);
  // The menu entry's result becomes the whole call's result.
  return platform::RegisterMenuEntry(productName, exePath);
}

common::Status RegisterUninstall(const std::string& productName, const std::string& version,
                                 const std::string& installDir, const std::string& exePath) {
  platform::Registry reg;
  return RegisterUninstall(productName, version, installDir, exePath, reg);
}

common::Status UnregisterUninstall(const std::string& productName, platform::Registry& reg) {
  // A missing key is no error, so unregistering twice succeeds. Any other failure returns early,
  // and the menu entry is then not removed.
  if (auto st = reg.DeleteTree(UninstallKey(productName)); !st && !isNotFound(st.error()))
    return st;
  return platform::RemoveMenuEntry(productName);
}

common::Status UnregisterUninstall(const std::string& productName) {
  platform::Registry reg;
  return UnregisterUninstall(productName, reg);
}

common::Status RemoveHWIDKey(const std::string& name, platform::Registry& reg) {
  // As in UnregisterUninstall, an already absent key counts as removed.
  if (auto st = reg.DeleteTree(platform::ProductKey(name)); !st && !isNotFound(st.error()))
    return st;
  return common::Ok();
}

common::Status RemoveHWIDKey(const std::string& name) {
  platform::Registry reg;
  return RemoveHWIDKey(name, reg);
}

common::Status CreateDesktopShortcut(const std::string& productName, const std::string& exePath) {
  return platform::CreateShortcut(productName, exePath);
}

}  // namespace core::system

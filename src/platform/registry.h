#pragma once
// The system's registry as the client uses it: string and 32-bit number values under keys such
// as "HKCU\SOFTWARE\ostrel" (the root is the first part of the key path: "HKCU" or "HKLM").
// Keys and value names match without regard to ASCII letter case, as they do on Windows.
//
// On Windows this is the system registry itself (HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, the
// native 64-bit view; "HKEY_CURRENT_USER" and "HKEY_LOCAL_MACHINE" are accepted as roots too).
//
// The Linux store is one JSON file shared by every product of the family, written whole
// (temporary file, then rename) with mode 0600 and guarded by a file lock, so that concurrent
// processes and threads never lose each other's values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform {

// The key of the current user's settings of a product: "HKCU\SOFTWARE\<product>".
std::string ProductKey(std::string_view product);

class Registry {
 public:
  // The store of the current user (Linux: see DefaultRegistryPath; Windows: the registry).
  Registry();
  // A private store for tests and tools. Linux: kept in the given file. Windows: the path only
  // names the store: its keys live in a volatile subtree of the current user's hive,
  // "HKCU\Software\ostrel-registry\<hash of the path>\<root>\...", apart from every real key
  // and gone when the session ends (tests delete their keys earlier with DeleteTree).
  explicit Registry(std::string filePath);

  const std::string& FilePath() const { return path_; }

  // A missing key or value fails with "The system cannot find the file specified."
  // (errno ENOENT as payload); a value of the other type fails too.
  common::Result<std::string> GetString(std::string_view key, std::string_view name) const;
  common::Result<uint32_t> GetDWord(std::string_view key, std::string_view name) const;

  // Creates the key (and its parents) when missing.
  common::Status SetString(std::string_view key, std::string_view name, std::string_view value);
  common::Status SetDWord(std::string_view key, std::string_view name, uint32_t value);

  // Removes one value; a missing value is an error, as on Windows.
  common::Status DeleteValue(std::string_view key, std::string_view name);
  // Removes the key with all its values and sub-keys; a missing key is an error. A whole root
  // ("HKCU") of the Windows registry is refused.
  common::Status DeleteTree(std::string_view key);

  bool KeyExists(std::string_view key) const;
  // Value names of a key in stored order (empty when the key is missing).
  std::vector<std::string> ValueNames(std::string_view key) const;

 private:
  std::string path_;
};

// Linux: ${XDG_CONFIG_HOME:-$HOME/.config}/ostrel-registry/registry.json. Windows has no such
// file (an error).
common::Result<std::string> DefaultRegistryPath();

}  // namespace platform

/*
 * Builds the two per-product file paths, then reads and writes each file as a whole JSON document.
 * Each load reads the file anew, and each save rewrites it atomically in Encode's format. A
 * missing file is no error when loading.
 */
#include "core/storage/storage.h"

#include <cerrno>

#include "common/files.h"
#include "platform/paths.h"

namespace storage {

common::Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& productName) {
  auto appData = platform::AppData();
  if (!appData) return common::Fail(appData.error());
  std::string dir = common::JoinPath(*appData, productName);
  // The product folder holds the account's request id, which is enough to fetch its tunnel
  // configuration: private to the user, also when an earlier version made it 0755.
  if (auto st = common::MkdirPrivate(dir); !st) return common::Fail(st.error());
  return std::make_shared<FileStorage>(common::JoinPath(dir, "userdata.json"),
                                       common::JoinPath(dir, "preferences.json"));
}

common::Status FileStorage::Save(const std::optional<models::UserData>& userData) {
  // An empty optional is refused before any write, so an existing file is never replaced.
  if (!userData) return common::Fail("userData is nil");
  return common::WriteFileAtomic(filePath, Encode(*userData), 0644);
}

common::Result<std::optional<models::UserData>> FileStorage::Load() {
  auto data = common::ReadFile(filePath);
  if (!data) {
    // Only ENOENT means no record; permission and other read errors pass through.
    if (data.error().Errno() == ENOENT) return std::optional<models::UserData>{};
    return common::Fail(data.error());
  }
  auto rec = models::Unmarshal<models::UserData>(*data);
  // A file that exists but cannot be parsed is an error, not an absent record.
  if (!rec) return common::Fail(rec.error());
  return std::optional<models::UserData>(std::move(*rec));
}

common::Status FileStorage::Clear() {
  // Nothing checks for ENOENT here, so a second Clear fails.
  return common::RemoveFile(filePath);
}

common::Status FileStorage::SavePreferences(const std::optional<models::Preferences>& prefs) {
  if (!prefs) return common::Fail("preferences is nil");
  return common::WriteFileAtomic(prefsFilePath, Encode(*prefs), 0644);
}

common::Result<models::Preferences> FileStorage::LoadPreferences() {
  auto data = common::ReadFile(prefsFilePath);
  if (!data) {
    // Missing preferences become a default record, so every setting falls back to the product
    // default.
    if (data.error().Errno() == ENOENT) return models::Preferences{};
    return common::Fail(data.error());
  }
  return models::Unmarshal<models::Preferences>(*data);
}

}  // namespace storage

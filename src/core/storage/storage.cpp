#include "core/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/files.h"
#include "platform/paths.h"

namespace storage {

common::Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& productName) {
  auto appData = platform::AppData();
  if (!appData) return common::Fail(appData.error());
  std::string dir = (std::filesystem::path(*appData) / productName).string();
  if (auto st = common::MkdirAll(dir, 0755); !st) return common::Fail(st.error());
  return std::make_shared<FileStorage>(dir + "/userdata.json", dir + "/preferences.json");
}

common::Status FileStorage::Save(const std::optional<models::UserData>& userData) {
  if (!userData) return common::Fail("userData is nil");
  return common::WriteFileAtomic(filePath, Encode(*userData), 0644);
}

common::Result<std::optional<models::UserData>> FileStorage::Load() {
  auto data = common::ReadFile(filePath);
  if (!data) {
    if (data.error().Errno() == ENOENT) return std::optional<models::UserData>{};
    return common::Fail(data.error());
  }
  auto rec = models::Unmarshal<models::UserData>(*data);
  if (!rec) return common::Fail(rec.error());
  return std::optional<models::UserData>(std::move(*rec));
}

common::Status FileStorage::Clear() {
  if (::unlink(filePath.c_str()) != 0)
    return common::Fail(common::Error::FromErrno(errno, "remove", filePath));
  return {};
}

common::Status FileStorage::SavePreferences(const std::optional<models::Preferences>& prefs) {
  if (!prefs) return common::Fail("preferences is nil");
  return common::WriteFileAtomic(prefsFilePath, Encode(*prefs), 0644);
}

common::Result<models::Preferences> FileStorage::LoadPreferences() {
  auto data = common::ReadFile(prefsFilePath);
  if (!data) {
    if (data.error().Errno() == ENOENT) return models::Preferences{};
    return common::Fail(data.error());
  }
  return models::Unmarshal<models::Preferences>(*data);
}

}  // namespace storage

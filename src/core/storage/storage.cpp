#include "core/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/files.h"
#include "platform/paths.h"

namespace storage {

namespace {

// The product folder holds the account's request id, which is enough to fetch its tunnel
// configuration: private to the user (0700), also when an earlier version made it 0755.
// Parents are ordinary folders (0755).
common::Status makePrivateDir(const std::string& dir) {
  auto parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty()) {
    if (auto st = common::MkdirAll(parent, 0755); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return common::Fail(common::Error::FromErrno(errno, "mkdir", dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return common::Fail(common::Error::FromErrno(errno, "stat", dir));
  if (!S_ISDIR(st.st_mode)) return common::Fail(common::Error::FromErrno(ENOTDIR, "mkdir", dir));
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return common::Fail(common::Error::FromErrno(errno, "chmod", dir));
  return {};
}

}  // namespace

common::Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& productName) {
  auto appData = platform::AppData();
  if (!appData) return common::Fail(appData.error());
  std::string dir = (std::filesystem::path(*appData) / productName).string();
  if (auto st = makePrivateDir(dir); !st) return common::Fail(st.error());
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

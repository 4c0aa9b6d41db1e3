#include "core/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/paths.h"

namespace storage {

namespace {

common::Status mkdirAll(const std::string& dir) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return common::Fail(common::Error::FromErrno(errno, "mkdir", cur));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return common::Fail(common::Error::FromErrno(errno, "stat", dir));
  if (!S_ISDIR(st.st_mode)) return common::Fail(common::Error::FromErrno(ENOTDIR, "mkdir", dir));
  return {};
}

}  // namespace

common::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return common::Fail(common::Error::FromErrno(e, "read", path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

common::Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  auto fail = [&](int err, const char* op) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return common::Fail(common::Error::FromErrno(err, op, path));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno, "chmod");
  if (::fsync(fd) != 0) return fail(errno, "sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return common::Fail(common::Error::FromErrno(e, "close", path));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return common::Fail(common::Error::FromErrno(e, "rename", path));
  }
  return {};
}

common::Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& productName) {
  auto appData = platform::AppData();
  if (!appData) return common::Fail(appData.error());
  std::string dir = (std::filesystem::path(*appData) / productName).string();
  if (auto st = mkdirAll(dir); !st) return common::Fail(st.error());
  return std::make_shared<FileStorage>(dir + "/userdata.json", dir + "/preferences.json");
}

common::Status FileStorage::Save(const std::optional<models::UserData>& userData) {
  if (!userData) return common::Fail("userData is nil");
  return WriteFileAtomic(filePath, Encode(*userData));
}

common::Result<std::optional<models::UserData>> FileStorage::Load() {
  auto data = ReadFile(filePath);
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
  return WriteFileAtomic(prefsFilePath, Encode(*prefs));
}

common::Result<models::Preferences> FileStorage::LoadPreferences() {
  auto data = ReadFile(prefsFilePath);
  if (!data) {
    if (data.error().Errno() == ENOENT) return models::Preferences{};
    return common::Fail(data.error());
  }
  return models::Unmarshal<models::Preferences>(*data);
}

}  // namespace storage

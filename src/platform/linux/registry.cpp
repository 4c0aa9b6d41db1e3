#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "core/logger/logger.h"
#include "platform/paths.h"

namespace platform {
namespace {

using Json = nlohmann::ordered_json;

// The text Windows gives for a missing key or value; callers test the ENOENT payload.
common::Error notFound() {
  return common::Error::WithPayload("The system cannot find the file specified.",
                                    common::SysErrno{ENOENT});
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Key paths are compared without regard to case and with repeated or trailing separators
// ignored ("HKCU\\SOFTWARE\\x\\" is "HKCU\SOFTWARE\x").
std::string normalizeKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// A held flock on the store's lock file, released on destruction.
class FileLock {
  // A lock file left by a run under another user (root, through sudo) would block this user's
  // store for good; it holds no data, so it is replaced by one of this user when the folder
  // allows. Gives the new descriptor, or -1 with errno set.
  static int replaceForeignLock(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) {
      errno = EACCES;
      return -1;
    }
    if (::unlink(path.c_str()) != 0) return -1;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Another process of this user may have made the new one first.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) logger::Printf("[registry] replaced the lock file %s of another user", path);
    return fd;
  }

 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  common::Status Acquire(const std::string& path, bool exclusive) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno == EACCES) fd_ = replaceForeignLock(path);
    if (fd_ < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return common::Fail(common::Error::FromErrno(errno, "flock", path));
    }
    return common::Ok();
  }

 private:
  int fd_ = -1;
};

common::Status ensureDir(const std::string& dir) {
  return common::MkdirAll(dir, 0700);
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Payload of the error of a store whose content is damaged (it was read, but is no store).
struct damagedStore {};
// Payload of the error of a store that is there but cannot be read at all (no permission, a
// folder in its place): typically left behind by a run under another user.
struct unreadableStore {};

common::Result<Json> readStore(const std::string& path) {
  auto read = common::ReadFile(path);
  if (!read) {
    if (read.error().Errno() == ENOENT) return Json::object();
    return common::Fail(common::Error::WithPayload(
        "registry store " + path + " cannot be read: " + read.error().Text(), unreadableStore{}));
  }
  const std::string& text = *read;
  if (text.empty()) return Json::object();
  auto damaged = [&](const std::string& why) {
    return common::Fail(common::Error::WithPayload("registry store " + path + " is damaged: " + why,
                                                   damagedStore{}));
  };
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return damaged("not a JSON object");
  for (auto& [k, v] : j.items()) {
    if (!v.is_object()) return damaged("key " + k);
  }
  return j;
}

// Moves a damaged or unreadable store out of the way under a name that says so
// ("registry.json.damaged-20260102-150405", "registry.json.unreadable-...", a number added when
// taken), so that a fresh store can be written while the old bytes are kept for a look. Returns
// the new name.
common::Result<std::string> setAside(const std::string& path, std::string_view why) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string base = path + "." + std::string(why) + "-" + stamp;
  for (int n = 0; n < 100; ++n) {
    std::string name = n == 0 ? base : base + "-" + std::to_string(n);
    // Never replace an existing name, so an earlier kept copy is never lost. A rename moves
    // what link() cannot (a folder, another user's file under protected hard links).
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
      return name;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS)
      return common::Fail(common::Error::FromErrno(errno, "rename", path));
    // A file system without no-replace renames: link() does not replace either.
    if (::link(path.c_str(), name.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) {
        int err = errno;
        ::unlink(name.c_str());
        return common::Fail(common::Error::FromErrno(err, "remove", path));
      }
      return name;
    }
    if (errno != EEXIST) return common::Fail(common::Error::FromErrno(errno, "link", name));
  }
  return common::Fail("registry store " + path + ": no free name to keep the old store");
}

common::Status writeStore(const std::string& path, const Json& j) {
  return common::WriteFileAtomic(path, j.dump(2), 0600);
}

// The stored spelling of a key path, or end().
Json::iterator findKey(Json& j, std::string_view key) {
  std::string want = normalizeKey(key);
  for (auto it = j.begin(); it != j.end(); ++it)
    if (equalFold(it.key(), want)) return it;
  return j.end();
}

Json::iterator findValue(Json& k, std::string_view name) {
  for (auto it = k.begin(); it != k.end(); ++it)
    if (equalFold(it.key(), name)) return it;
  return k.end();
}

// A store of this user that lost its permission bits (chmod 000, a careless copy) is given
// back to its owner; its values stay. Gives true when the access was restored.
bool restoreAccess(const std::string& path, const common::Error& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  if (::chmod(path.c_str(), 0600) != 0) return false;
  logger::Printf("[registry] %s; gave its owner access again", why.Text());
  return true;
}

// The whole store, read under the shared lock.
common::Result<Json> readLocked(const std::string& path) {
  if (path.empty()) return common::Fail("registry store path is empty");
  if (auto st = ensureDir(dirOf(path)); !st) return common::Fail(st.error());
  FileLock lock;
  if (auto st = lock.Acquire(path + ".lock", false); !st) return common::Fail(st.error());
  auto j = readStore(path);
  if (!j && j.error().As<unreadableStore>() && restoreAccess(path, j.error())) j = readStore(path);
  return j;
}

// Read-modify-write under the exclusive lock; an error from `fn` abandons the change and
// leaves the file as it was.
common::Status modifyLocked(const std::string& path,
                            const std::function<common::Status(Json&)>& fn) {
  if (path.empty()) return common::Fail("registry store path is empty");
  if (auto st = ensureDir(dirOf(path)); !st) return st;
  FileLock lock;
  if (auto st = lock.Acquire(path + ".lock", true); !st) return st;
  auto j = readStore(path);
  if (!j && j.error().As<unreadableStore>() && restoreAccess(path, j.error())) j = readStore(path);
  if (!j && (j.error().As<damagedStore>() || j.error().As<unreadableStore>())) {
    // A damaged or unreadable store would refuse every write for good (and the device id would
    // change on every start): keep it aside and start a fresh one. When it cannot be moved
    // (a folder of another user), the write fails and says why.
    auto kept = setAside(path, j.error().As<damagedStore>() ? "damaged" : "unreadable");
    if (!kept)
      return common::Fail(
          common::Errorf("%s; it cannot be kept aside: %s", j.error().Text(), kept.error().Text()));
    logger::Printf("[registry] %s; kept it as %s and started a fresh store", j.error().Text(),
                   *kept);
    j = Json::object();
  }
  if (!j) return common::Fail(j.error());
  if (auto st = fn(*j); !st) return st;
  return writeStore(path, *j);
}

}  // namespace

std::string ProductKey(std::string_view product) {
  return "HKCU\\SOFTWARE\\" + std::string(product);
}

common::Result<std::string> DefaultRegistryPath() {
  auto cfg = UserConfigDir();
  if (!cfg) return common::Fail(cfg.error());
  return *cfg + "/ostrel-registry/registry.json";
}

Registry::Registry() {
  if (auto p = DefaultRegistryPath()) path_ = *p;
}

Registry::Registry(std::string filePath) : path_(std::move(filePath)) {}

common::Result<std::string> Registry::GetString(std::string_view key, std::string_view name) const {
  auto j = readLocked(path_);
  if (!j) return common::Fail(j.error());
  auto k = findKey(*j, key);
  if (k == j->end()) return common::Fail(notFound());
  auto v = findValue(*k, name);
  if (v == k->end()) return common::Fail(notFound());
  if (!v->is_string())
    return common::Fail("registry value " + std::string(name) + " is not a text");
  return v->get<std::string>();
}

common::Result<uint32_t> Registry::GetDWord(std::string_view key, std::string_view name) const {
  auto j = readLocked(path_);
  if (!j) return common::Fail(j.error());
  auto k = findKey(*j, key);
  if (k == j->end()) return common::Fail(notFound());
  auto v = findValue(*k, name);
  if (v == k->end()) return common::Fail(notFound());
  if (!v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX)
    return common::Fail("registry value " + std::string(name) + " is not a 32-bit number");
  return static_cast<uint32_t>(v->get<uint64_t>());
}

namespace {
common::Status setValue(const std::string& path, std::string_view key, std::string_view name,
                        Json value) {
  std::string nk = normalizeKey(key);
  if (nk.empty()) return common::Fail("registry key is empty");
  return modifyLocked(path, [&](Json& j) -> common::Status {
    auto k = findKey(j, nk);
    if (k == j.end()) {
      // Creating a key creates its parents, as RegCreateKeyEx does.
      for (size_t pos = nk.find('\\'); pos != std::string::npos; pos = nk.find('\\', pos + 1)) {
        std::string parent = nk.substr(0, pos);
        if (findKey(j, parent) == j.end()) j[parent] = Json::object();
      }
      j[nk] = Json::object();
      k = findKey(j, nk);
    }
    auto v = findValue(*k, name);
    if (v != k->end())
      *v = std::move(value);
    else
      (*k)[std::string(name)] = std::move(value);
    return common::Ok();
  });
}
}  // namespace

common::Status Registry::SetString(std::string_view key, std::string_view name,
                                   std::string_view value) {
  return setValue(path_, key, name, Json(std::string(value)));
}

common::Status Registry::SetDWord(std::string_view key, std::string_view name, uint32_t value) {
  return setValue(path_, key, name, Json(value));
}

common::Status Registry::DeleteValue(std::string_view key, std::string_view name) {
  return modifyLocked(path_, [&](Json& j) -> common::Status {
    auto k = findKey(j, key);
    if (k == j.end()) return common::Fail(notFound());
    auto v = findValue(*k, name);
    if (v == k->end()) return common::Fail(notFound());
    k->erase(v);
    return common::Ok();
  });
}

common::Status Registry::DeleteTree(std::string_view key) {
  std::string nk = normalizeKey(key);
  return modifyLocked(path_, [&](Json& j) -> common::Status {
    if (findKey(j, nk) == j.end()) return common::Fail(notFound());
    Json kept = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      bool inside = equalFold(k, nk) || (k.size() > nk.size() && k[nk.size()] == '\\' &&
                                         equalFold(std::string_view(k).substr(0, nk.size()), nk));
      if (!inside) kept[k] = *it;
    }
    j = std::move(kept);
    return common::Ok();
  });
}

bool Registry::KeyExists(std::string_view key) const {
  auto j = readLocked(path_);
  return j && findKey(*j, key) != j->end();
}

std::vector<std::string> Registry::ValueNames(std::string_view key) const {
  std::vector<std::string> out;
  auto j = readLocked(path_);
  if (!j) return out;
  auto k = findKey(*j, key);
  if (k == j->end()) return out;
  for (auto it = k->begin(); it != k->end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace platform

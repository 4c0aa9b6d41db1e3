/*
 * Chooses and prepares the product's data directory: /var/lib/<product> when running as root,
 * otherwise a folder under the user's local state folder from LocalAppData. CreateDataDirectory
 * makes the missing parent folders, resolves them to their real path and hands the result to
 * PreparePrivateDirectory. That step creates the last folder with mode 0700 and refuses a link, a
 * non-directory, another owner or a path that resolves elsewhere, narrowing the mode if group or
 * others hold any bit.
 */
#include "platform/datadir.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/paths.h"

namespace platform {

common::Result<std::string> DataDirectoryBase(std::string_view product) {
  if (::geteuid() == 0) return "/var/lib/" + std::string(product);
  auto state = LocalAppData();
  if (!state) return common::Fail(state.error());
  return *state + "/" + std::string(product);
}

common::Result<std::string> CreateDataDirectory(const std::string& baseIn) {
  std::string base = baseIn;
  // For "/home/u/.local/state/prod" the parent is "/home/u/.local/state".
  std::string parent = base.substr(0, base.rfind('/'));
  // The user's state folder may not exist yet (~/.local/state on a fresh account).
  for (size_t at = 1; ::geteuid() != 0 && at <= parent.size(); at++) {
    // Each pass makes one more prefix: "/home", "/home/u", "/home/u/.local", then the whole
    // parent; an existing folder (EEXIST) is passed over, and root skips the loop.
    at = std::min(parent.find('/', at), parent.size());
    std::string part = parent.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return common::Fail(common::Error::FromErrno(errno, "mkdir", part));
  }
  char real[PATH_MAX];
  // Resolve the parents once, so that the final check compares like with like.
  if (!parent.empty() && ::realpath(parent.c_str(), real))
    base = std::string(real) + base.substr(base.rfind('/'));
  // With the parents resolved, a parent reached through a link becomes its real path plus "/prod",
  // so the realpath comparison below can match.
  return PreparePrivateDirectory(base);
}

common::Result<std::string> PreparePrivateDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return common::Fail(common::Error::FromErrno(errno, "mkdir", dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return common::Fail(common::Error::FromErrno(errno, "lstat", dir));
  // lstat reports the link itself instead of its target.
  if (S_ISLNK(st.st_mode)) return common::Fail("Data directory is reparse point");
  if (!S_ISDIR(st.st_mode)) return common::Fail("Data directory is actually a file");
  // Nobody else may read the log or plant files beside it.
  if (st.st_uid != ::geteuid()) return common::Fail("Data directory belongs to another user");
  char real[PATH_MAX];
  if (!::realpath(dir.c_str(), real))
    return common::Fail(common::Error::FromErrno(errno, "realpath", dir));
  // Trailing slashes go before the comparison: "/var/lib/p/" becomes "/var/lib/p", and any link
  // along the path makes realpath differ and fails here.
  std::string expected = dir;
  while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
  if (expected != real) return common::Fail("Data directory jumped to unexpected location");
  // Any group or other bit, such as 0755, is narrowed to 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return common::Fail(common::Error::FromErrno(errno, "chmod", dir));
  // The path is returned without its trailing slashes.
  return expected;
}

}  // namespace platform

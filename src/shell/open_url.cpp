/*
 * Checks which URLs the page may hand to the desktop, and takes the single-instance lock for the
 * shells. OpenURLInSystemBrowser refuses any URL that IsOpenableURL rejects before calling the
 * platform opener. takeSingleInstance gives an owning pointer whose lifetime holds the lock, an
 * empty pointer once a running copy has been told, or an error.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "common/format.h"
#include "platform/desktop_shell.h"
#include "platform/instance_lock.h"
#include "shell/shell.h"

namespace shell {

bool IsOpenableURL(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "http" || scheme == "https") {
    return url.substr(colon).starts_with("://") && url.size() > colon + 3;
  }
  if (scheme == "mailto" || scheme == "tg") return url.size() > colon + 1;
  return false;
}

common::Status OpenURLInSystemBrowser(const std::string& url) {
  if (!IsOpenableURL(url)) {
    return common::Fail(common::Sprintf("refusing to open %q: only web and mail links open", url));
  }
  return platform::OpenURL(url);
}

namespace internal {

common::Result<std::shared_ptr<void>> takeSingleInstance(const SingleInstanceLock& lock) {
  // Without an id there is no lock: a dummy non-null pointer lets the caller go on as the only
  // copy.
  if (lock.uniqueId.empty()) return std::shared_ptr<void>(std::make_shared<int>(0));
  // Two tries: the holder may end between our bind and our connect.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto si = platform::AcquireInstanceLock(lock.uniqueId, lock.onSecondInstanceLaunch);
    if (!si) return common::Fail(si.error());
    if ((*si)->Acquired()) return std::shared_ptr<void>(std::move(*si));
    if ((*si)->NotifyHolder()) return std::shared_ptr<void>();
  }
  return common::Fail("single-instance lock: the running copy does not answer");
}

}  // namespace internal

}  // namespace shell

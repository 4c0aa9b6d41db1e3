/*
 * Linux form of OwnerOnly: true only when a file's mode is exactly 0600.
 */
#include <sys/stat.h>

#include <string>

namespace httpclienttest {

bool OwnerOnly(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
}

}  // namespace httpclienttest

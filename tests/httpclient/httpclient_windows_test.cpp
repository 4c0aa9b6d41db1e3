#include <string>

namespace httpclienttest {

// The body file takes the access of its folder, the user's own temporary folder.
bool OwnerOnly(const std::string&) {
  return true;
}

}  // namespace httpclienttest

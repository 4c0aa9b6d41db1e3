#include "platform/resolve.h"

#include <system_error>

namespace platform {

// getaddrinfo reports Winsock error codes, which are system error codes.
std::string AddressLookupErrorText(int code) {
  return std::system_category().message(code);
}

}  // namespace platform

/*
 * Turns an address-lookup error code into getaddrinfo's message text.
 */
#include "platform/resolve.h"

#include <netdb.h>

namespace platform {

std::string AddressLookupErrorText(int code) {
  return gai_strerror(code);
}

}  // namespace platform

/*
 * Reports no system root certificates: the returned list is always empty.
 */
#include "platform/rootcerts.h"

namespace platform {

std::vector<std::vector<uint8_t>> SystemRootCertificates() {
  return {};
}

}  // namespace platform

/*
 * Builds the Linux manager, which adds no system checks.
 */
#include "vless/manager.h"

namespace vless {

std::unique_ptr<tunnel::Manager> NewManager(std::string_view product, proxycore::ProxyCore& core) {
  return std::make_unique<linuxManager>(product, core);
}

}  // namespace vless

/*
 * Windows manager: construction is the shared one, and checkSystemReady fails a connect with the
 * error it gets when the running Wintun driver's version cannot be read.
 */
#include "vless/manager.h"
#include "wintun/wintun.h"

namespace vless {

windowsManager::windowsManager(std::string_view product, proxycore::ProxyCore& core)
    : managerBase(product, core) {}

common::Status windowsManager::checkSystemReady() {
  auto version = wintun::RunningDriverVersion();
  if (!version) return common::Fail(version.error());
  return common::Ok();
}

std::unique_ptr<tunnel::Manager> NewManager(std::string_view product, proxycore::ProxyCore& core) {
  return std::make_unique<windowsManager>(product, core);
}

}  // namespace vless

/*
 * Builds the Windows manager, whose connect first asks Wintun for the running driver's version and
 * fails with that call's error when it gets none.
 */
#include "awg/manager.h"
#include "wintun/wintun.h"

namespace awg {

windowsManager::windowsManager(std::string_view product) : managerBase(product) {}

common::Status windowsManager::checkSystemReady() {
  auto version = wintun::RunningDriverVersion();
  if (!version) return common::Fail(version.error());
  return common::Ok();
}

std::unique_ptr<tunnel::Manager> NewManager(std::string_view product) {
  return std::make_unique<windowsManager>(product);
}

}  // namespace awg

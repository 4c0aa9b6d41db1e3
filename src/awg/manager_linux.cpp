/*
 * Builds the Linux manager, which adds no system check to the shared behaviour.
 */
#include "awg/manager.h"

namespace awg {

std::unique_ptr<tunnel::Manager> NewManager(std::string_view product) {
  return std::make_unique<linuxManager>(product);
}

}  // namespace awg

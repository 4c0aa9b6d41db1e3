// PLACEHOLDER: the uninstall flow is built separately. Until it lands, "--uninstall" reports
// that it is not available and changes nothing.

#include <cstdio>
#include <string>

#include "core/logger/logger.h"
#include "core/run/uninstall.h"

namespace run {

void RunUninstall(std::string_view product, bool silent) {
  logger::Printf("[uninstall] uninstall is not available in this build yet (product %s, silent %t)",
                 std::string(product), silent);
}

}  // namespace run

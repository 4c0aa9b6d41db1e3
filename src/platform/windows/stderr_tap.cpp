#include "platform/stderr_tap.h"

namespace platform {

common::Status TapStandardError(std::function<void(std::string_view line)>, size_t) {
  // A thread reading a pipe would lose exactly the lines written just before an abort; until
  // there is a helper process for it, fatal output stays on standard error.
  return common::Fail("fatal output capture is not available on Windows");
}

void UntapStandardError() {}

}  // namespace platform

/*
 * Linux answers: the fixed null device path, the plain error wordings, and close for sockets.
 */
#include <unistd.h>

#include "common/test_system.h"

namespace testutil {

const char* NullDevice() {
  return "/dev/null";
}

std::string RefusedConnectionText() {
  return "connect: connection refused";
}

std::string NoSuchFileText() {
  return "no such file or directory";
}

void CloseSocket(intptr_t s) {
  ::close(static_cast<int>(s));
}

}  // namespace testutil

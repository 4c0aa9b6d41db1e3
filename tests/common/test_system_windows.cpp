/*
 * Windows answers: the error wordings come from SystemMessage for the given code, so they match
 * the text of the system running the tests.
 */
#include <winsock2.h>

#include "common/test_system.h"
#include "platform/windows/common/wide.h"

namespace testutil {

const char* NullDevice() {
  return "NUL";
}

std::string RefusedConnectionText() {
  return "connectex: " + platform::win::SystemMessage(WSAECONNREFUSED);
}

std::string NoSuchFileText() {
  return platform::win::SystemMessage(ERROR_FILE_NOT_FOUND);
}

void CloseSocket(intptr_t s) {
  closesocket(static_cast<SOCKET>(s));
}

}  // namespace testutil

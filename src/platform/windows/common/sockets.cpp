#include "platform/sockets.h"

#include <mutex>

#include "platform/windows/common/wide.h"

namespace platform {

// Started once and kept for the life of the process: nothing here calls WSACleanup, since
// sockets may be in use by any thread until exit.
void InitSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string ConnectErrorText(long code) {
  return win::Win32Error(static_cast<DWORD>(code), "connectex", "").Text();
}

}  // namespace platform

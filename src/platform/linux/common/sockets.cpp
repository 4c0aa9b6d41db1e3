#include "platform/sockets.h"

#include <cctype>
#include <cstring>

namespace platform {

void InitSockets() {}

std::string ConnectErrorText(long code) {
  // The system's texts in lower case, as the rest of the error texts are.
  std::string msg = std::strerror(static_cast<int>(code));
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return "connect: " + msg;
}

}  // namespace platform

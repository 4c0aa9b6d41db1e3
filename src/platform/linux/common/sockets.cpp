#include "platform/sockets.h"

namespace platform {

void InitSockets() {}

}  // namespace platform

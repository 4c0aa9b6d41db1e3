#pragma once
// Between the net-socket layer's endpoints and the system's socket addresses, for code that
// makes the socket calls itself (the net-socket implementations, the engine's UDP binds).

#include "platform/netsocket.h"
#include "platform/sockets.h"

namespace platform {

// Fills `ss` with the endpoint and returns the address's length.
socklen_t ToSockaddr(const NetEndpoint& e, sockaddr_storage& ss);
NetEndpoint FromSockaddr(const sockaddr_storage& ss);

}  // namespace platform

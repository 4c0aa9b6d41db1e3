#pragma once
// The UAPI line protocol over one connection, whatever carries it (a UNIX socket, a named pipe).

#include <cstddef>
#include <functional>
#include <string_view>

#include "device/device.h"

namespace device::uapi {

struct Connection {
  // Reads up to cap bytes: how many, 0 once the peer ended the connection or the server stops,
  // -1 on an error.
  std::function<long(char* buf, size_t cap)> read;
  // Writes all of the bytes; false on an error.
  std::function<bool(std::string_view)> write;
};

// Answers "get=1" and "set=1" requests until the connection ends. An unknown request, an
// overlong one or a broken one ends it (an unknown one after the answer "errno=-22").
void ServeConnection(Device& dev, const Connection& conn);

}  // namespace device::uapi

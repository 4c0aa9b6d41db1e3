#include "platform/netconfig.h"

#include <cstring>

#include "platform/sockets.h"

namespace platform {

bool NetAddress::IsZero() const {
  for (size_t i = 0; i < Len(); ++i)
    if (bytes[i]) return false;
  return true;
}

std::string NetAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(family == NetFamily::kIPv4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool NetAddress::operator==(const NetAddress& o) const {
  return family == o.family && std::memcmp(bytes.data(), o.bytes.data(), Len()) == 0;
}

std::string NetPrefix::String() const {
  return address.String() + "/" + std::to_string(length);
}

}  // namespace platform

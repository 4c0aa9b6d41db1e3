/*
 * Converts between NetEndpoint and the system's socket addresses: ToSockaddr fills a zeroed
 * sockaddr_storage with the port in network byte order, and FromSockaddr reads it back into host
 * order.
 */
#include "platform/netsocket_sockaddr.h"

#include <cstring>

namespace platform {

socklen_t ToSockaddr(const NetEndpoint& e, sockaddr_storage& ss) {
  // Zeroing first leaves the IPv6 flow info and scope id at 0.
  std::memset(&ss, 0, sizeof ss);
  if (e.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(e.port);
    std::memcpy(&a->sin6_addr, e.bytes.data(), 16);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(e.port);
  std::memcpy(&a->sin_addr, e.bytes.data(), 4);
  return sizeof *a;
}

NetEndpoint FromSockaddr(const sockaddr_storage& ss) {
  NetEndpoint e;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.v6 = true;
    std::memcpy(e.bytes.data(), &a->sin6_addr, 16);
    e.port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(e.bytes.data(), &a->sin_addr, 4);
    e.port = ntohs(a->sin_port);
  }
  return e;
}

}  // namespace platform

// The DNS servers of the adapters that are up, from the IP Helper's adapter list.

#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>

#include "platform/dnsservers.h"

namespace platform {

std::vector<NetAddress> SystemResolvers() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; i++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_UNICAST, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  std::vector<NetAddress> out;
  if (rc != ERROR_SUCCESS) return out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
      const sockaddr* sa = d->Address.lpSockaddr;
      if (!sa) continue;
      NetAddress n;
      if (sa->sa_family == AF_INET) {
        n.family = NetFamily::kIPv4;
        std::memcpy(n.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        if (n.bytes[0] == 127) continue;
      } else if (sa->sa_family == AF_INET6) {
        n.family = NetFamily::kIPv6;
        std::memcpy(n.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr)) continue;
      } else {
        continue;
      }
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
  }
  return out;
}

}  // namespace platform

// The DNS servers of the adapters that are up, from the IP Helper's adapter list.

#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>

#include "platform/dnsservers.h"
#include "platform/windows/adapters.h"

namespace platform {

// Each address of an adapter's DNS server list becomes one entry, in the order the adapters and
// their lists give them, each address at most once.
std::vector<NetAddress> SystemResolvers() {
  // The skip flags leave out the adapters' own unicast, anycast and multicast lists, which this
  // function never reads.
  win::AdapterList list = win::ReadAdapters(
      AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_UNICAST);
  std::vector<NetAddress> out;
  for (auto* a = list.First(); a; a = a->Next) {
    // An adapter that is down contributes no resolvers.
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
      const sockaddr* sa = d->Address.lpSockaddr;
      if (!sa) continue;
      NetAddress n;
      if (sa->sa_family == AF_INET) {
        n.family = NetFamily::kIPv4;
        std::memcpy(n.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        // A resolver on 127.x.x.x is the machine itself, so it is skipped like the IPv6 loopback.
        if (n.bytes[0] == 127) continue;
      } else if (sa->sa_family == AF_INET6) {
        n.family = NetFamily::kIPv6;
        std::memcpy(n.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr)) continue;
      } else {
        continue;
      }
      // The first copy is kept, so the first adapter to list an address decides its place.
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
  }
  return out;
}

}  // namespace platform

/*
 * Resolves a host name to its IPv4 and IPv6 addresses through getaddrinfo and turns resolver error
 * codes into a LookupFailure with a kind and readable text. It also reports the seconds since
 * boot, and tells whether any default route exists by reading the kernel's IPv4 and IPv6 route
 * tables under /proc. The three functions share no state and may be called in any order.
 */
#include "platform/hostlookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

common::expected<std::vector<HostAddress>, LookupFailure> LookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type and protocol gives one result per address; with both left open
  // getaddrinfo repeats each address once per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    LookupFailure f;
    f.code = rc;
    // Any code not named here keeps whatever kind a fresh LookupFailure starts with; only the code
    // and text are set for it.
    if (rc == EAI_AGAIN)
      f.kind = LookupFailure::kTemporary;
    else if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY)
      f.kind = LookupFailure::kHostNotFound;
    // EAI_SYSTEM means the real cause is in errno, so both texts are joined.
    f.text = rc == EAI_SYSTEM ? std::string(gai_strerror(rc)) + ": " + strerror(errno)
                              : std::string(gai_strerror(rc));
    return common::unexpected<LookupFailure>(std::move(f));
  }
  std::vector<HostAddress> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      HostAddress h;
      std::memcpy(h.bytes.data(), &sin->sin_addr.s_addr, 4);
      h.len = 4;
      out.push_back(h);
    } else if (a->ai_family == AF_INET6 && a->ai_addr) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      HostAddress h;
      std::memcpy(h.bytes.data(), sin6->sin6_addr.s6_addr, 16);
      h.len = 16;
      // The scope id is kept so that a link-local address stays usable.
      h.scope = sin6->sin6_scope_id;
      out.push_back(h);
    }
  }
  freeaddrinfo(res);
  // An answer holding only other address families counts as not found, with the EAI_NONAME text.
  if (out.empty())
    return common::unexpected<LookupFailure>(
        LookupFailure{LookupFailure::kHostNotFound, EAI_NONAME, gai_strerror(EAI_NONAME)});
  return out;
}

double SystemUptimeSeconds() {
  timespec ts{};
  // CLOCK_BOOTTIME also counts time spent suspended; a failed read gives 0.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  // For example, tv_sec 12 and tv_nsec 500000000 give 12.5.
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

bool InternetConnected() {
  std::ifstream v4("/proc/net/route");
  std::string line;
  // The IPv4 table opens with a column header; the IPv6 table below has none.
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream in(line);
    std::string iface, dest;
    in >> iface >> dest;
    if (dest == "00000000") return true;
  }
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream in(line);
    std::string dest, plen, src, splen, next, metric, ref, use, flags, dev;
    in >> dest >> plen >> src >> splen >> next >> metric >> ref >> use >> flags >> dev;
    // A default IPv6 route has 32 zero digits and prefix length "00"; one on "lo" is not counted.
    if (dest == std::string(32, '0') && plen == "00" && dev != "lo") return true;
  }
  return false;
}

}  // namespace platform

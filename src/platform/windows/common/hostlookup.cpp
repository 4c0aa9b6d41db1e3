/*
 * Name resolution, uptime and a connectivity flag on Windows. LookupHost asks GetAddrInfoW for
 * addresses of both families and keeps the IPv4 and IPv6 results in the order given. Failures
 * carry a kind the caller can act on.
 */
#include "platform/hostlookup.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After windows.h (through winsock2.h), whose types it uses.
#include <wininet.h>

#include <cstring>

#include "platform/sockets.h"
#include "platform/windows/common/wide.h"

namespace platform {

common::expected<std::vector<HostAddress>, LookupFailure> LookupHost(const std::string& name) {
  // Winsock must be started before GetAddrInfoW; InitSockets does this once per process.
  InitSockets();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // The UDP hints yield one entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  ADDRINFOW* res = nullptr;
  int rc = GetAddrInfoW(win::Widen(name).c_str(), nullptr, &hints, &res);
  // Only WSATRY_AGAIN and WSAHOST_NOT_FOUND get a kind; every other code keeps the kind
  // LookupFailure starts with.
  auto failure = [](int code) {
    LookupFailure f;
    f.code = code;
    if (code == WSATRY_AGAIN)
      f.kind = LookupFailure::kTemporary;
    else if (code == WSAHOST_NOT_FOUND)
      f.kind = LookupFailure::kHostNotFound;
    f.text = win::SystemMessage(static_cast<DWORD>(code));
    return common::unexpected<LookupFailure>(std::move(f));
  };
  if (rc != 0) return failure(rc);
  std::vector<HostAddress> out;
  for (ADDRINFOW* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      HostAddress h;
      std::memcpy(h.bytes.data(), &sin->sin_addr, 4);
      h.len = 4;
      out.push_back(h);
    } else if (a->ai_family == AF_INET6 && a->ai_addr) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      HostAddress h;
      std::memcpy(h.bytes.data(), &sin6->sin6_addr, 16);
      h.len = 16;
      h.scope = sin6->sin6_scope_id;
      out.push_back(h);
    }
  }
  FreeAddrInfoW(res);
  // An answer with no IPv4 or IPv6 entry is reported as host not found.
  if (out.empty()) return failure(WSAHOST_NOT_FOUND);
  return out;
}

double SystemUptimeSeconds() {
  // GetTickCount64 counts milliseconds since boot, so 90500 gives 90.5.
  return static_cast<double>(GetTickCount64()) / 1000.0;
}

bool InternetConnected() {
  DWORD flags = 0;
  return InternetGetConnectedState(&flags, 0) != FALSE;
}

}  // namespace platform

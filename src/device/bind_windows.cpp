// The engine's outer side on Windows: one Winsock UDP socket per family. A receiver waits on an
// event that Winsock signals when a datagram is queued (WSAEventSelect) together with a stop
// event of the opening it began in, so that Close (or the next Open) wakes it at once instead of
// at the end of its timeout.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "device/bind.h"
#include "platform/netsocket_sockaddr.h"
#include "platform/windows/common/wide.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace device {
namespace {

constexpr int kSocketBuffer = 7 << 20;

// Socket handles are 32-bit significant on every Windows (they are shared with 32-bit
// processes), so they fit the bind's int slots; -1 is INVALID_SOCKET.
SOCKET Sock(int fd) {
  return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned>(fd));
}

// The events of one opening of a bind: a readable event per socket and a manual-reset stop event.
// Every Open makes new ones and stops the previous opening's, and a receiver keeps the set it
// began with until it returns. One stop event for the bind's whole life would be set by Close
// and cleared by an Open right after: a receiver not yet in its wait in between (or one whose
// sockets a second Open closed) would miss the stop and wait out its timeout.
struct Waits {
  WSAEVENT readable[Bind::kMaxSockets] = {WSA_INVALID_EVENT, WSA_INVALID_EVENT};
  HANDLE stop = nullptr;
  std::atomic<bool> stopped{false};  // the stop event's state, without a system call to read it
  void Stop() {
    stopped = true;
    SetEvent(stop);
  }
  ~Waits() {
    for (WSAEVENT e : readable)
      if (e != WSA_INVALID_EVENT) WSACloseEvent(e);
    if (stop) CloseHandle(stop);
  }
};

// The current opening of each bind, from its Open until it is destroyed.
std::mutex gWaitsMu;
std::unordered_map<const Bind*, std::shared_ptr<Waits>>& WaitsTable() {
  static auto* table = new std::unordered_map<const Bind*, std::shared_ptr<Waits>>();
  return *table;
}

std::shared_ptr<Waits> FindWaits(const Bind* b) {
  std::lock_guard lk(gWaitsMu);
  auto it = WaitsTable().find(b);
  return it == WaitsTable().end() ? nullptr : it->second;
}

void StopWaits(const Bind* b) {
  if (auto w = FindWaits(b)) w->Stop();
}

// A fresh set of events, made the bind's current one; the previous set is stopped, so that its
// receivers return.
common::Result<std::shared_ptr<Waits>> RenewWaits(const Bind* b) {
  auto w = std::make_shared<Waits>();
  for (WSAEVENT& e : w->readable) {
    e = WSACreateEvent();
    if (e == WSA_INVALID_EVENT) {
      StopWaits(b);
      return common::Fail(platform::win::Win32Error(DWORD(WSAGetLastError()), "listen udp", ""));
    }
  }
  w->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!w->stop) {
    StopWaits(b);
    return common::Fail(platform::win::Win32Error(GetLastError(), "listen udp", ""));
  }
  std::lock_guard lk(gWaitsMu);
  auto& slot = WaitsTable()[b];
  if (slot) slot->Stop();
  slot = w;
  return w;
}

void DropWaits(const Bind* b) {
  std::lock_guard lk(gWaitsMu);
  WaitsTable().erase(b);
}

int OpenSocket(int family, uint16_t port, WSAEVENT readable, int* err) {
  platform::InitSockets();
  SOCKET s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    *err = WSAGetLastError();
    return -1;
  }
  auto fail = [&] {
    *err = WSAGetLastError();
    closesocket(s);
    return -1;
  };
  DWORD one = 1;
  if (family == AF_INET6)
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof(one));
  int size = kSocketBuffer;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size));
  // Without this, an ICMP port unreachable for an earlier send surfaces as WSAECONNRESET on the
  // next receive; a peer that went away must not look like a broken socket.
  BOOL reportReset = FALSE;
  DWORD got = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &reportReset, sizeof(reportReset), nullptr, 0, &got, nullptr,
           nullptr);
  sockaddr_storage ss;
  const socklen_t len = platform::ToSockaddr(
      platform::NetEndpoint{.v6 = family == AF_INET6, .bytes = {}, .port = port}, ss);
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail();
  // Also makes the socket non-blocking.
  if (WSAEventSelect(s, readable, FD_READ) != 0) return fail();
  return static_cast<int>(s);
}

uint16_t LocalPort(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof(ss);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

void CloseSockets(int* fds) {
  for (int k = 0; k < Bind::kMaxSockets; k++) {
    if (fds[k] >= 0) closesocket(Sock(fds[k]));
    fds[k] = -1;
  }
}

// The interface binding is remembered as the decimal index ("" for none).
uint32_t StoredIndex(const std::string& s) {
  return s.empty() ? 0 : uint32_t(std::stoul(s));
}

}  // namespace

Bind::~Bind() {
  Close();
  DropWaits(this);
}

common::Result<uint16_t> Bind::Open(uint16_t port) {
  std::unique_lock lock(mu_);
  CloseSockets(fds_);
  // After the sockets are closed, so that no socket still signals the events being retired.
  auto waits = RenewWaits(this);
  if (!waits) return common::Fail(waits.error());
  Waits& w = **waits;
  int err = 0;
  int v4 = OpenSocket(AF_INET, port, w.readable[0], &err);
  if (v4 < 0)
    return common::Fail(
        platform::win::Win32Error(DWORD(err), "listen udp4", ":" + std::to_string(port)));
  uint16_t actual = LocalPort(Sock(v4));
  int v6 = OpenSocket(AF_INET6, actual, w.readable[1], &err);
  fds_[0] = v4;
  fds_[1] = v6;
  port_ = actual;
  for (int k = 0; k < kMaxSockets; k++) {
    if (fds_[k] >= 0 && !ifname_[k].empty()) {
      if (auto st = ApplyInterface(fds_[k], k == 0 ? AF_INET : AF_INET6); !st) {
        CloseSockets(fds_);
        w.Stop();
        return common::Fail(st.error());
      }
    }
  }
  return actual;
}

void Bind::Close() {
  // Waiting receivers wake at once, before Close may wait for the lock behind a slow send.
  StopWaits(this);
  std::unique_lock lock(mu_);
  // Again under the lock: an Open may have come in between with events of its own.
  StopWaits(this);
  CloseSockets(fds_);
}

common::Status Bind::ApplyInterface(int fd, int family) {
  uint32_t index = StoredIndex(ifname_[family == AF_INET ? 0 : 1]);
  // IP_UNICAST_IF takes the IPv4 index in network byte order, IPV6_UNICAST_IF in host order.
  DWORD value = family == AF_INET ? htonl(index) : index;
  int level = family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
  int option = family == AF_INET ? IP_UNICAST_IF : IPV6_UNICAST_IF;
  if (setsockopt(Sock(fd), level, option, reinterpret_cast<const char*>(&value), sizeof(value)) !=
      0)
    return common::Fail(platform::win::Win32Error(DWORD(WSAGetLastError()), "bind to device",
                                                  "index " + std::to_string(index)));
  return common::Ok();
}

common::Status Bind::BindToInterface(int family, const std::string& ifname) {
  if (ifname.empty()) return BindToInterfaceIndex(family, 0);
  NET_IFINDEX index = if_nametoindex(ifname.c_str());
  if (index == 0) return common::Fail(common::Error::FromErrno(ENODEV, "bind to device", ifname));
  return BindToInterfaceIndex(family, int(index));
}

common::Status Bind::BindToInterfaceIndex(int family, int ifindex) {
  if (family != AF_INET && family != AF_INET6)
    return common::Fail("bind to device: unknown address family");
  if (ifindex < 0)
    return common::Fail(
        common::Error::FromErrno(ENODEV, "bind to device", "index " + std::to_string(ifindex)));
  if (ifindex != 0) {
    // The option itself takes any number; an index that names no interface would leave the
    // tunnel's datagrams with nowhere to go, so it is refused here.
    char name[IF_MAX_STRING_SIZE + 1] = {0};
    if (!if_indextoname(NET_IFINDEX(ifindex), name))
      return common::Fail(
          common::Error::FromErrno(ENODEV, "bind to device", "index " + std::to_string(ifindex)));
  }
  std::unique_lock lock(mu_);
  int k = family == AF_INET ? 0 : 1;
  // A refused interface leaves the previous binding in place.
  std::string previous = ifname_[k];
  ifname_[k] = ifindex == 0 ? "" : std::to_string(ifindex);
  if (fds_[k] >= 0) {
    if (auto st = ApplyInterface(fds_[k], family); !st) {
      ifname_[k] = previous;
      return st;
    }
  }
  return common::Ok();
}

bool Bind::HasSocket(int sock) const {
  std::shared_lock lock(mu_);
  return sock >= 0 && sock < kMaxSockets && fds_[sock] >= 0;
}

int Bind::FdFor(int family) const {
  return fds_[family == AF_INET ? 0 : 1];
}

common::Result<int> Bind::Receive(int sock, Slot* slots, int n, int timeoutMs) {
  if (sock < 0 || sock >= kMaxSockets) return common::Fail("bind: closed");
  if (n <= 0) return 0;
  // The socket and the events of one opening, taken together.
  std::shared_lock lock(mu_);
  int fd = fds_[sock];
  auto w = FindWaits(this);
  if (fd < 0 || !w) return common::Fail("bind: closed");
  SOCKET s = Sock(fd);
  HANDLE events[2] = {w->stop, w->readable[sock]};
  ULONGLONG deadline = GetTickCount64() + ULONGLONG(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    // Drained under the lock and only while this opening is not stopped: once Close or Open
    // has it, the handle may be closed or already stand for a new socket.
    if (!lock.owns_lock()) lock.lock();
    if (w->stopped) return common::Fail("bind: closed");
    // Cleared before draining: a datagram that arrives after the last empty receive sets it
    // again, so no wake-up is lost.
    WSAResetEvent(w->readable[sock]);
    int got = 0;
    while (got < n) {
      Slot& slot = slots[got];
      int fromLen = sizeof(sockaddr_storage);
      int cap = slot.cap > 0x7fffffff ? 0x7fffffff : int(slot.cap);
      int r = recvfrom(s, reinterpret_cast<char*>(slot.data), cap, 0,
                       reinterpret_cast<sockaddr*>(&slot.from.addr), &fromLen);
      if (r >= 0) {
        slot.len = size_t(r);
        slot.from.len = socklen_t(fromLen);
        got++;
        continue;
      }
      int err = WSAGetLastError();
      // A datagram larger than the slot is cut: drop it rather than parse a fragment. ICMP
      // errors for earlier sends are not fatal for the socket either.
      if (err == WSAEMSGSIZE || err == WSAECONNRESET || err == WSAENETRESET) continue;
      if (err == WSAEWOULDBLOCK || err == WSAEINTR) break;
      if (got > 0) break;  // deliver what came; the error shows on the next call
      if (err == WSAENOTSOCK || err == WSAEBADF) return common::Fail("bind: closed");
      return common::Fail(platform::win::Win32Error(DWORD(err), "recvfrom", ""));
    }
    if (got > 0) return got;
    lock.unlock();
    ULONGLONG now = GetTickCount64();
    DWORD left = now >= deadline ? 0 : DWORD(deadline - now);
    DWORD r = WaitForMultipleObjects(2, events, FALSE, left);
    if (r == WAIT_OBJECT_0) return common::Fail("bind: closed");
    if (r == WAIT_TIMEOUT) return 0;
    if (r != WAIT_OBJECT_0 + 1)
      return common::Fail(platform::win::Win32Error(GetLastError(), "recvfrom", ""));
  }
}

common::Status Bind::Send(const Endpoint& to, const uint8_t* data, size_t len) {
  Out o{data, len, &to};
  return SendBatch(&o, 1);
}

common::Status Bind::SendBatch(const Out* outs, int n) {
  std::shared_lock lock(mu_);
  for (int k = 0; k < n; k++) {
    const Out& o = outs[k];
    int fd = FdFor(o.to->Family());
    if (fd < 0) continue;
    SOCKET s = Sock(fd);
    // A full send buffer waits a little for room; anything else the system refuses
    // (unreachable, too big) skips that datagram, as a lost datagram would.
    for (int attempt = 0; attempt < 20; attempt++) {
      int r = sendto(s, reinterpret_cast<const char*>(o.data), int(o.len), 0,
                     reinterpret_cast<const sockaddr*>(&o.to->addr), int(o.to->len));
      if (r >= 0) break;
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK && err != WSAENOBUFS) break;
      WSAPOLLFD p{};
      p.fd = s;
      p.events = POLLWRNORM;
      WSAPoll(&p, 1, 50);
    }
  }
  return common::Ok();
}

}  // namespace device

// The engine's Winsock UDP binds on loopback (the engine over them: engine_test.cpp).

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/bind.h"

namespace device {
namespace {

using namespace std::chrono_literals;

Endpoint Loopback(int family, uint16_t port) {
  auto ep = ParseEndpoint(family == AF_INET ? "127.0.0.1:" + std::to_string(port)
                                            : "[::1]:" + std::to_string(port));
  EXPECT_TRUE(ep);
  return *ep;
}

uint16_t PortOf(const Endpoint& ep) {
  if (ep.Family() == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&ep.addr)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&ep.addr)->sin6_port);
}

// A receiving side with slots of `cap` bytes.
struct Inbox {
  explicit Inbox(size_t cap, int n = 16) : buf(cap * size_t(n)), slots(size_t(n)) {
    for (int k = 0; k < n; k++) {
      slots[size_t(k)].data = buf.data() + cap * size_t(k);
      slots[size_t(k)].cap = cap;
    }
  }
  // Collects `want` datagrams from `sock` (or fewer when nothing comes for a second).
  std::vector<std::pair<std::string, Endpoint>> Take(Bind& b, int sock, size_t want) {
    std::vector<std::pair<std::string, Endpoint>> got;
    while (got.size() < want) {
      auto r = b.Receive(sock, slots.data(), int(slots.size()), 1000);
      EXPECT_TRUE(r) << (r ? "" : r.error().Text());
      if (!r || *r == 0) break;
      for (int k = 0; k < *r; k++)
        got.emplace_back(
            std::string(reinterpret_cast<char*>(slots[size_t(k)].data), slots[size_t(k)].len),
            slots[size_t(k)].from);
    }
    return got;
  }
  std::vector<uint8_t> buf;
  std::vector<Bind::Slot> slots;
};

// Sends `count` numbered datagrams of growing size in one batch.
std::vector<std::string> SendNumbered(Bind& b, const Endpoint& to, int count, char tag) {
  std::vector<std::string> sent;
  for (int i = 0; i < count; i++)
    sent.push_back(std::string(1, tag) + std::to_string(i) + std::string(size_t(i) * 20, tag));
  std::vector<Bind::Out> outs;
  for (const auto& s : sent)
    outs.push_back({reinterpret_cast<const uint8_t*>(s.data()), s.size(), &to});
  EXPECT_TRUE(b.SendBatch(outs.data(), int(outs.size())));
  return sent;
}

TEST(WinBind, BatchesBothWaysInBothFamiliesOnOnePort) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    int sock = family == AF_INET ? 0 : 1;
    Bind a, b;
    auto pa = a.Open(0), pb = b.Open(0);
    ASSERT_TRUE(pa && pb);
    ASSERT_NE(*pa, 0);
    ASSERT_NE(*pa, *pb);
    if (!a.HasSocket(sock) || !b.HasSocket(sock)) {
      std::printf("note: not checked: no IPv6 socket on this system's loopback\n");
      continue;
    }
    auto sent = SendNumbered(a, Loopback(family, *pb), 60, 'a');
    Inbox in(2048);
    auto got = in.Take(b, sock, sent.size());
    if (family == AF_INET6 && got.empty()) {
      std::printf("note: not checked: the IPv6 loopback carries nothing here\n");
      continue;
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
      EXPECT_EQ(got[i].first, sent[i]) << i;
      EXPECT_EQ(got[i].second.Family(), family);
      EXPECT_EQ(PortOf(got[i].second), *pa) << "both families send from the bind's one port";
    }
    // The reply goes to the address the datagrams came from.
    auto back = SendNumbered(b, got[0].second, 40, 'b');
    auto reply = in.Take(a, sock, back.size());
    ASSERT_EQ(reply.size(), back.size());
    for (size_t i = 0; i < back.size(); i++) EXPECT_EQ(reply[i].first, back[i]) << i;
  }
}

TEST(WinBind, ReceiveTimesOutAndCloseWakesIt) {
  Bind b;
  ASSERT_TRUE(b.Open(0));
  Inbox in(2048, 4);
  auto idle = b.Receive(0, in.slots.data(), 4, 50);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, 0);
  // A receiver waiting far longer than the test: only Close can end its wait with an error.
  std::optional<common::Result<int>> woken;
  std::thread t([&] { woken = b.Receive(0, in.slots.data(), 4, 20000); });
  std::this_thread::sleep_for(200ms);
  b.Close();
  t.join();
  ASSERT_TRUE(woken);
  EXPECT_FALSE(*woken) << "a closed bind reports it rather than a timeout";
  EXPECT_FALSE(b.HasSocket(0));
  EXPECT_FALSE(b.Receive(0, in.slots.data(), 4, 10));
  // Opened again, it receives again.
  auto p = b.Open(0);
  ASSERT_TRUE(p);
  Bind peer;
  ASSERT_TRUE(peer.Open(0));
  const std::string msg = "after reopen";
  ASSERT_TRUE(
      peer.Send(Loopback(AF_INET, *p), reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  auto got = in.Take(b, 0, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, msg);
}

// Holds one thread at its next WaitForMultipleObjects until let go: the moment between a
// receiver's last empty look at its socket and its wait. The bind calls the function through
// this program's import table, so the gate takes that table's entry; other threads pass.
struct WaitGate {
  using WaitFn = DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD);
  static inline WaitFn real = nullptr;
  static inline std::atomic<DWORD> gated{0};
  static inline HANDLE atGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  static inline HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  static DWORD WINAPI Wait(DWORD n, const HANDLE* handles, BOOL all, DWORD ms) {
    DWORD self = GetCurrentThreadId();
    if (gated.compare_exchange_strong(self, 0)) {
      SetEvent(atGate);
      WaitForSingleObject(go, INFINITE);
    }
    return real(n, handles, all, ms);
  }

  // Puts the gate into the import table, once; whether it is there.
  static bool Install() {
    static const bool installed = [] {
      auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleW(nullptr));
      auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(
          base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
      const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
      if (!dir.VirtualAddress) return false;
      for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name;
           ++d) {
        if (!d->OriginalFirstThunk) continue;
        auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; name->u1.AddressOfData; ++name, ++slot) {
          if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
          auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
          if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "WaitForMultipleObjects"))
            continue;
          DWORD was = 0;
          if (!VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), PAGE_READWRITE, &was))
            return false;
          real = reinterpret_cast<WaitFn>(slot->u1.Function);
          slot->u1.Function = reinterpret_cast<ULONG_PTR>(&WaitGate::Wait);
          VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), was, &was);
          return true;
        }
      }
      return false;
    }();
    return installed;
  }
  // Closes the gate for the next thread to Arm it (before that thread starts, so that an
  // earlier round's signals are gone).
  static void Close() {
    ResetEvent(atGate);
    ResetEvent(go);
  }
  // The calling thread stops at its next wait.
  static void Arm() { gated = GetCurrentThreadId(); }
};

// A receiver of an earlier opening returns "closed" when the bind is closed and opened again
// at once, or opened again without a close, even when the stop comes and goes while it is on
// its way into its wait; the new opening receives.
TEST(WinBind, AReopenStopsTheReceiversOfTheOpeningBefore) {
  ASSERT_TRUE(WaitGate::Install()) << "no import of WaitForMultipleObjects to hold";
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "close, then open" : "open again");
    Bind b;
    auto p = b.Open(0);
    ASSERT_TRUE(p);
    Inbox in(2048, 4);
    std::optional<common::Result<int>> old;
    WaitGate::Close();
    // Far longer than the test: only a stop ends this receive with an error.
    std::thread t([&] {
      WaitGate::Arm();
      old = b.Receive(0, in.slots.data(), 4, 20000);
    });
    ASSERT_EQ(WaitForSingleObject(WaitGate::atGate, 10000), WAIT_OBJECT_0);
    if (close) b.Close();
    auto again = b.Open(*p);
    SetEvent(WaitGate::go);
    t.join();
    ASSERT_TRUE(again) << again.error().Text();
    ASSERT_TRUE(old);
    EXPECT_FALSE(*old) << "the receiver waited out its timeout";
    if (!*old) {
      EXPECT_EQ(old->error().Text(), "bind: closed");
    }

    Bind peer;
    ASSERT_TRUE(peer.Open(0));
    const std::string msg = "to the new opening";
    ASSERT_TRUE(peer.Send(Loopback(AF_INET, *again), reinterpret_cast<const uint8_t*>(msg.data()),
                          msg.size()));
    auto got = in.Take(b, 0, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, msg);
  }
}

// The index of the loopback interface and of another interface that is up (0: none).
std::pair<uint32_t, uint32_t> LoopbackAndOtherInterface(int family) {
  ULONG size = 64 << 10;
  std::vector<uint8_t> buf(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  uint32_t lo = 0, other = 0;
  if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size) != NO_ERROR) return {0, 0};
  for (auto* a = list; a; a = a->Next) {
    // One index serves both families on current systems; an adapter may list only one.
    uint32_t index = family == AF_INET6 && a->Ipv6IfIndex ? a->Ipv6IfIndex : a->IfIndex;
    if (index == 0 || a->OperStatus != IfOperStatusUp) continue;
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
      lo = lo ? lo : index;
    else
      other = other ? other : index;
  }
  return {lo, other};
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Whether a datagram from `from` reaches `to` over the family's loopback address.
bool Reaches(Bind& from, Bind& to, int family) {
  const std::string msg = "through the bound interface";
  EXPECT_TRUE(from.Send(Loopback(family, to.Port()), reinterpret_cast<const uint8_t*>(msg.data()),
                        msg.size()));
  Inbox in(2048, 4);
  auto r = to.Receive(family == AF_INET ? 0 : 1, in.slots.data(), 4, 500);
  return r && *r == 1 && in.slots[0].len == msg.size();
}

TEST(WinBind, InterfaceBindingSteersSendsAndSurvivesReopen) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    auto [lo, other] = LoopbackAndOtherInterface(family);
    Bind b, peer;
    ASSERT_TRUE(peer.Open(0));
    auto p = b.Open(0);
    ASSERT_TRUE(p);
    int sock = family == AF_INET ? 0 : 1;
    if (lo == 0 || !b.HasSocket(sock) || !Reaches(peer, b, family)) {
      std::printf("note: not checked: no loopback interface of this family here\n");
      continue;
    }
    if (family == AF_INET6 && UnderWine()) {
      // Windows takes the IPv6 index in host byte order; Wine reads it in network order.
      std::printf("note: not checked: Wine reads IPV6_UNICAST_IF in another byte order\n");
      continue;
    }
    ASSERT_TRUE(Reaches(b, peer, family)) << "unbound";
    // Bound to another interface, the bind's datagrams no longer take the loopback route; the
    // option's value is read in the family's byte order, so a wrong order binds nothing.
    if (other != 0) {
      auto st = b.BindToInterfaceIndex(family, int(other));
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_FALSE(Reaches(b, peer, family)) << "bound to interface " << other;
    }
    ASSERT_TRUE(b.BindToInterfaceIndex(family, int(lo)));
    EXPECT_TRUE(Reaches(b, peer, family)) << "bound to the loopback " << lo;
    // Refusals leave the binding as it was.
    auto bad = b.BindToInterfaceIndex(family, 999999);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Text().find("999999"), std::string::npos) << bad.error().Text();
    EXPECT_FALSE(b.BindToInterface(family, "nosuchif0"));
    EXPECT_FALSE(b.BindToInterfaceIndex(AF_UNSPEC, int(lo)));
    EXPECT_TRUE(Reaches(b, peer, family));
    // The binding is remembered across a reopen on the same port.
    if (other != 0) {
      ASSERT_TRUE(b.BindToInterfaceIndex(family, int(other)));
      b.Close();
      auto again = b.Open(*p);
      ASSERT_TRUE(again) << again.error().Text();
      EXPECT_EQ(*again, *p);
      EXPECT_FALSE(Reaches(b, peer, family)) << "the binding is applied to the new socket";
      EXPECT_TRUE(Reaches(peer, b, family)) << "the new socket has the old port";
    }
    ASSERT_TRUE(b.BindToInterfaceIndex(family, 0));
    EXPECT_TRUE(Reaches(b, peer, family)) << "unbound again";
  }
}

TEST(WinBind, APortInUseIsRefusedAndFreedByClose) {
  Bind a, other;
  auto p = a.Open(0);
  ASSERT_TRUE(p);
  auto taken = other.Open(*p);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Text().find("listen udp4 :" + std::to_string(*p)), std::string::npos)
      << taken.error().Text();
  a.Close();
  auto reused = other.Open(*p);
  ASSERT_TRUE(reused) << reused.error().Text();
  EXPECT_EQ(*reused, *p);
}

TEST(WinBind, OversizedDatagramsAndUnreachablePeersDoNotStopReceiving) {
  Bind a, b;
  ASSERT_TRUE(a.Open(0));
  auto pb = b.Open(0);
  ASSERT_TRUE(pb);
  // A port nobody listens on: sending there brings an ICMP port unreachable back to b.
  uint16_t gone;
  {
    Bind c;
    auto pc = c.Open(0);
    ASSERT_TRUE(pc);
    gone = *pc;
  }
  const std::string probe = "anyone?";
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(b.Send(Loopback(AF_INET, gone), reinterpret_cast<const uint8_t*>(probe.data()),
                       probe.size()));
  std::this_thread::sleep_for(100ms);
  const std::string big(300, 'B'), small = "small";
  auto to = Loopback(AF_INET, *pb);
  Bind::Out outs[] = {{reinterpret_cast<const uint8_t*>(big.data()), big.size(), &to},
                      {reinterpret_cast<const uint8_t*>(small.data()), small.size(), &to}};
  ASSERT_TRUE(a.SendBatch(outs, 2));
  Inbox in(100, 4);
  std::vector<std::string> seen;
  for (int tries = 0; tries < 5 && (seen.empty() || seen.back() != small); tries++) {
    auto r = b.Receive(0, in.slots.data(), 4, 1000);
    ASSERT_TRUE(r) << r.error().Text();
    for (int k = 0; k < *r; k++)
      if (in.slots[size_t(k)].len)
        seen.emplace_back(reinterpret_cast<char*>(in.slots[size_t(k)].data),
                          in.slots[size_t(k)].len);
  }
  EXPECT_EQ(seen, std::vector<std::string>{small}) << "the cut datagram is never handed on";
}

}  // namespace
}  // namespace device

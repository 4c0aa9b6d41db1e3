// The engine's inner side on Windows: a Wintun adapter with one packet session. The driver
// library is reached through its documented functions only, loaded from beside the executable
// or the system folder, so that a missing library or driver is what the error names.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/format.h"
#include "core/logger/logger.h"
#include "device/tun.h"
#include "platform/tunnelhost.h"
#include "platform/windows/common/wide.h"

namespace device {

namespace {

using platform::win::Widen;
using platform::win::Win32Error;

// The driver library's function types, as its documented header declares them.
using adapterHandle = void*;
using sessionHandle = void*;
using createAdapterFn = adapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType,
                                               const GUID* requestedGUID);
using closeAdapterFn = void(WINAPI*)(adapterHandle);
using getAdapterLUIDFn = void(WINAPI*)(adapterHandle, NET_LUID*);
using loggerCallback = void(CALLBACK*)(int level, DWORD64 timestamp, LPCWSTR message);
using setLoggerFn = void(WINAPI*)(loggerCallback);
using startSessionFn = sessionHandle(WINAPI*)(adapterHandle, DWORD capacity);
using endSessionFn = void(WINAPI*)(sessionHandle);
using getReadWaitEventFn = HANDLE(WINAPI*)(sessionHandle);
using receivePacketFn = BYTE*(WINAPI*)(sessionHandle, DWORD* size);
using releaseReceivePacketFn = void(WINAPI*)(sessionHandle, const BYTE* packet);
using allocateSendPacketFn = BYTE*(WINAPI*)(sessionHandle, DWORD size);
using sendPacketFn = void(WINAPI*)(sessionHandle, const BYTE* packet);

constexpr uint32_t kMinRingCapacity = 0x20000;
constexpr uint32_t kMaxRingCapacity = 0x4000000;
constexpr size_t kMaxPacketSize = 0xFFFF;
// A full send ring is retried this often, a millisecond apart, before the packet is dropped:
// the driver drains the ring quickly, and a writer must never wait on it for long.
constexpr int kFullRingRetries = 20;

struct wintunAPI {
  createAdapterFn createAdapter = nullptr;
  closeAdapterFn closeAdapter = nullptr;
  getAdapterLUIDFn getAdapterLUID = nullptr;
  startSessionFn startSession = nullptr;
  endSessionFn endSession = nullptr;
  getReadWaitEventFn getReadWaitEvent = nullptr;
  receivePacketFn receivePacket = nullptr;
  releaseReceivePacketFn releaseReceivePacket = nullptr;
  allocateSendPacketFn allocateSendPacket = nullptr;
  sendPacketFn sendPacket = nullptr;
};

template <typename Fn>
bool resolve(HMODULE lib, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
  return out != nullptr;
}

void CALLBACK driverLog(int level, DWORD64, LPCWSTR message) {
  static const char* const kLevels[] = {"info", "warning", "error"};
  logger::Printf("[wintun] %s: %s", level >= 0 && level <= 2 ? kLevels[level] : "unknown",
                 platform::win::Narrow(message ? message : L""));
}

// The library stays loaded for the process: adapters made through it live as long.
common::Result<const wintunAPI*> loadAPI() {
  static std::mutex mu;
  static wintunAPI api;
  static bool loaded = false;
  std::lock_guard lk(mu);
  if (loaded) return &api;
  HMODULE lib = LoadLibraryExW(L"wintun.dll", nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) return common::Fail(Win32Error(GetLastError(), "load", "wintun.dll"));
  wintunAPI a;
  const char* missing = nullptr;
  if (!resolve(lib, "WintunCreateAdapter", a.createAdapter)) missing = "WintunCreateAdapter";
  if (!resolve(lib, "WintunCloseAdapter", a.closeAdapter)) missing = "WintunCloseAdapter";
  if (!resolve(lib, "WintunGetAdapterLUID", a.getAdapterLUID)) missing = "WintunGetAdapterLUID";
  if (!resolve(lib, "WintunStartSession", a.startSession)) missing = "WintunStartSession";
  if (!resolve(lib, "WintunEndSession", a.endSession)) missing = "WintunEndSession";
  if (!resolve(lib, "WintunGetReadWaitEvent", a.getReadWaitEvent))
    missing = "WintunGetReadWaitEvent";
  if (!resolve(lib, "WintunReceivePacket", a.receivePacket)) missing = "WintunReceivePacket";
  if (!resolve(lib, "WintunReleaseReceivePacket", a.releaseReceivePacket))
    missing = "WintunReleaseReceivePacket";
  if (!resolve(lib, "WintunAllocateSendPacket", a.allocateSendPacket))
    missing = "WintunAllocateSendPacket";
  if (!resolve(lib, "WintunSendPacket", a.sendPacket)) missing = "WintunSendPacket";
  setLoggerFn setLogger = nullptr;
  if (!resolve(lib, "WintunSetLogger", setLogger)) missing = "WintunSetLogger";
  if (missing)
    return common::Fail(common::Sprintf("wintun.dll has no %s: not a Wintun library", missing));
  // The driver explains a failed adapter creation only through its logger.
  setLogger(driverLog);
  api = a;
  loaded = true;
  return &api;
}

class WintunTun : public Tun {
 public:
  WintunTun(const wintunAPI& api, std::string name, int mtu, adapterHandle adapter,
            sessionHandle session, HANDLE readEvent, HANDLE quit, uint64_t luid, uint32_t ifindex)
      : api_(api),
        name_(std::move(name)),
        mtu_(mtu),
        adapter_(adapter),
        session_(session),
        readEvent_(readEvent),
        quit_(quit),
        luid_(luid),
        ifindex_(ifindex) {}
  ~WintunTun() override {
    Close();
    CloseHandle(quit_);
  }

  std::string Name() const override { return name_; }
  int MTU() const override { return mtu_.load(); }
  uint32_t InterfaceIndex() const override { return ifindex_; }
  uint64_t InterfaceLUID() const override { return luid_; }
  void ForceMTU(int mtu) override {
    if (mtu > 0) mtu_.store(mtu);
  }

  common::Result<int> Read(uint8_t* const* bufs, size_t cap, size_t* sizes, int n,
                           int timeoutMs) override {
    // Held while waiting: Close wakes the wait first and ends the session only after every
    // reader has left it.
    std::shared_lock lk(mu_);
    if (closed_) return common::Fail("tun: closed");
    if (n <= 0) return 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
      int got = 0;
      while (got < n) {
        DWORD size = 0;
        BYTE* p = api_.receivePacket(session_, &size);
        if (!p) {
          DWORD err = GetLastError();
          if (err == ERROR_NO_MORE_ITEMS) break;
          // What was taken is handed out first; the failure repeats on the next call.
          if (got > 0) return got;
          if (err == ERROR_HANDLE_EOF)
            return common::Fail(common::Sprintf("tun: Wintun adapter %q is gone", name_));
          return common::Fail(Win32Error(err, "read from Wintun adapter", name_));
        }
        // A packet larger than the caller's buffer cannot be an IP packet of this link: dropped.
        if (size <= cap) {
          std::memcpy(bufs[got], p, size);
          sizes[got++] = size;
        }
        api_.releaseReceivePacket(session_, p);
      }
      if (got > 0) return got;
      DWORD wait = INFINITE;
      if (timeoutMs >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        wait = DWORD(left.count());
      }
      HANDLE events[2] = {quit_, readEvent_};
      DWORD w = WaitForMultipleObjects(2, events, FALSE, wait);
      if (w == WAIT_OBJECT_0) return common::Fail("tun: closed");
      if (w == WAIT_TIMEOUT) return 0;
      if (w != WAIT_OBJECT_0 + 1)
        return common::Fail(Win32Error(GetLastError(), "wait for Wintun adapter", name_));
    }
  }

  common::Status Write(const uint8_t* pkt, size_t len) override {
    return WriteBatch(&pkt, &len, 1);
  }

  common::Status WriteBatch(const uint8_t* const* pkts, const size_t* lens, int n) override {
    std::shared_lock lk(mu_);
    if (closed_) return common::Fail("tun: closed");
    int retries = kFullRingRetries;
    for (int k = 0; k < n; k++) {
      // Not an IP packet the ring can carry: dropped, as the Linux device drops what the
      // kernel refuses.
      if (lens[k] == 0 || lens[k] > kMaxPacketSize) continue;
      for (;;) {
        BYTE* slot = api_.allocateSendPacket(session_, DWORD(lens[k]));
        if (slot) {
          std::memcpy(slot, pkts[k], lens[k]);
          api_.sendPacket(session_, slot);
          break;
        }
        DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF)
          return common::Fail(common::Sprintf("tun: Wintun adapter %q is gone", name_));
        if (err != ERROR_BUFFER_OVERFLOW)
          return common::Fail(Win32Error(err, "write to Wintun adapter", name_));
        // The ring is full. The retries are shared by the whole batch, so a ring that stays
        // full drops the rest at once; Close cuts the wait short.
        if (retries == 0) break;
        retries--;
        if (WaitForSingleObject(quit_, 1) == WAIT_OBJECT_0) return common::Fail("tun: closed");
      }
    }
    return common::Ok();
  }

  void Close() override {
    if (closing_.exchange(true)) return;
    SetEvent(quit_);
    std::unique_lock lk(mu_);
    closed_ = true;
    // The session ends before its adapter goes, as the library requires.
    api_.endSession(session_);
    api_.closeAdapter(adapter_);
  }

 private:
  const wintunAPI& api_;
  const std::string name_;
  std::atomic<int> mtu_;
  const adapterHandle adapter_;
  const sessionHandle session_;
  const HANDLE readEvent_;  // the session's own; ends with it
  const HANDLE quit_;       // ours: set once by Close, wakes every waiting Read
  const uint64_t luid_;
  const uint32_t ifindex_;
  std::shared_mutex mu_;
  bool closed_ = false;
  std::atomic<bool> closing_{false};
};

bool powerOfTwo(uint32_t v) {
  return v && (v & (v - 1)) == 0;
}

}  // namespace

common::Result<std::unique_ptr<Tun>> CreateTUNWithOptions(const std::string& name, int mtu,
                                                          const TunOptions& options) {
  // The adapter's name is its friendly name, which the system keeps under 128 characters.
  if (name.empty() || name.size() >= 128)
    return common::Fail(common::Sprintf("invalid Wintun adapter name %q", name));
  if (options.tunnelType.empty() || options.tunnelType.size() >= 128)
    return common::Fail(common::Sprintf("invalid Wintun tunnel type %q", options.tunnelType));
  const uint32_t capacity = options.ringCapacity;
  if (!powerOfTwo(capacity) || capacity < kMinRingCapacity || capacity > kMaxRingCapacity)
    return common::Fail(
        common::Sprintf("invalid Wintun ring capacity %d: a power of two from %d to %d bytes",
                        capacity, kMinRingCapacity, kMaxRingCapacity));
  if (mtu <= 0) mtu = 1420;

  // The version check names a missing library or driver before anything else is tried.
  if (auto version = platform::TunDriverVersion(); !version) return common::Fail(version.error());
  auto api = loadAPI();
  if (!api) return common::Fail(api.error());
  const wintunAPI& w = **api;

  GUID guid{};
  if (options.requestedGUID) std::memcpy(&guid, options.requestedGUID->data(), sizeof guid);
  adapterHandle adapter = w.createAdapter(Widen(name).c_str(), Widen(options.tunnelType).c_str(),
                                          options.requestedGUID ? &guid : nullptr);
  if (!adapter) return common::Fail(Win32Error(GetLastError(), "create Wintun adapter", name));

  NET_LUID luid{};
  w.getAdapterLUID(adapter, &luid);
  NET_IFINDEX ifindex = 0;
  // Without an index the caller looks the interface up by name instead.
  if (ConvertInterfaceLuidToIndex(&luid, &ifindex) != NO_ERROR) ifindex = 0;

  sessionHandle session = w.startSession(adapter, capacity);
  if (!session) {
    DWORD err = GetLastError();
    w.closeAdapter(adapter);
    return common::Fail(Win32Error(err, "start Wintun session on", name));
  }
  HANDLE readEvent = w.getReadWaitEvent(session);
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!readEvent || !quit) {
    DWORD err = GetLastError();
    if (quit) CloseHandle(quit);
    w.endSession(session);
    w.closeAdapter(adapter);
    return common::Fail(Win32Error(err, "wait on Wintun session of", name));
  }
  return std::unique_ptr<Tun>(new WintunTun(w, name, mtu, adapter, session, readEvent, quit,
                                            luid.Value, uint32_t(ifindex)));
}

}  // namespace device

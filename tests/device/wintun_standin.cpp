// A stand-in for the Wintun driver library, built as "wintun.dll" beside the Windows TUN
// test only: the documented functions over in-memory packet queues, every call recorded, and a
// few "StandIn" functions through which the test feeds packets, reads what was sent and makes
// the rings full or the adapter go away. It also notices misuse that the real driver would
// punish: a session used after it ended, an adapter closed before its session, a received
// packet released twice or never.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct adapter {
  bool closed = false;
  int sessions = 0;
};

struct session {
  adapter* owner = nullptr;
  bool ended = false;
  HANDLE readEvent = nullptr;
};

std::mutex mu;
std::string calls;
std::deque<std::vector<BYTE>> inbound;  // adapter -> program
std::vector<std::vector<BYTE>> sent;    // program -> adapter
std::map<const BYTE*, std::unique_ptr<std::vector<BYTE>>> outstanding;
std::map<const BYTE*, std::unique_ptr<std::vector<BYTE>>> allocated;
LONG fullFor = 0;  // allocations that fail as a full ring; -1: all of them
bool gone = false;
DWORD createError = 0;
DWORD sessionError = 0;
ULONG64 luid = 0x1234;
session* current = nullptr;
using loggerFn = void(CALLBACK*)(int level, DWORD64 timestamp, LPCWSTR message);
loggerFn driverLogger = nullptr;

void record(const std::string& line) {
  calls += line;
  calls += '\n';
}

std::string narrow(LPCWSTR w) {
  std::string s;
  for (; w && *w; w++) s += *w < 128 ? char(*w) : '?';
  return s;
}

// Keeps the read event signalled exactly while a packet waits.
void updateEvent() {
  if (!current) return;
  if (inbound.empty())
    ResetEvent(current->readEvent);
  else
    SetEvent(current->readEvent);
}

bool usable(session* s, const char* fn) {
  if (!s || s != current || s->ended) {
    record(std::string("MISUSE ") + fn + " on an ended session");
    return false;
  }
  return true;
}

}  // namespace

#define EXPORT extern "C" __declspec(dllexport)

EXPORT void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID* guid) {
  std::lock_guard lk(mu);
  char g[40] = "none";
  if (guid)
    std::snprintf(g, sizeof g, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  (unsigned long)guid->Data1, guid->Data2, guid->Data3, guid->Data4[0],
                  guid->Data4[1], guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5],
                  guid->Data4[6], guid->Data4[7]);
  record("CreateAdapter name=" + narrow(name) + " type=" + narrow(tunnelType) + " guid=" + g);
  if (createError) {
    // The real driver tells why only through its logger.
    if (driverLogger) driverLogger(2, 0, L"Failed to create adapter: stand-in refusal");
    SetLastError(createError);
    return nullptr;
  }
  return new adapter;
}

EXPORT void* WINAPI WintunOpenAdapter(LPCWSTR name) {
  std::lock_guard lk(mu);
  record("OpenAdapter name=" + narrow(name));
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

EXPORT void WINAPI WintunCloseAdapter(void* a) {
  std::lock_guard lk(mu);
  auto* ad = static_cast<adapter*>(a);
  if (!ad) return;
  record("CloseAdapter");
  if (ad->sessions > 0) record("MISUSE CloseAdapter with a session running");
  if (ad->closed) record("MISUSE CloseAdapter twice");
  ad->closed = true;  // kept: a second close must be seen, not crash
}

EXPORT BOOL WINAPI WintunDeleteDriver() {
  std::lock_guard lk(mu);
  record("DeleteDriver");
  return TRUE;
}

EXPORT void WINAPI WintunGetAdapterLUID(void*, ULONG64* out) {
  std::lock_guard lk(mu);
  record("GetAdapterLUID");
  *out = luid;
}

EXPORT DWORD WINAPI WintunGetRunningDriverVersion() {
  return 0x0000000E;  // 0.14
}

EXPORT void WINAPI WintunSetLogger(loggerFn fn) {
  std::lock_guard lk(mu);
  driverLogger = fn;
}

EXPORT void* WINAPI WintunStartSession(void* a, DWORD capacity) {
  std::lock_guard lk(mu);
  record("StartSession capacity=" + std::to_string(capacity));
  if (sessionError) {
    SetLastError(sessionError);
    return nullptr;
  }
  auto* s = new session;
  s->owner = static_cast<adapter*>(a);
  s->owner->sessions++;
  s->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  current = s;
  updateEvent();
  return s;
}

EXPORT void WINAPI WintunEndSession(void* p) {
  std::lock_guard lk(mu);
  auto* s = static_cast<session*>(p);
  record("EndSession");
  if (s->ended) record("MISUSE EndSession twice");
  if (!outstanding.empty()) record("MISUSE EndSession with received packets not released");
  s->ended = true;
  s->owner->sessions--;
  if (current == s) current = nullptr;
  // The event handle stays open: a reader still waiting on it would otherwise wait on a
  // closed handle, which the test must see as a hang, not as a quiet failure.
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* p) {
  std::lock_guard lk(mu);
  return static_cast<session*>(p)->readEvent;
}

EXPORT BYTE* WINAPI WintunReceivePacket(void* p, DWORD* size) {
  std::lock_guard lk(mu);
  auto* s = static_cast<session*>(p);
  if (!usable(s, "ReceivePacket")) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (gone) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (inbound.empty()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  auto pkt = std::make_unique<std::vector<BYTE>>(std::move(inbound.front()));
  inbound.pop_front();
  updateEvent();
  BYTE* data = pkt->data();
  *size = DWORD(pkt->size());
  outstanding[data] = std::move(pkt);
  return data;
}

EXPORT void WINAPI WintunReleaseReceivePacket(void* p, const BYTE* pkt) {
  std::lock_guard lk(mu);
  if (!usable(static_cast<session*>(p), "ReleaseReceivePacket")) return;
  if (outstanding.erase(pkt) == 0) record("MISUSE ReleaseReceivePacket of an unknown packet");
}

EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* p, DWORD size) {
  std::lock_guard lk(mu);
  record("AllocateSendPacket size=" + std::to_string(size));
  if (!usable(static_cast<session*>(p), "AllocateSendPacket")) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (gone) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (fullFor != 0) {
    if (fullFor > 0) fullFor--;
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  auto buf = std::make_unique<std::vector<BYTE>>(size);
  BYTE* data = buf->data();
  allocated[data] = std::move(buf);
  return data;
}

EXPORT void WINAPI WintunSendPacket(void* p, const BYTE* pkt) {
  std::lock_guard lk(mu);
  if (!usable(static_cast<session*>(p), "SendPacket")) return;
  auto it = allocated.find(pkt);
  if (it == allocated.end()) {
    record("MISUSE SendPacket of a packet not allocated");
    return;
  }
  sent.push_back(std::move(*it->second));
  allocated.erase(it);
}

// The test's side.

EXPORT void StandInReset() {
  std::lock_guard lk(mu);
  calls.clear();
  inbound.clear();
  sent.clear();
  fullFor = 0;
  gone = false;
  createError = 0;
  sessionError = 0;
  luid = 0x1234;
}

EXPORT void StandInQueue(const BYTE* pkt, DWORD size) {
  std::lock_guard lk(mu);
  inbound.emplace_back(pkt, pkt + size);
  updateEvent();
}

EXPORT DWORD StandInSentCount() {
  std::lock_guard lk(mu);
  return DWORD(sent.size());
}

// Copies sent packet i into buf; gives its size.
EXPORT DWORD StandInSent(DWORD i, BYTE* buf, DWORD cap) {
  std::lock_guard lk(mu);
  if (i >= sent.size()) return 0;
  DWORD n = DWORD(sent[i].size());
  std::memcpy(buf, sent[i].data(), n < cap ? n : cap);
  return n;
}

EXPORT void StandInSetFull(LONG allocations) {
  std::lock_guard lk(mu);
  fullFor = allocations;
}

// The adapter is going away: receive and allocate fail with ERROR_HANDLE_EOF, and a waiting
// reader is woken as the real driver wakes it.
EXPORT void StandInSetGone() {
  std::lock_guard lk(mu);
  gone = true;
  if (current) SetEvent(current->readEvent);
}

EXPORT void StandInSetCreateError(DWORD err) {
  std::lock_guard lk(mu);
  createError = err;
}

EXPORT void StandInSetSessionError(DWORD err) {
  std::lock_guard lk(mu);
  sessionError = err;
}

EXPORT void StandInSetLUID(ULONG64 value) {
  std::lock_guard lk(mu);
  luid = value;
}

// The recorded calls, one a line; gives the length needed.
EXPORT DWORD StandInCalls(char* buf, DWORD cap) {
  std::lock_guard lk(mu);
  if (cap > 0) {
    DWORD n = DWORD(calls.size()) < cap - 1 ? DWORD(calls.size()) : cap - 1;
    std::memcpy(buf, calls.data(), n);
    buf[n] = 0;
  }
  return DWORD(calls.size()) + 1;
}

EXPORT DWORD StandInOutstanding() {
  std::lock_guard lk(mu);
  return DWORD(outstanding.size());
}

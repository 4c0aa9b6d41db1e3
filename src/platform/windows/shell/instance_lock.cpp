// One running copy per user and session: the first copy creates a named pipe whose name carries
// the unique id, the user's SID and the session, with a security descriptor that lets only this
// user in and a single instance, so nobody else can answer on it or add an instance of their own.
// A later copy opens the pipe, writes a focus request, waits for the answer and ends.
//
// Pipe names are global: another user may create ours first. A pipe is only taken for a running
// copy when the process serving it runs as our user in our session; a name held by anyone else
// is passed over for the next one ("<name>-1", ...), so no other user can keep the program from
// opening or receive its requests. Our side opens pipes for identification only, so a stranger's
// server cannot act in our name.

#include "platform/instance_lock.h"

#include <windows.h>
// These need the types of windows.h.
#include <sddl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "platform/windows/common/wide.h"

namespace platform {

namespace {

constexpr char kFocusRequest[] = "focus\n";
// Names tried after the first one when others hold it.
constexpr int kSpareNames = 8;
constexpr DWORD kAnswerWaitMs = 2000;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The token user's SID of a process (ours when process is the current one).
std::vector<BYTE> processUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  UniqueHandle guard(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  DWORD sidLen = GetLengthSid(user->User.Sid);
  const BYTE* sid = static_cast<const BYTE*>(user->User.Sid);
  return std::vector<BYTE>(sid, sid + sidLen);
}

const std::vector<BYTE>& ourUser() {
  static const std::vector<BYTE> sid = processUser(GetCurrentProcess());
  return sid;
}

std::wstring sidText(const std::vector<BYTE>& sid) {
  if (sid.empty()) return L"nosid";
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(const_cast<BYTE*>(sid.data()), &text)) return L"nosid";
  std::wstring out(text);
  LocalFree(text);
  return out;
}

DWORD ourSession() {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return session;
}

// What an open of a pipe name that is in use found there.
enum class Holder {
  Ours,     // a copy of this user in this session serves it: hand over to it
  Foreign,  // someone else serves it (or will not let us in): never hand over to it
  Nobody,   // nothing serves it (the holder has just ended)
};

// Opens the pipe; on Ours with `connected`, hands the open handle over.
Holder probe(const std::wstring& name, UniqueHandle* connected = nullptr) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND) return Holder::Nobody;
      // The holder is answering another copy: wait for its pipe to be free again.
      if (err == ERROR_PIPE_BUSY && WaitNamedPipeW(name.c_str(), kAnswerWaitMs)) continue;
      if (err == ERROR_PIPE_BUSY) continue;
      return Holder::Foreign;
    }
    UniqueHandle pipe(h);
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(h, &pid)) return Holder::Foreign;
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session) || session != ourSession()) return Holder::Foreign;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return Holder::Foreign;
    std::vector<BYTE> user = processUser(process.get());
    if (user.empty() || user != ourUser()) return Holder::Foreign;
    if (connected) *connected = std::move(pipe);
    return Holder::Ours;
  }
  // Busy for longer than a copy needs to be answered: a server that never accepts.
  return Holder::Foreign;
}

// Starts nothing itself: takes the result of a call that began an overlapped operation and
// waits for it to end, at most timeoutMs and only until stop (when given) is set. True when it
// ended well; n receives the bytes moved.
bool awaitIO(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD timeoutMs, HANDLE stop, DWORD* n) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  HANDLE events[2] = {ov.hEvent, stop};
  DWORD r = WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, timeoutMs);
  if (r != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    DWORD ignored;
    GetOverlappedResult(h, &ov, &ignored, TRUE);
    return false;
  }
  return GetOverlappedResult(h, &ov, n, FALSE);
}

// One overlapped read or write with a time-out.
bool transfer(HANDLE h, HANDLE event, bool write, void* buf, DWORD len, DWORD timeoutMs,
              HANDLE stop, DWORD* n) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  ResetEvent(event);
  *n = 0;
  BOOL started = write ? WriteFile(h, buf, len, nullptr, &ov) : ReadFile(h, buf, len, nullptr, &ov);
  return awaitIO(h, ov, started, timeoutMs, stop, n);
}

class PipeInstanceLock : public InstanceLock {
 public:
  ~PipeInstanceLock() override {
    if (stop_) SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

  static common::Result<std::unique_ptr<PipeInstanceLock>> Acquire(
      const std::string& uniqueId, std::function<void()> onSecondLaunch) {
    std::unique_ptr<PipeInstanceLock> lock(new PipeInstanceLock());
    lock->onSecondLaunch_ = std::move(onSecondLaunch);
    if (ourUser().empty()) {
      return common::Fail(win::Win32Error(GetLastError(), "read the user of", "this process"));
    }

    // Only this user may open the pipe, read its settings or add instances to it.
    std::wstring sddl = L"D:P(A;;GA;;;" + sidText(ourUser()) + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
      return common::Fail(win::Win32Error(GetLastError(), "make the security descriptor of",
                                          InstanceLockName(uniqueId)));
    }
    std::unique_ptr<void, decltype(&LocalFree)> sdGuard(sd, &LocalFree);
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};

    const std::string base = InstanceLockName(uniqueId);
    for (int i = 0; i <= kSpareNames; ++i) {
      std::string name = i == 0 ? base : base + "-" + std::to_string(i);
      std::wstring wname = win::Widen(name);
      // Twice: the holder may end between our create and our open.
      for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE h = CreateNamedPipeW(
            wname.c_str(),
            PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64, 64,
            0, &sa);
        if (h != INVALID_HANDLE_VALUE) {
          lock->pipe_.reset(h);
          lock->listening_.push_back(name);
          if (auto st = lock->start(name); !st) return common::Fail(st.error());
          return lock;
        }
        DWORD err = GetLastError();
        if (err != ERROR_ACCESS_DENIED && err != ERROR_PIPE_BUSY) {
          return common::Fail(win::Win32Error(err, "create", name));
        }
        Holder holder = probe(wname);
        if (holder == Holder::Ours) {
          lock->holder_ = wname;
          return lock;
        }
        if (holder == Holder::Foreign) break;
      }
    }
    // Every name taken by others: run anyway, without a lock. Another user must not be able to
    // keep the program from opening.
    lock->acquired_ = true;
    return lock;
  }

  bool Acquired() const override { return acquired_; }
  std::vector<std::string> ListeningOn() const override { return listening_; }

  common::Status NotifyHolder() const override {
    if (holder_.empty()) return common::Fail("single-instance lock: no running copy was found");
    const std::string where = win::Narrow(holder_);
    // Looked at again: the holder may have ended and someone else taken its name since.
    UniqueHandle pipe;
    if (probe(holder_, &pipe) != Holder::Ours) {
      return common::Fail(common::Errorf("connect %s: no running copy of this user", where));
    }
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return common::Fail(win::Win32Error(GetLastError(), "create event for", where));
    // The holder is to come to the front: this copy, just started by the user, may let it.
    ULONG holderPid = 0;
    if (GetNamedPipeServerProcessId(pipe.get(), &holderPid)) AllowSetForegroundWindow(holderPid);
    char request[] = "focus\n";
    DWORD n = 0;
    if (!transfer(pipe.get(), event.get(), true, request, sizeof(request) - 1, kAnswerWaitMs,
                  nullptr, &n) ||
        n != sizeof(request) - 1) {
      return common::Fail(win::Win32Error(GetLastError(), "write", where));
    }
    // Wait briefly for the holder's acknowledgement so that the request is not lost when this
    // copy exits right away.
    char answer[4];
    transfer(pipe.get(), event.get(), false, answer, sizeof(answer), kAnswerWaitMs, nullptr, &n);
    return common::Ok();
  }

 private:
  PipeInstanceLock() = default;

  common::Status start(const std::string& name) {
    acquired_ = true;
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_) return common::Fail(win::Win32Error(GetLastError(), "create event for", name));
    thread_ = std::thread([this] { serve(); });
    return common::Ok();
  }

  bool stopped() const { return WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0; }

  void serve() {
    HANDLE pipe = pipe_.get();
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return;
    while (!stopped()) {
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      ResetEvent(event.get());
      BOOL ok = ConnectNamedPipe(pipe, &ov);
      DWORD n = 0;
      // A copy that opened the pipe between its creation and this call is connected already.
      bool connected = (!ok && GetLastError() == ERROR_PIPE_CONNECTED) ||
                       awaitIO(pipe, ov, ok, INFINITE, stop_.get(), &n);
      if (stopped()) return;
      bool focus = false;
      if (connected) {
        // The request arrives whole within the wait, or the copy is let go.
        char buf[16] = {};
        size_t have = 0;
        while (have < sizeof(kFocusRequest) - 1) {
          if (!transfer(pipe, event.get(), false, buf + have,
                        static_cast<DWORD>(sizeof(kFocusRequest) - 1 - have), kAnswerWaitMs,
                        stop_.get(), &n) ||
              n == 0)
            break;
          have += n;
        }
        focus = std::string_view(buf, have) == std::string_view(kFocusRequest);
        if (focus) {
          char answer[] = "ok\n";
          transfer(pipe, event.get(), true, answer, sizeof(answer) - 1, kAnswerWaitMs, stop_.get(),
                   &n);
          // Cutting the pipe now could drop the answer unread: wait for the other copy to close.
          char rest[4];
          transfer(pipe, event.get(), false, rest, sizeof(rest), kAnswerWaitMs, stop_.get(), &n);
        }
      }
      DisconnectNamedPipe(pipe);
      if (stopped()) return;
      if (focus && onSecondLaunch_) onSecondLaunch_();
    }
  }

  bool acquired_ = false;
  UniqueHandle pipe_;
  UniqueHandle stop_;
  std::vector<std::string> listening_;
  std::wstring holder_;  // the pipe of the running copy
  std::function<void()> onSecondLaunch_;
  std::thread thread_;
};

}  // namespace

common::Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(
    const std::string& uniqueId, std::function<void()> onSecondLaunch) {
  auto lock = PipeInstanceLock::Acquire(uniqueId, std::move(onSecondLaunch));
  if (!lock) return common::Fail(lock.error());
  return std::unique_ptr<InstanceLock>(std::move(*lock));
}

std::string InstanceLockName(const std::string& uniqueId) {
  return common::Sprintf("\\\\.\\pipe\\%s-%s-%d", uniqueId, win::Narrow(sidText(ourUser())),
                         static_cast<long long>(ourSession()));
}

}  // namespace platform

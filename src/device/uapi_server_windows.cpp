// The UAPI endpoint on Windows: a named pipe under the protected prefix of the Administrators,
// which only SYSTEM, the Administrators and (once granted) the tunnel's own user may open,
// served with overlapped I/O by a thread of the device and one thread per client. A close of
// the device sets the stop event, which every wait of those threads also waits for.

#include <windows.h>
// These need the types of windows.h.
#include <io.h>
#include <sddl.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/logger/logger.h"
#include "device/device.h"
#include "device/device_impl.h"
#include "device/uapi_access.h"
#include "device/uapi_server_protocol.h"
#include "platform/windows/common/wide.h"

namespace device {

std::string PrepareUAPIPath(const std::string& tunnelName) {
  return "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\AmneziaWG\\" + tunnelName;
}

namespace {

// A protected DACL with full access for SYSTEM and the Administrators only. No owner: an
// elevated program that is not SYSTEM may not name SYSTEM as owner, and takes its default
// owner (the Administrators) instead.
constexpr char kUAPIPipeSDDL[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// A mandatory label of high integrity that refuses reading and writing to any lower level.
constexpr char kHighIntegrityOnly[] = "S:(ML;;NWNR;;;HI)";

namespace win = platform::win;

constexpr char kLocalSystemSid[] = "S-1-5-18";

// The descriptor for pipes created from now on (GrantUAPIAccessToCurrentUser changes it).
std::mutex pipeSDDLMu;
std::string pipeSDDL = kUAPIPipeSDDL;

std::string currentPipeSDDL() {
  std::lock_guard lk(pipeSDDLMu);
  return pipeSDDL;
}

// The SID text of the process token's user.
common::Result<std::string> currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return common::Fail(win::Win32Error(GetLastError(), "open process token", ""));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buf = std::make_unique<unsigned char[]>(size ? size : 1);
  const bool ok = size && GetTokenInformation(token, TokenUser, buf.get(), size, &size);
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return common::Fail(win::Win32Error(err, "token user", ""));
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid;
  if (IsWellKnownSid(sid, WinLocalSystemSid)) return std::string(kLocalSystemSid);
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text))
    return common::Fail(win::Win32Error(GetLastError(), "token user", ""));
  std::string out = text;
  LocalFree(text);
  return out;
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

struct PipeServer {
  std::wstring path;
  Handle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Handle pending;  // the instance that waits for the next client
};

// A pipe instance; the first one of a name fails when someone else already serves that name.
common::Result<HANDLE> newInstance(const std::wstring& path, bool first,
                                   const std::string& sddl = currentPipeSDDL()) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return common::Fail(win::Win32Error(GetLastError(), "security descriptor", win::Narrow(path)));
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE h =
      CreateNamedPipeW(path.c_str(), openMode,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &sa);
  DWORD err = GetLastError();
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE)
    return common::Fail(win::Win32Error(err, "listen", win::Narrow(path)));
  return h;
}

// Completes an overlapped operation that was started on h, or cancels it when the stop event
// comes first. False when stopped or failed.
bool complete(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, DWORD& n) {
  if (!started) {
    DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING) return false;
    HANDLE waits[2] = {ov.hEvent, stop};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(h, &ov);
      GetOverlappedResult(h, &ov, &n, TRUE);  // the buffer is ours again only after this
      return false;
    }
  }
  return GetOverlappedResult(h, &ov, &n, FALSE) != 0;
}

// The protocol over a connected pipe instance, every wait bounded by the stop event.
void serveInstance(Device& dev, HANDLE pipe, HANDLE stop) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  uapi::Connection conn;
  conn.read = [&](char* buf, size_t cap) -> long {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD n = 0;
    BOOL ok = ReadFile(pipe, buf, static_cast<DWORD>(cap), nullptr, &ov);
    if (!complete(pipe, ov, ok, stop, n)) {
      DWORD err = GetLastError();
      if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return 0;
      return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
    }
    return static_cast<long>(n);
  };
  conn.write = [&](std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      DWORD n = 0;
      BOOL ok = WriteFile(pipe, s.data() + off, static_cast<DWORD>(s.size() - off), nullptr, &ov);
      if (!complete(pipe, ov, ok, stop, n) || n == 0) return false;
      off += n;
    }
    return true;
  };
  uapi::ServeConnection(dev, conn);
  // Closing the server's end would throw away an answer the client has not read yet: wait for
  // the client to end the connection (or for the stop) instead.
  char sink[256];
  while (conn.read(sink, sizeof(sink)) > 0) {
  }
  DisconnectNamedPipe(pipe);
}

common::Status listenLocked(Device::Impl& d, const std::string& path) {
  if (d.uapiSystem) return common::Fail("UAPI is already being served");
  auto server = std::make_shared<PipeServer>();
  server->path = win::Widen(path);
  // The first instance's flag refuses a name that someone already serves; Wine does not honour
  // it, so the name is also looked for first.
  if (WaitNamedPipeW(server->path.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND)
    return common::Fail("UAPI pipe " + path + " is already being served");
  if (!server->stop) return common::Fail(win::Win32Error(GetLastError(), "create event", path));
  auto first = newInstance(server->path, true);
  if (!first) return common::Fail(first.error());
  server->pending.reset(*first);
  d.uapiSystem = server;
  d.uapiPath = path;
  return common::Ok();
}

}  // namespace

// The entry goes into the descriptor's text rather than into a converted ACL: the same
// descriptor comes out, the system checks the text whole when it converts it, and nothing is
// left half built when that fails. The user runs the elevated client, so the token's user is the
// logged-in user, whose ordinary (medium integrity) processes would pass an entry alone and could
// read the private key or change the peers past the elevation prompt: the mandatory label of
// high integrity, no read up and no write up, keeps the entry to that user's elevated processes.
std::string UAPIPipeSDDLFor(const std::string& userSid, bool labelTaken) {
  if (userSid.empty() || userSid == kLocalSystemSid || !labelTaken) return kUAPIPipeSDDL;
  return std::string(kUAPIPipeSDDL) + "(A;;GA;;;" + userSid + ")" + kHighIntegrityOnly;
}

common::Status GrantUAPIAccessToCurrentUser() {
  auto sid = currentUserSid();
  if (!sid) return common::Fail(sid.error());
  if (*sid == kLocalSystemSid) return common::Ok();
  std::string sddl = UAPIPipeSDDLFor(*sid, true);
  // Where the label is not taken (the text or a pipe that carries it refused), the user's entry
  // goes too: without the label it would admit the user's ordinary processes, and the user's
  // elevated ones are admitted through the Administrators already.
  const std::wstring probe =
      win::Widen(PrepareUAPIPath("label-probe-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount64())));
  if (auto h = newInstance(probe, true, sddl)) {
    CloseHandle(*h);
  } else {
    logger::Printf(
        "UAPI pipe: the system does not take its integrity label (%v); the user is "
        "admitted as a member of the Administrators only",
        h.error());
    sddl = UAPIPipeSDDLFor(*sid, false);
  }
  std::lock_guard lk(pipeSDDLMu);
  pipeSDDL = sddl;
  return common::Ok();
}

// A descriptor (a CRT file descriptor) of a connection made elsewhere, served until it ends.
void Device::HandleUAPI(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return;
  uapi::Connection conn;
  conn.read = [h](char* buf, size_t cap) -> long {
    DWORD n = 0;
    if (!ReadFile(h, buf, static_cast<DWORD>(cap), &n, nullptr)) {
      DWORD err = GetLastError();
      return err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<long>(n);
  };
  conn.write = [h](std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
      DWORD n = 0;
      if (!WriteFile(h, s.data() + off, static_cast<DWORD>(s.size() - off), &n, nullptr) || !n)
        return false;
      off += n;
    }
    return true;
  };
  uapi::ServeConnection(*this, conn);
}

common::Status Device::ListenUAPI(const std::string& socketPath) {
  Impl& d = *impl_;
  std::lock_guard lock(d.uapiMu);
  if (IsClosed()) return common::Fail("device is closed");
  return listenLocked(d, socketPath);
}

common::Status Device::ServeUAPI(const std::string& socketPath) {
  Impl& d = *impl_;
  std::lock_guard lock(d.uapiMu);
  if (d.uapiThread.joinable()) return common::Fail("UAPI is already being served");
  if (IsClosed()) return common::Fail("device is closed");
  if (!d.uapiSystem) {
    if (auto st = listenLocked(d, socketPath); !st) return st;
  }
  auto server = std::static_pointer_cast<PipeServer>(d.uapiSystem);
  d.stopUapi.store(false);
  d.uapiThread = std::thread([this, server] {
    Impl& di = *impl_;
    HANDLE stop = server->stop.get();
    Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    while (!di.stopUapi.load() && connected) {
      Handle pipe(server->pending.release());
      if (!pipe) {
        auto next = newInstance(server->path, false);
        if (!next) {
          // Out of resources for a moment: try again a little later.
          if (WaitForSingleObject(stop, 100) == WAIT_OBJECT_0) break;
          continue;
        }
        pipe.reset(*next);
      }
      OVERLAPPED ov{};
      ov.hEvent = connected.get();
      ResetEvent(ov.hEvent);
      DWORD n = 0;
      bool ok = ConnectNamedPipe(pipe.get(), &ov) != 0;
      if (!ok) {
        DWORD err = GetLastError();
        if (err == ERROR_PIPE_CONNECTED) {
          ok = true;  // the client came between the instance's creation and this call
        } else {
          SetLastError(err);
          ok = complete(pipe.get(), ov, FALSE, stop, n);
        }
      }
      if (!ok) {
        if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
        continue;  // a client that left at once; the instance goes, a new one serves
      }
      // The next instance exists before this one can end, so that the name never goes away
      // between clients (a client would then find no pipe instead of a busy one).
      if (auto next = newInstance(server->path, false)) server->pending.reset(*next);
      {
        std::lock_guard l(di.uapiMu);
        di.uapiActive++;
      }
      std::thread([this, server, h = pipe.release()] {
        Handle client(h);
        serveInstance(*this, client.get(), server->stop.get());
        client.reset();
        Impl& dd = *impl_;
        std::lock_guard l(dd.uapiMu);
        if (--dd.uapiActive == 0) dd.uapiCv.notify_all();
      }).detach();
    }
  });
  return common::Ok();
}

void StopUapiServer(Device::Impl& d) {
  std::thread accept;
  std::shared_ptr<PipeServer> server;
  {
    std::lock_guard lock(d.uapiMu);
    d.stopUapi.store(true);
    server = std::static_pointer_cast<PipeServer>(d.uapiSystem);
    if (server) SetEvent(server->stop.get());
    accept = std::move(d.uapiThread);
  }
  if (accept.joinable()) accept.join();
  std::unique_lock lock(d.uapiMu);
  // Client threads see the stop event in every wait.
  d.uapiCv.wait(lock, [&] { return d.uapiActive == 0; });
  d.uapiSystem.reset();
}

}  // namespace device

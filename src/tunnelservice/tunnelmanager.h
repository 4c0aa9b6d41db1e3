#pragma once
// The in-process tunnel service: a TunnelManager runs one tunnel in the background, in the
// manner of a system service but inside the client's own (privileged) process. The run parses
// the configuration, creates the TUN device and the device engine, applies the settings,
// configures addresses, routes and DNS through the interface watcher, serves the UAPI socket,
// runs the configuration's script hooks when the machine allows it, and tears everything down
// again on request or on failure.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "device/tun.h"

namespace platform {
class Registry;
}

namespace tunnelservice {

// Service error codes: every failed run ends with one of them.
enum ServiceError : uint32_t {
  ErrorSuccess = 0,
  ErrorRingloggerOpen = 1,
  ErrorLoadConfiguration = 2,
  ErrorCreateWintun = 3,
  ErrorUAPIListen = 4,
  ErrorDNSLookup = 5,
  ErrorFirewall = 6,
  ErrorDeviceSetConfig = 7,
  ErrorBindSocketsToDefaultRoutes = 8,
  ErrorSetNetConfig = 9,
  ErrorDetermineExecutablePath = 10,
  ErrorTrackTunnels = 11,
  ErrorEnumerateSessions = 12,
  ErrorDropPrivileges = 13,
  ErrorRunScript = 14,
  ErrorWin32 = 15,
};
std::string ServiceErrorText(uint32_t code);

// A bare system error number (the counterpart of a Windows error code); the run's exit code
// reaches Wait as one of these.
struct SystemError {
  uint32_t code = 0;
  bool serviceSpecific = false;  // the number is a ServiceError code
};
constexpr uint32_t kErrorGenericCommandFailed = 14109;
common::Error SystemErrorOf(uint32_t code, bool serviceSpecific = false);

// Process-wide switches; both stay off in this system (the adapter has no GUID on Linux and
// the in-process service keeps the process's privileges).
extern std::atomic<bool> UseFixedGUIDInsteadOfDeterministic;
extern std::atomic<bool> DropPrivileges;

// Whether the process may run a tunnel (Linux: effective uid 0 or CAP_NET_ADMIN; Windows: an
// elevated token).
bool IsElevated();

// Control requests and status reports of the service model.
enum Cmd : uint32_t { CmdStop = 1, CmdInterrogate = 4, CmdShutdown = 5 };
enum State : uint32_t { StateStartPending = 2, StateStopPending = 3, StateRunning = 4 };
constexpr uint32_t kAcceptStop = 1, kAcceptShutdown = 4;

struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;
};
struct ChangeRequest {
  uint32_t cmd = 0;
  ServiceStatus currentStatus;
};

// A bounded queue with the send/receive semantics of a buffered channel.
template <class T>
class chanQueue {
 public:
  explicit chanQueue(size_t capacity) : cap_(capacity) {}
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  bool SendFor(T v, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return closed_ || q_.size() < cap_; }) || closed_)
      return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // nullopt on timeout; `closed` set once the queue is closed and drained.
  std::optional<T> ReceiveFor(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
    if (!q_.empty()) {
      T v = std::move(q_.front());
      q_.pop_front();
      cv_.notify_all();
      return v;
    }
    if (closed && closed_) *closed = true;
    return std::nullopt;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

class TunnelManager {
 public:
  static std::unique_ptr<TunnelManager> NewTunnelManager(std::string confString,
                                                         std::string tunnelName);
  // Stops a run that is still going and waits for it.
  ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // Starts the run in the background and returns at once.
  common::Status Start();
  // Asks the run to end and waits up to 2 seconds for it.
  common::Status Stop();
  bool IsRunning();
  // Blocks until the run has ended; gives its error, if any.
  common::Status Wait();
  // Blocks until the run reports that it is running (success) or ends before that (its
  // error), so that a tunnel whose interface could not be configured is never reported up.
  common::Status WaitStarted();

  struct runObject;

 private:
  TunnelManager(std::string confString, std::string tunnelName)
      : tunnelName(std::move(tunnelName)), confString(std::move(confString)) {}
  void finishRun(std::optional<common::Error> err);

  std::string tunnelName;
  std::string confString;
  std::shared_ptr<runObject> service;

  // wg: 1 while a run is active.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int wg = 0;
  std::optional<common::Error> errChan;  // capacity 1, guarded by wgMu_

  std::mutex mu;
  bool running = false;
  std::shared_ptr<chanQueue<ChangeRequest>> requests;
  std::shared_ptr<chanQueue<ServiceStatus>> changes;
  std::thread runThread_;
};

// Runs a configuration script hook through the command interpreter (/bin/sh -c; Windows:
// cmd /c) when the machine allows it (the DWORD
// "DangerousScriptExecution" under HKLM\Software\AmneziaWG is present and non-zero); otherwise
// logs that it was skipped and succeeds. The hook sees AMNEZIAWG_TUNNEL_NAME in its
// environment.
common::Status runScriptCommand(const std::string& command, const std::string& interfaceName);

// Go's %#q: the text in back quotes when it can be, else double-quoted with escapes.
std::string backQuote(std::string_view s);

namespace internal {

// Seams of the run that tests replace; every field left empty uses the real facility.
struct runHooks {
  std::function<common::Result<std::unique_ptr<device::Tun>>(const std::string& name, int mtu)>
      createTUN;
  std::function<double()> uptimeSeconds;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds deadlockGuard{30000};
  // Whether the run configures the system's network (off: no watcher, for tests that must not
  // touch routes).
  bool configureNetwork = true;
  // Folder of the UAPI socket, made when missing (empty: the system's default endpoint).
  std::string uapiDir;
};
void setRunHooks(runHooks hooks);
runHooks& currentRunHooks();

// The registry whose "DangerousScriptExecution" value gates the hooks (tests point it at a
// file of their own; the default is the machine's store, opened once).
void setScriptRegistry(std::shared_ptr<platform::Registry> registry);

// "Starting WireGuard/0.3.15 (<os>; <arch>)" parts.
std::string userAgent();

// A duration as Go prints one: "1m23s", "1h0m0s", "83.5ms", "0s".
std::string goDuration(std::chrono::nanoseconds d);

}  // namespace internal

}  // namespace tunnelservice

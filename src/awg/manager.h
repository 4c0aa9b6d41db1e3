#pragma once
// The AmneziaWG transport of the tunnel contract: runs the tunnel in-process through the tunnel
// service's TunnelManager on a TUN device (Linux) or a Wintun adapter (Windows), retries a start
// that failed because of adapter trouble, watches the runner so that a tunnel that dies on its
// own is reported as disconnected, and learns the adapter's interface index for the
// interface-bound HTTP client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "tunnel/tunnel.h"

namespace tunnelservice {
class TunnelManager;
}

namespace awg {

// The adapter name for a product identifier: lower-cased, only a-z, 0-9, "-" and "_" kept,
// "awg" when nothing is left, then "-tunnel".
std::string sanitizeTunnelName(std::string_view product);

// Whether a start failure looks like adapter trouble worth a clean-up and another attempt.
bool isTransientAdapterError(const common::Error* err);

// The interface index of the link with this name (5 tries, 100 ms apart), 0 when not found.
uint32_t lookupIfindex(const std::string& name);

// The manager's behaviour, the same on every system; the system's class below adds what
// differs there.
class managerBase : public tunnel::Manager {
 public:
  // Tears the tunnel down and joins every background task.
  ~managerBase() override;

  common::Status Connect(const common::Context& ctx, const std::string& configText) override;
  common::Status Disconnect(const common::Context& ctx) override;
  common::Result<tunnel::Status> GetStatus(const common::Context& ctx) override;
  common::Result<bool> IsConnected(const common::Context& ctx) override;
  uint32_t TunnelInterfaceIndex() override;

  // For tests and diagnostics.
  std::string TunnelName() const { return tunnelName; }
  std::string ConfigPath();
  uint64_t Generation() const { return connectGen.load(); }

  // Test seams: the directory of the configuration file (default: the user's private
  // "quorvex" folder, platform::PrivateTempDir) and a pause of the exit watcher before it takes the
  // lock.
  void setConfigDirForTest(std::string dir) { configDirOverride_ = std::move(dir); }
  void setExitWatcherDelayForTest(std::chrono::milliseconds d) { exitWatcherDelay_ = d; }

 protected:
  explicit managerBase(std::string_view product);
  // What the system's tunnel needs and lacks, checked after the privilege check and before
  // anything is written; its error fails the connect at once, without a retry.
  virtual common::Status checkSystemReady() { return common::Ok(); }

 private:
  common::Status stopTunnelLocked(const common::Context& ctx);
  void launch(std::function<void()> fn);
  void reapTasks();

  std::shared_mutex mu;
  tunnel::Status currentState = tunnel::Status::Disconnected;
  std::string tunnelName;
  std::string configPath;
  std::shared_ptr<tunnelservice::TunnelManager> tm;
  std::atomic<uint32_t> ownIfindex{0};
  std::atomic<uint64_t> connectGen{0};

  std::string configDirOverride_;
  std::chrono::milliseconds exitWatcherDelay_{0};

  // Background tasks (index lookups, exit watchers, stop waits), joined on destruction.
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::list<task> tasks_;
};

// Linux: the TUN driver is part of the kernel.
class linuxManager : public managerBase {
 public:
  explicit linuxManager(std::string_view product) : managerBase(product) {}
};

// Windows: the tunnel runs on a Wintun adapter, so the driver library must load and the
// driver must be running; a connect without them fails at once and names what is missing.
class windowsManager : public managerBase {
 public:
  explicit windowsManager(std::string_view product);

 protected:
  common::Status checkSystemReady() override;
};

// The AmneziaWG manager of the product (one per process), the system's own class.
std::unique_ptr<tunnel::Manager> NewManager(std::string_view product);

}  // namespace awg

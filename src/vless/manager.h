#pragma once
// The VLESS transport of the tunnel contract: the service's envelope carries a whole proxy-core
// configuration; the manager forces its TUN inbound on under the product's adapter name, applies
// it to the in-process proxy core, waits until the core's adapter exists and reports its
// interface index. The core's log stream is forwarded into the program's log.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "proxycore/core.h"
#include "tunnel/tunnel.h"

namespace vless {

// The adapter name for a product identifier: trimmed, lower-cased, only a-z, 0-9, "-" and "_"
// kept, "mihomo" when nothing is left, then "-vless".
std::string sanitizeTunnelName(std::string_view product);

// The core's home folder: <local application data>/<product>/mihomo, or
// <temporary folder>/mihomo-home-<uid>/<product>/mihomo when there is no local application data
// (Windows: <temporary folder>/mihomo-home/<product>/mihomo, that folder being the user's own).
std::string proxyHomeDir(std::string_view product);

// The configuration the core receives: the envelope's data.mihomo_config with its "tun" object
// forced on under adapterName (keys in sorted order).
common::Result<std::string> prepareProxyConfig(std::string_view envelope,
                                               const std::string& adapterName);

// How the adapter is looked for: `tries` lookups `interval` apart. The lookup gives the index of
// a link by name, 0 when there is none.
struct WaitOptions {
  int tries = 40;
  std::chrono::milliseconds interval{150};
  std::function<uint32_t(const std::string&)> lookup;  // empty: the system's links
};

// The interface index of the adapter once it exists; the context's error when it ends first.
common::Result<uint32_t> waitForIfindex(const common::Context& ctx, const std::string& name,
                                        const WaitOptions& opts = {});

// The log level's name as the forwarded lines show it.
std::string_view levelName(int level);

// Starts, once per core, the task that copies the core's log into the program's log and keeps
// the last error line about the TUN adapter.
void forwardProxyLogs(proxycore::ProxyCore& core);
// Closes that core's log subscription and joins its task (a core that goes away before the
// process ends, as in tests).
void stopForwardingProxyLogs(proxycore::ProxyCore& core);

// The most recent error-level core log line containing "TUN"; empty when none since the last
// clear.
std::string lastTunError();
void clearLastTunError();

// The manager's behaviour, the same on every system; the system's class below adds what
// differs there.
class managerBase : public tunnel::Manager {
 public:
  common::Status Connect(const common::Context& ctx, const std::string& configText) override;
  common::Status Disconnect(const common::Context& ctx) override;
  common::Result<tunnel::Status> GetStatus(const common::Context& ctx) override;
  common::Result<bool> IsConnected(const common::Context& ctx) override;
  uint32_t TunnelInterfaceIndex() override;

  std::string TunnelName() const { return tunnelName; }

  // Test seams: how the adapter is waited for, and the pause for a removed adapter to vanish.
  void setWaitForTest(WaitOptions w) { wait_ = std::move(w); }
  void setRemovalTimeoutForTest(std::chrono::milliseconds d) { removalTimeout_ = d; }

 protected:
  managerBase(std::string_view product, proxycore::ProxyCore& core);
  // What the system's TUN adapter needs and lacks, checked once the configuration is prepared;
  // its error fails the connect at once, without a second attempt.
  virtual common::Status checkSystemReady() { return common::Ok(); }

 private:
  // One start attempt: apply the configuration and wait for the adapter.
  common::Result<uint32_t> startLocked(const common::Context& ctx, const std::string& config);
  void stopCoreLocked();

  std::mutex mu;
  std::string tunnelName;
  std::atomic<tunnel::Status> status{tunnel::Status::Disconnected};
  std::atomic<uint32_t> ownIfindex{0};

  proxycore::ProxyCore& core_;
  WaitOptions wait_;
  std::chrono::milliseconds removalTimeout_{5000};
};

// Linux: the core's TUN adapter needs nothing beyond the kernel.
class linuxManager : public managerBase {
 public:
  linuxManager(std::string_view product, proxycore::ProxyCore& core) : managerBase(product, core) {}
};

// Windows: the core's TUN adapter is a Wintun adapter, so the driver library must load and the
// driver must be running; a connect without them fails at once and names what is missing.
class windowsManager : public managerBase {
 public:
  windowsManager(std::string_view product, proxycore::ProxyCore& core);

 protected:
  common::Status checkSystemReady() override;
};

// The VLESS manager of the product (one per process), running on the given core; the system's
// own class.
std::unique_ptr<tunnel::Manager> NewManager(std::string_view product,
                                            proxycore::ProxyCore& core = proxycore::DefaultCore());

}  // namespace vless

#pragma once
// The default-route monitor: keeps the device engine's outer socket of one family bound to the
// best physical interface as routes and links change.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/error.h"
#include "platform/netconfig.h"
#include "tunnelservice/ifconfig.h"

namespace tunnelservice {

// Coalesces bursts of change notifications: the action runs once the notifications have been
// quiet for `quiet`, and at once when a burst has lasted longer than `maxBurst`. The action
// never runs twice at the same time.
class changeDebouncer {
 public:
  explicit changeDebouncer(std::function<void()> action,
                           std::chrono::milliseconds quiet = std::chrono::milliseconds(150),
                           std::chrono::milliseconds maxBurst = std::chrono::seconds(2));
  ~changeDebouncer();  // stops the timer; a running action finishes first
  changeDebouncer(const changeDebouncer&) = delete;
  changeDebouncer& operator=(const changeDebouncer&) = delete;

  void Notify();

 private:
  using Clock = std::chrono::steady_clock;
  void timerLoop();
  void runAction();

  std::function<void()> action_;
  const std::chrono::milliseconds quiet_, maxBurst_;
  std::mutex mu_;  // timer and burst state
  std::condition_variable cv_;
  std::optional<Clock::time_point> timer_;
  std::optional<Clock::time_point> burstStart_;
  bool stopping_ = false;
  std::mutex actionMu_;
  std::thread thread_;
};

class defaultRouteMonitor {
 public:
  ~defaultRouteMonitor();
  // Binds once now (its failure is returned), then again after every relevant change.
  static common::Result<std::unique_ptr<defaultRouteMonitor>> Start(
      std::shared_ptr<platform::NetConfig> net, NetFamily family, Binder binder,
      bool blackholeWhenLoop, Adapter tun);

  // Chooses the physical default route and re-binds when its interface changed.
  common::Status bindSocketRoute();

 private:
  defaultRouteMonitor() = default;
  void onChange(const platform::NetChange& c);

  std::shared_ptr<platform::NetConfig> net_;
  NetFamily family_ = NetFamily::kIPv4;
  Binder binder_;
  bool blackholeWhenLoop_ = false;
  Adapter tun_;
  std::mutex bindMu_;
  uint32_t lastIndex_ = 4294967295u;
  std::unique_ptr<changeDebouncer> debouncer_;
  std::unique_ptr<platform::NetSubscription> subscription_;
};

// Starts the monitor for a family.
common::Result<std::unique_ptr<defaultRouteMonitor>> monitorDefaultRoutes(
    std::shared_ptr<platform::NetConfig> net, NetFamily family, Binder binder,
    bool blackholeWhenLoop, Adapter tun);

}  // namespace tunnelservice

/*
 * Keeps one address family's outer socket bound to the best physical default-route interface.
 * Start binds once on the calling thread and then subscribes to network changes. onChange passes
 * only relevant changes to a changeDebouncer, whose timer thread (or the notifying thread, once a
 * burst runs long) calls bindSocketRoute. bindSocketRoute chooses the route again and calls the
 * binder only when the interface index has changed.
 */
#include "tunnelservice/netmon.h"

#include "core/logger/logger.h"

namespace tunnelservice {

// The timer thread starts at once and sleeps until the first Notify arms the timer.
changeDebouncer::changeDebouncer(std::function<void()> action, std::chrono::milliseconds quiet,
                                 std::chrono::milliseconds maxBurst)
    : action_(std::move(action)), quiet_(quiet), maxBurst_(maxBurst) {
  thread_ = std::thread([this] { timerLoop(); });
}

// stopping_ is set under mu_ before the notify, so timerLoop returns at its next check; join also
// waits for an action the timer thread is already running.
changeDebouncer::~changeDebouncer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void changeDebouncer::runAction() {
  // actionMu_ serializes runs on the timer thread with the inline runs that Notify makes at the
  // end of a long burst.
  std::lock_guard lk(actionMu_);
  action_();
}

void changeDebouncer::Notify() {
  bool runNow = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    const auto now = Clock::now();
    // Each notification pushes the deadline out by quiet_. With 150 ms and a notification every
    // 100 ms the timer never fires, so once the burst passes maxBurst_ (2 s) the action runs here,
    // and the next notification starts a new burst.
    timer_ = now + quiet_;
    if (!burstStart_) {
      burstStart_ = now;
    } else if (now - *burstStart_ > maxBurst_) {
      burstStart_.reset();
      timer_.reset();
      runNow = true;
    }
  }
  cv_.notify_all();
  if (runNow) runAction();
}

void changeDebouncer::timerLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_) return;
    if (!timer_) {
      cv_.wait(lk);
      continue;
    }
    const auto due = *timer_;
    // A wake before the deadline, from Notify or the destructor, only re-reads the state.
    if (cv_.wait_until(lk, due) == std::cv_status::no_timeout) continue;
    if (stopping_) return;
    if (!timer_ || *timer_ != due) continue;  // restarted meanwhile
    timer_.reset();
    burstStart_.reset();
    // mu_ is released while the action runs, so Notify can rearm the timer; a rearm during the run
    // gives one more run after the next quiet period.
    lk.unlock();
    runAction();
    lk.lock();
  }
}

defaultRouteMonitor::~defaultRouteMonitor() {
  // No more notifications first, then no more timer runs.
  subscription_.reset();
  debouncer_.reset();
}

common::Status defaultRouteMonitor::bindSocketRoute() {
  std::lock_guard lk(bindMu_);
  auto routes = net_->Routes(family_);
  if (!routes) return common::Fail(routes.error());
  auto links = net_->Links();
  if (!links) return common::Fail(links.error());
  auto best = choosePhysicalDefault(
      *routes, *links, tun_.ifindex, [this](const auto& l) { return net_->HasFamily(l, family_); },
      [this](const auto& l) { return linkMetric(*net_, l, family_); });
  // With no physical default route the index is 0, which binds as a blackhole when
  // blackholeWhenLoop_ is set.
  const uint32_t index = best ? best->ifindex : 0;
  // lastIndex_ starts at the largest uint32, so the first call reaches the binder even when it
  // chooses 0.
  if (index == lastIndex_) return {};
  lastIndex_ = index;
  const bool blackhole = index == 0 && blackholeWhenLoop_;
  logger::Printf(family_ == NetFamily::kIPv4 ? "Binding v4 socket to interface %d (blackhole=%v)"
                                             : "Binding v6 socket to interface %d (blackhole=%v)",
                 index, blackhole);
  return binder_(family_, index, blackhole);
}

void defaultRouteMonitor::onChange(const platform::NetChange& c) {
  // Route changes count only when they are this family's default (prefix length 0); every other
  // kind of change triggers a rebind.
  if (c.kind == platform::NetChange::kRoute && (c.family != family_ || c.prefixLength != 0)) return;
  debouncer_->Notify();
}

common::Result<std::unique_ptr<defaultRouteMonitor>> defaultRouteMonitor::Start(
    std::shared_ptr<platform::NetConfig> net, NetFamily family, Binder binder,
    bool blackholeWhenLoop, Adapter tun) {
  std::unique_ptr<defaultRouteMonitor> m(new defaultRouteMonitor());
  m->net_ = std::move(net);
  m->family_ = family;
  m->binder_ = std::move(binder);
  m->blackholeWhenLoop_ = blackholeWhenLoop;
  m->tun_ = std::move(tun);
  // The first bind runs before any callback exists, so its failure can be returned and the
  // half-built monitor dropped.
  if (auto st = m->bindSocketRoute(); !st) return common::Fail(st.error());
  defaultRouteMonitor* self = m.get();
  // Later re-binds report nothing: the next change tries again.
  m->debouncer_ = std::make_unique<changeDebouncer>([self] { (void)self->bindSocketRoute(); });
  // self stays valid inside both callbacks because the destructor drops the subscription and the
  // debouncer before anything else.
  auto sub = m->net_->Subscribe([self](const platform::NetChange& c) { self->onChange(c); });
  if (!sub) return common::Fail(sub.error());
  m->subscription_ = std::move(*sub);
  return m;
}

common::Result<std::unique_ptr<defaultRouteMonitor>> monitorDefaultRoutes(
    std::shared_ptr<platform::NetConfig> net, NetFamily family, Binder binder,
    bool blackholeWhenLoop, Adapter tun) {
  return defaultRouteMonitor::Start(std::move(net), family, std::move(binder), blackholeWhenLoop,
                                    std::move(tun));
}

}  // namespace tunnelservice

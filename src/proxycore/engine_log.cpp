/*
 * Delivers each published log line to every subscriber's own bounded queue. Publish filters by
 * level and pushes a copy to each subscriber under the hub's lock. Push drops the oldest event
 * when a queue is full, and Next blocks a reader until an event arrives or the subscription is
 * closed. Unsubscribe removes a subscriber and then closes it, which wakes a waiting reader.
 */
#include "proxycore/engine_log.h"

#include <algorithm>
#include <string>

namespace proxycore {

std::optional<LogEvent> engineLogSubscription::Next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
  // After close, events still queued are handed out first; nullopt comes only once the queue is
  // both closed and empty.
  if (queue_.empty()) return std::nullopt;
  LogEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

void engineLogSubscription::Push(LogEvent ev) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Example: with capacity 1024 and 1024 queued, the oldest goes, dropped_ rises by one and the
    // new event is appended, so the size stays 1024.
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      dropped_++;
    }
    queue_.push_back(std::move(ev));
  }
  cv_.notify_one();
}

void engineLogSubscription::CloseSub() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t engineLogSubscription::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void engineLogHub::Publish(LogLevel l, std::string_view text) {
  if (!Enabled(l)) return;
  std::lock_guard lk(mu_);
  for (auto& s : subs_) s->Push(LogEvent{l, std::string(text)});
}

std::shared_ptr<LogSubscription> engineLogHub::Subscribe() {
  auto s = std::make_shared<engineLogSubscription>(perSubscriber_);
  std::lock_guard lk(mu_);
  subs_.push_back(s);
  return s;
}

void engineLogHub::Unsubscribe(const std::shared_ptr<LogSubscription>& sub) {
  std::shared_ptr<engineLogSubscription> found;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(subs_.begin(), subs_.end(),
                           [&](const auto& s) { return s.get() == sub.get(); });
    if (it == subs_.end()) return;
    found = *it;
    subs_.erase(it);
  }
  // Closed outside the hub's lock; a reader blocked in Next returns nullopt once its queue is
  // drained.
  found->CloseSub();
}

LogSink engineLogHub::Sink() {
  // The sink captures a raw pointer to this hub, so it must not be called once the hub is gone.
  return [this](LogLevel l, std::string_view text) { Publish(l, text); };
}

}  // namespace proxycore

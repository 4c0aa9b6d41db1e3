#pragma once
// The core's log stream: every part writes through one sink; each subscriber has its own queue
// of bounded length (the oldest events go first when a reader falls behind), and the configured
// level filters what is published at all.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "proxycore/core.h"
#include "proxycore/log.h"

namespace proxycore {

class engineLogSubscription : public LogSubscription {
 public:
  explicit engineLogSubscription(size_t capacity) : capacity_(capacity) {}
  std::optional<LogEvent> Next() override;
  void Push(LogEvent ev);
  void CloseSub();
  // Events dropped because the queue was full (for tests and a summary line).
  size_t Dropped() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LogEvent> queue_;
  size_t dropped_ = 0;
  bool closed_ = false;
};

class engineLogHub {
 public:
  explicit engineLogHub(size_t perSubscriber = 1024) : perSubscriber_(perSubscriber) {}
  void SetLevel(LogLevel l) { level_.store(int(l)); }
  LogLevel Level() const { return LogLevel(level_.load()); }
  bool Enabled(LogLevel l) const { return l != LogLevel::Silent && int(l) >= level_.load(); }
  void Publish(LogLevel l, std::string_view text);
  std::shared_ptr<LogSubscription> Subscribe();
  void Unsubscribe(const std::shared_ptr<LogSubscription>& sub);
  // A sink writing into this hub.
  LogSink Sink();

 private:
  const size_t perSubscriber_;
  std::atomic<int> level_{int(LogLevel::Info)};
  std::mutex mu_;
  std::vector<std::shared_ptr<engineLogSubscription>> subs_;
};

}  // namespace proxycore

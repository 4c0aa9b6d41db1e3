#pragma once
// A cancellable context with an optional deadline, shared by every network wait.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace common {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child that ends when the parent ends or after `timeout`, whichever is first.
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  // A child that ends when the parent ends or when Cancel() is called on it.
  static Context WithCancel(const Context& parent);

  void Cancel() const;
  bool Done() const;  // cancelled or past its deadline
  // "context canceled" or "context deadline exceeded" once Done(), else empty.
  const char* Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (or `cap` when there is none or it is later), never negative.
  Clock::duration Remaining(Clock::duration cap) const;
  // Waits until Done() or `d` passed; returns Done().
  bool SleepFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace common

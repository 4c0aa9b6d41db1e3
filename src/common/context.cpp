#include "common/context.h"

#include <algorithm>

namespace common {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  // Children to wake when this one is cancelled (weak: children may end first). A parent that
  // lives long (a service's stop context) sees children come and go without end: the ones
  // gone are swept out whenever the list has doubled since the last sweep.
  std::vector<std::weak_ptr<State>> children;
  size_t sweepAt = 16;

  bool cancelledChain() const {
    for (const State* s = this; s; s = s->parent.get()) {
      std::lock_guard lk(s->mu);
      if (s->cancelled) return true;
    }
    return false;
  }
  std::optional<Clock::time_point> effectiveDeadline() const {
    std::optional<Clock::time_point> d;
    for (const State* s = this; s; s = s->parent.get()) {
      if (s->deadline && (!d || *s->deadline < *d)) d = s->deadline;
    }
    return d;
  }
  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancel();
  }
};

// Not make_shared: a parent's weak reference to a child that has ended must not keep the
// child's storage.
Context Context::Background() {
  return Context(std::shared_ptr<State>(new State));
}

static std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::shared_ptr<Context::State>(new Context::State);
  s->parent = parent;
  bool parentCancelled = false;
  {
    std::lock_guard lk(parent->mu);
    parentCancelled = parent->cancelled;
    if (!parentCancelled) {
      auto& kids = parent->children;
      if (kids.size() >= parent->sweepAt) {
        std::erase_if(kids, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
        parent->sweepAt = std::max<size_t>(16, 2 * kids.size());
      }
      kids.push_back(s);
    }
  }
  if (parentCancelled || parent->cancelledChain()) s->cancelled = true;
  return s;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  auto s = child(parent.s_);
  s->deadline = Clock::now() + timeout;
  return Context(s);
}

Context Context::WithCancel(const Context& parent) {
  return Context(child(parent.s_));
}

void Context::Cancel() const {
  s_->cancel();
}

bool Context::Done() const {
  return Err() != nullptr;
}

const char* Context::Err() const {
  if (s_->cancelledChain()) return "context canceled";
  auto d = s_->effectiveDeadline();
  if (d && Clock::now() >= *d) return "context deadline exceeded";
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return s_->effectiveDeadline();
}

Context::Clock::duration Context::Remaining(Clock::duration cap) const {
  auto d = s_->effectiveDeadline();
  if (!d) return cap;
  auto left = *d - Clock::now();
  return std::clamp(left, Clock::duration::zero(), cap);
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (auto dl = s_->effectiveDeadline(); dl && *dl < until) until = *dl;
  // Wait on this context's own condition variable; a cancelled ancestor cancels its
  // children, so waking on our own state is enough.
  std::unique_lock lk(s_->mu);
  s_->cv.wait_until(lk, until, [&] { return s_->cancelled; });
  lk.unlock();
  return Done();
}

}  // namespace common

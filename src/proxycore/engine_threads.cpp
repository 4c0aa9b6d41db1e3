/*
 * Starts detached flow threads with a fixed stack size and counts them, so WaitAll can block until
 * each one has finished. A heap-allocated start record carries the function and its owner into the
 * thread, which frees the record and decrements the count. Flows also register closer callbacks by
 * id, and CloseAll runs a snapshot of them without holding the lock.
 */
#include "proxycore/engine_threads.h"

#include <pthread.h>

#include <memory>
#include <vector>

namespace proxycore {

namespace {
struct start {
  engineThreads* owner;
  std::function<void()> fn;
};
}  // namespace

void* engineThreads::trampoline(void* arg) {
  std::unique_ptr<start> s(static_cast<start*>(arg));
  s->fn();
  s->fn = nullptr;  // the flow's objects go before the count says it is done
  engineThreads* owner = s->owner;
  std::lock_guard lk(owner->mu_);
  owner->running_--;
  // Notified under the lock: WaitAll cannot return (and the owner go away) before this is done.
  owner->cv_.notify_all();
  return nullptr;
}

bool engineThreads::Spawn(std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The count goes up before pthread_create, so a thread that finishes at once cannot decrement
  // running_ below zero.
  auto* s = new start{this, std::move(fn)};
  {
    std::lock_guard lk(mu_);
    running_++;
  }
  pthread_t t;
  int rc = pthread_create(&t, &attr, &engineThreads::trampoline, s);
  pthread_attr_destroy(&attr);
  // On failure the thread never took s, so it is freed here and the count undone; waiters are
  // notified because running_ may now be zero.
  if (rc != 0) {
    delete s;
    std::lock_guard lk(mu_);
    running_--;
    cv_.notify_all();
    return false;
  }
  return true;
}

void engineThreads::WaitAll() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

size_t engineThreads::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

uint64_t engineThreads::AddCloser(std::function<void()> closer) {
  std::lock_guard lk(mu_);
  uint64_t id = nextId_++;
  closers_.emplace(id, std::move(closer));
  return id;
}

void engineThreads::RemoveCloser(uint64_t id) {
  std::lock_guard lk(mu_);
  closers_.erase(id);
}

void engineThreads::CloseAll() {
  std::vector<std::function<void()>> all;
  {
    std::lock_guard lk(mu_);
    // The closers are copied so that each runs without mu_ held; a closer that calls RemoveCloser,
    // which takes mu_, therefore does not deadlock.
    for (auto& [id, c] : closers_) all.push_back(c);
  }
  for (auto& c : all) c();
}

}  // namespace proxycore

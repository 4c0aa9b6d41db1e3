#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "common/context.h"

using namespace std::chrono_literals;
using common::Context;

// Live allocations of this test program, to see what a context keeps.
static std::atomic<long> gLiveAllocations{0};
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  gLiveAllocations++;
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gLiveAllocations--;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

TEST(Context, CancelReachesChildrenAndWakesSleepers) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithTimeout(root, 1h);
  EXPECT_FALSE(child.Done());
  std::jthread t([&] { root.Cancel(); });
  EXPECT_TRUE(child.SleepFor(1h));  // returns at the cancel, not after an hour
  EXPECT_STREQ(child.Err(), "context canceled");
  // A child made from a cancelled parent starts cancelled.
  EXPECT_TRUE(Context::WithCancel(root).Done());
}

TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  Context outer = Context::WithTimeout(Context::Background(), 20ms);
  Context inner = Context::WithTimeout(outer, 1h);
  EXPECT_LE(inner.Remaining(1h), 20ms);
  EXPECT_TRUE(inner.SleepFor(1h));
  EXPECT_STREQ(inner.Err(), "context deadline exceeded");
  EXPECT_EQ(Context::Background().Remaining(5s), 5s);
  EXPECT_EQ(Context::Background().Err(), nullptr);
}

TEST(Context, ChildrenThatEndedAreNotKeptByALongLivedParent) {
  // A service's stop context outlives every request made under it: each request's child must
  // not leave memory behind, while a child still alive keeps being reached by a cancel.
  Context root = Context::WithCancel(Context::Background());
  Context kept = Context::WithTimeout(root, 1h);
  for (int i = 0; i < 1000; i++) (void)Context::WithTimeout(root, 1h);
  long before = gLiveAllocations.load();
  constexpr long kRequests = 50000;
  for (long i = 0; i < kRequests; i++) {
    Context request = Context::WithTimeout(root, 1h);
    Context inner = Context::WithCancel(request);
    if (inner.Done()) ADD_FAILURE() << "a fresh child is done";
  }
  EXPECT_LT(gLiveAllocations.load() - before, 100) << "allocations kept";
  root.Cancel();
  EXPECT_TRUE(kept.Done());
}

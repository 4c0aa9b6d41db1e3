// The single-instance lock as every system has it: the first copy holds it, a later copy finds
// the holder and asks it to come forward, and the lock is free again once its holder ends.

#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "shell/shell.h"

namespace {

// Ids of this run only, so that parallel runs of the tests never meet.
std::string uniqueId(const char* name) {
  static const std::string run = std::to_string(std::random_device{}());
  return std::string("shell-test-") + name + "-" + run;
}

void waitFor(const std::atomic<int>& v, int want) {
  for (int i = 0; i < 300 && v.load() < want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(SingleInstance, SecondCopyFindsTheFirstAndAsksItToComeForward) {
  std::atomic<int> focused{0};
  auto first = platform::AcquireInstanceLock(uniqueId("focus"), [&] { ++focused; });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE((*first)->Acquired());
  EXPECT_FALSE((*first)->ListeningOn().empty());

  auto second = platform::AcquireInstanceLock(uniqueId("focus"), [] {});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE((*second)->Acquired());
  ASSERT_TRUE((*second)->NotifyHolder());
  // The holder acknowledges before running the callback; give it a moment.
  waitFor(focused, 1);
  EXPECT_EQ(focused.load(), 1);

  // Each later copy is one more request.
  auto third = platform::AcquireInstanceLock(uniqueId("focus"), [] {});
  ASSERT_TRUE(third);
  EXPECT_FALSE((*third)->Acquired());
  ASSERT_TRUE((*third)->NotifyHolder());
  waitFor(focused, 2);
  EXPECT_EQ(focused.load(), 2);
}

TEST(SingleInstance, TheLockIsFreeAgainWhenTheHolderEnds) {
  {
    auto first = platform::AcquireInstanceLock(uniqueId("release"), [] {});
    ASSERT_TRUE(first && (*first)->Acquired());
  }
  auto again = platform::AcquireInstanceLock(uniqueId("release"), [] {});
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Acquired());
}

TEST(SingleInstance, DifferentIdsDoNotCollide) {
  auto a = platform::AcquireInstanceLock(uniqueId("a"), [] {});
  auto b = platform::AcquireInstanceLock(uniqueId("b"), [] {});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->Acquired());
  EXPECT_TRUE((*b)->Acquired());
  EXPECT_NE(platform::InstanceLockName("x"), platform::InstanceLockName("y"));
}

// What the shells do at start: the first copy keeps the lock, a second one is told to end
// (nothing to hold) after the first copy's callback was asked for.
TEST(SingleInstance, TheShellsSecondCopyEndsAfterHandingOver) {
  std::atomic<int> focused{0};
  shell::SingleInstanceLock lock{uniqueId("shell"), [&] { ++focused; }};
  auto first = shell::internal::takeSingleInstance(lock);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(*first);
  auto second = shell::internal::takeSingleInstance({uniqueId("shell"), nullptr});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(*second);
  waitFor(focused, 1);
  EXPECT_EQ(focused.load(), 1);
  // Without an id there is no lock to take, and every copy runs.
  auto none = shell::internal::takeSingleInstance({"", nullptr});
  ASSERT_TRUE(none);
  EXPECT_TRUE(*none);
}

}  // namespace

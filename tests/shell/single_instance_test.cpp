#include "shell/single_instance.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::string uniqueId(const char* name) {
  return std::string("shell-test-") + name + "-" + std::to_string(getpid());
}

TEST(SingleInstance, SecondCopyFindsTheFirstAndAsksItToComeForward) {
  std::atomic<int> focused{0};
  auto first = shell::SingleInstance::Acquire(uniqueId("focus"), [&] { ++focused; });
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Acquired());

  auto second = shell::SingleInstance::Acquire(uniqueId("focus"), [] {});
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->Acquired());
  ASSERT_TRUE((*second)->NotifyHolder());
  // The holder acknowledges before running the callback; give it a moment.
  for (int i = 0; i < 100 && focused == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(focused.load(), 1);
}

TEST(SingleInstance, TheLockIsFreeAgainWhenTheHolderEnds) {
  {
    auto first = shell::SingleInstance::Acquire(uniqueId("release"), [] {});
    ASSERT_TRUE(first && (*first)->Acquired());
  }
  auto again = shell::SingleInstance::Acquire(uniqueId("release"), [] {});
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Acquired());
}

TEST(SingleInstance, DifferentIdsDoNotCollide) {
  auto a = shell::SingleInstance::Acquire(uniqueId("a"), [] {});
  auto b = shell::SingleInstance::Acquire(uniqueId("b"), [] {});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->Acquired());
  EXPECT_TRUE((*b)->Acquired());
  EXPECT_NE(shell::SingleInstance::SocketName("x"), shell::SingleInstance::SocketName("y"));
  EXPECT_NE(shell::SingleInstance::SocketName("x").find(std::to_string(getuid())),
            std::string::npos);
}

}  // namespace

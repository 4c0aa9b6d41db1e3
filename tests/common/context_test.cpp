#include <gtest/gtest.h>

#include <thread>

#include "common/context.h"

using namespace std::chrono_literals;
using common::Context;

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

/*
 * Checks that the change debouncer folds Notify calls into runs of its callback: one run after a
 * quiet spell, repeated runs during a burst that never pauses, and none once it is destroyed. Each
 * debouncer lives in an inner scope, so its destructor has finished before the recorded runs are
 * read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tunnelservice/netmon.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Recorder {
  std::mutex mu;
  std::vector<Clock::time_point> runs;
  std::atomic<int> concurrent{0};
  std::atomic<bool> overlapped{false};
  void run() {
    // fetch_add returns the count before this run, so any nonzero value means another run was
    // still inside. The 5 ms sleep widens that window.
    if (concurrent.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lk(mu);
      runs.push_back(Clock::now());
    }
    std::this_thread::sleep_for(5ms);
    concurrent.fetch_sub(1);
  }
  size_t count() {
    std::lock_guard lk(mu);
    return runs.size();
  }
};

TEST(ChangeDebouncer, BurstsCoalesceIntoOneRunAfterQuiet) {
  Recorder rec;
  Clock::time_point last;
  {
    tunnelservice::changeDebouncer d([&] { rec.run(); });
    d.Notify();
    std::this_thread::sleep_for(100ms);
    last = Clock::now();
    d.Notify();
    // The 800 ms wait is far past the 150 ms quiet time, so a second run would be recorded.
    std::this_thread::sleep_for(800ms);
  }
  ASSERT_EQ(rec.count(), 1u);
  // The run comes no earlier than 150 ms after the last notification (timers can only be late).
  EXPECT_GE(rec.runs[0] - last, 150ms);
}

TEST(ChangeDebouncer, StormStillRunsEveryTwoSeconds) {
  Recorder rec;
  const auto start = Clock::now();
  {
    tunnelservice::changeDebouncer d([&] { rec.run(); });
    while (Clock::now() - start < 4500ms) {
      d.Notify();
      std::this_thread::sleep_for(20ms);
    }
  }
  // A 4.5 s storm that never goes quiet for 150 ms: runs after each 2 s of burst.
  EXPECT_GE(rec.count(), 2u);
  EXPECT_FALSE(rec.overlapped);
  for (size_t i = 0; i < rec.runs.size(); ++i) EXPECT_GT(rec.runs[i] - start, 2s);
}

TEST(ChangeDebouncer, StopsWithoutRunningAPendingTimer) {
  Recorder rec;
  {
    tunnelservice::changeDebouncer d([&] { rec.run(); });
    d.Notify();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.count(), 0u);
}

}  // namespace

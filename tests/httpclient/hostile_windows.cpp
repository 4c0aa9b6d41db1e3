// Windows has no fork: each measured case runs in this process, on a thread of its own. The
// peak working set cannot be started over, so the growth reported is how far the case raised
// the process's peak: never more than the case's true growth (no false alarm), and a case that
// balloons past every earlier peak still shows. The guard ends the whole test program.
#include <windows.h>
// After windows.h, whose types it uses.
#include <psapi.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include "httpclient/hostile.h"

namespace hostile {

namespace {

PROCESS_MEMORY_COUNTERS counters() {
  PROCESS_MEMORY_COUNTERS c{};
  c.cb = sizeof c;
  GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
  return c;
}

}  // namespace

Measured MeasureInChild(const std::function<std::string()>& fn, long guardMiB,
                        std::chrono::seconds limit) {
  const PROCESS_MEMORY_COUNTERS before = counters();
  std::atomic<bool> done{false};
  std::thread guard([&] {
    const SIZE_T cap = before.WorkingSetSize + static_cast<SIZE_T>(guardMiB) * 1024 * 1024;
    while (!done) {
      if (counters().WorkingSetSize > cap) std::_Exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto task = std::async(std::launch::async, fn);
  Measured m;
  if (task.wait_for(limit) == std::future_status::ready) {
    m.text = task.get();
    m.finished = true;
    const PROCESS_MEMORY_COUNTERS after = counters();
    m.peakGrowthKB =
        after.PeakWorkingSetSize > before.PeakWorkingSetSize
            ? static_cast<long>((after.PeakWorkingSetSize - before.PeakWorkingSetSize) / 1024)
            : 0;
  }
  done = true;
  guard.join();
  // A case that never ended cannot be abandoned in-process: its thread is waited for here.
  return m;
}

}  // namespace hostile

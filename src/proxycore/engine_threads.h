#pragma once
// Flow threads of the core: started with small stacks (hundreds of flows must fit in a few tens
// of MiB), counted so that Shutdown can wait for every one, and each flow's sockets registered
// so that Shutdown can end them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace proxycore {

class engineThreads {
 public:
  static constexpr size_t kStackSize = 256 * 1024;
  ~engineThreads() { WaitAll(); }

  // Runs fn on a thread of its own; false when no thread could be started (fn is dropped).
  bool Spawn(std::function<void()> fn);
  // Waits until every thread started here has finished.
  void WaitAll();
  size_t Running() const;

  // A flow's way to be ended from outside (closing its sockets makes its threads return).
  uint64_t AddCloser(std::function<void()> closer);
  void RemoveCloser(uint64_t id);
  // Calls every registered closer; new flows keep being accepted.
  void CloseAll();

 private:
  static void* trampoline(void* arg);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> closers_;
};

}  // namespace proxycore

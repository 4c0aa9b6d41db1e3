#pragma once
// One object of a type per thread, destroyed when its thread ends. A `thread_local` object with
// a destructor cannot be used for this in the Windows build: there the storage of thread-local
// variables is released before their destructors run, so such a destructor reads (and frees)
// whatever the heap has put there since. Here the object lives on the heap and the system's
// thread-exit hook hands it over itself; the thread-local variable only caches a plain pointer.

#include <utility>

namespace platform {

// A per-thread value with a clean-up that the system calls, with the value, when a thread that
// set it ends (a null value is not cleaned up). Slots are made once and live for the program.
class ThreadExitSlot {
 public:
  explicit ThreadExitSlot(void (*cleanup)(void*));
  ThreadExitSlot(const ThreadExitSlot&) = delete;
  ThreadExitSlot& operator=(const ThreadExitSlot&) = delete;
  // Registers the calling thread's value.
  void Set(void* value);

 private:
  unsigned long key_ = 0;
};

// The calling thread's T, made on first use (T() ) and destroyed when the thread ends.
template <class T>
T& PerThread() {
  static ThreadExitSlot slot([](void* p) { delete static_cast<T*>(p); });
  thread_local T* mine = nullptr;
  if (!mine) {
    mine = new T();
    slot.Set(mine);
  }
  return *mine;
}

}  // namespace platform

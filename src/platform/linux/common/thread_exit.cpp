#include <pthread.h>

#include <cstdlib>

#include "platform/per_thread.h"

namespace platform {

ThreadExitSlot::ThreadExitSlot(void (*cleanup)(void*)) {
  pthread_key_t key;
  // Only when the process has used up its keys; nothing could go on without the slot.
  if (pthread_key_create(&key, cleanup) != 0) std::abort();
  key_ = key;
}

void ThreadExitSlot::Set(void* value) {
  if (pthread_setspecific(static_cast<pthread_key_t>(key_), value) != 0) std::abort();
}

}  // namespace platform

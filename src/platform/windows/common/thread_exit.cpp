// Fiber-local storage: its callback runs when a thread ends and receives the value itself, so it
// does not depend on the thread-local storage that the runtime has already released by then.

#include <windows.h>

#include <cstdlib>

#include "platform/per_thread.h"

namespace platform {

ThreadExitSlot::ThreadExitSlot(void (*cleanup)(void*)) {
  DWORD index = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(cleanup));
  // Only when the process has used up its slots; nothing could go on without the slot.
  if (index == FLS_OUT_OF_INDEXES) std::abort();
  key_ = index;
}

void ThreadExitSlot::Set(void* value) {
  if (!FlsSetValue(static_cast<DWORD>(key_), value)) std::abort();
}

}  // namespace platform

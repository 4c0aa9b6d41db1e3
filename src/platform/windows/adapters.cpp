#include "platform/windows/adapters.h"

namespace platform::win {

AdapterList ReadAdapters(ULONG family, ULONG flags) {
  AdapterList list;
  ULONG size = 16 * 1024;
  // The list can grow between the call that sizes it and the one that reads it.
  for (int i = 0; i < 4 && list.rc == ERROR_BUFFER_OVERFLOW; i++) {
    list.buf.resize(size);
    list.rc = GetAdaptersAddresses(family, flags, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.buf.data()), &size);
  }
  return list;
}

}  // namespace platform::win

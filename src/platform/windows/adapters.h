#pragma once
// The system's adapter list (GetAdaptersAddresses), read into one buffer that the list points
// into, grown until the list fits.

#include <winsock2.h>
#include <ws2ipdef.h>
// after winsock2.h
#include <iphlpapi.h>

#include <vector>

namespace platform::win {

struct AdapterList {
  ULONG rc = ERROR_BUFFER_OVERFLOW;  // GetAdaptersAddresses' last answer
  std::vector<unsigned char> buf;
  // The first adapter; null unless the list was read.
  const IP_ADAPTER_ADDRESSES* First() const {
    return rc == ERROR_SUCCESS && !buf.empty()
               ? reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data())
               : nullptr;
  }
};

// family: AF_UNSPEC, AF_INET or AF_INET6; flags: the GAA_FLAG_SKIP_* parts not wanted.
AdapterList ReadAdapters(ULONG family, ULONG flags);

}  // namespace platform::win

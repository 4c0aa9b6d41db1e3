// IP Helper queries for the interface-bound HTTP client (platform/defaultroutes.h).

// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
// clang-format on

#include "platform/defaultroutes.h"
#include "platform/windows/common/wide.h"

namespace platform {

common::Result<std::vector<IPv4RouteRow>> IPv4RouteTable() {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  DWORD rc = GetIpForwardTable2(AF_INET, &table);
  if (rc != NO_ERROR) return common::Fail(win::Win32Error(rc, "GetIpForwardTable2", "IPv4"));
  std::vector<IPv4RouteRow> out;
  out.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; i++) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    out.push_back({uint8_t(r.DestinationPrefix.PrefixLength), uint32_t(r.InterfaceIndex),
                   uint32_t(r.Metric)});
  }
  FreeMibTable(table);
  return out;
}

common::Result<InterfaceRow> InterfaceByIndex(uint32_t ifindex) {
  MIB_IF_ROW2 row{};
  row.InterfaceIndex = ifindex;
  DWORD rc = GetIfEntry2(&row);
  if (rc != NO_ERROR) return common::Fail(win::Win32Error(rc, "GetIfEntry2", ""));
  return InterfaceRow{row.OperStatus == IfOperStatusUp};
}

common::Result<uint32_t> IPv4InterfaceMetric(uint32_t ifindex) {
  MIB_IPINTERFACE_ROW row;
  InitializeIpInterfaceEntry(&row);
  row.Family = AF_INET;
  row.InterfaceIndex = ifindex;
  DWORD rc = GetIpInterfaceEntry(&row);
  if (rc != NO_ERROR) return common::Fail(win::Win32Error(rc, "GetIpInterfaceEntry", ""));
  return uint32_t(row.Metric);
}

}  // namespace platform

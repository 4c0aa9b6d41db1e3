// IP Helper queries for the interface-bound HTTP client (platform/defaultroutes.h).

// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "platform/defaultroutes.h"
#include "platform/windows/adapters.h"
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

namespace {

// The IPv4 metric as the adapter list gives it, for systems whose IP interface table is not
// available (Wine answers "not supported").
common::Result<uint32_t> metricFromAdapters(uint32_t ifindex) {
  win::AdapterList list =
      win::ReadAdapters(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                     GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_UNICAST);
  if (list.rc != ERROR_SUCCESS)
    return common::Fail(win::Win32Error(list.rc, "GetAdaptersAddresses", ""));
  for (auto* a = list.First(); a; a = a->Next)
    if (a->IfIndex == ifindex && (a->Flags & IP_ADAPTER_IPV4_ENABLED) != 0)
      return uint32_t(a->Ipv4Metric);
  return common::Fail(win::Win32Error(ERROR_NOT_FOUND, "GetIpInterfaceEntry", ""));
}

}  // namespace

common::Result<uint32_t> IPv4InterfaceMetric(uint32_t ifindex) {
  // The table rather than GetIpInterfaceEntry: the same rows, and Wine, which lacks the entry
  // functions (calling them ends the process there), answers the table with an error.
  MIB_IPINTERFACE_TABLE* table = nullptr;
  DWORD rc = GetIpInterfaceTable(AF_INET, &table);
  if (rc == ERROR_NOT_SUPPORTED) return metricFromAdapters(ifindex);
  if (rc != NO_ERROR) return common::Fail(win::Win32Error(rc, "GetIpInterfaceTable", "IPv4"));
  common::Result<uint32_t> out =
      common::Fail(win::Win32Error(ERROR_NOT_FOUND, "GetIpInterfaceEntry", ""));
  for (ULONG i = 0; i < table->NumEntries; i++)
    if (table->Table[i].InterfaceIndex == ifindex) {
      out = uint32_t(table->Table[i].Metric);
      break;
    }
  FreeMibTable(table);
  return out;
}

}  // namespace platform

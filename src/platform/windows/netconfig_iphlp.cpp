// The system's IP Helper functions for the Windows NetConfig, looked up in iphlpapi.dll at run
// time: an import of a function the system lacks would keep the whole program from starting.

#include <cwchar>
#include <string>
#include <vector>

// The socket headers (in netconfig_iphlp.h) must come ahead of windows.h (in wide.h).
// clang-format off
#include "platform/windows/netconfig_iphlp.h"
#include "platform/windows/adapters.h"
#include "platform/windows/common/wide.h"
// clang-format on

namespace platform::win {

namespace {

template <class F>
void lookUp(HMODULE dll, const char* name, F& slot) {
  slot = dll ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name))) : nullptr;
}

DWORD(WINAPI* systemGetIpInterfaceEntry)(MIB_IPINTERFACE_ROW*) = nullptr;
DWORD(WINAPI* systemGetIpInterfaceTable)(ADDRESS_FAMILY, MIB_IPINTERFACE_TABLE**) = nullptr;
void(WINAPI* systemFreeMibTable)(void*) = nullptr;

// The row from the adapter list, for systems without the IP interface functions (Wine): what
// that list knows (the family's presence, metric and MTU), the rest left zero.
DWORD ipInterfaceFromAdapters(MIB_IPINTERFACE_ROW* row) {
  const ULONG family = row->Family;
  // Unicast addresses kept: Wine sets the family's flag from them.
  AdapterList list = ReadAdapters(
      family, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER);
  if (list.rc == ERROR_NO_DATA) return ERROR_NOT_FOUND;
  if (list.rc != ERROR_SUCCESS) return list.rc;
  for (auto* a = list.First(); a; a = a->Next) {
    const bool v4 = family == AF_INET;
    const NET_IFINDEX index = v4 ? a->IfIndex : a->Ipv6IfIndex;
    if (index != row->InterfaceIndex) continue;
    if ((a->Flags & (v4 ? IP_ADAPTER_IPV4_ENABLED : IP_ADAPTER_IPV6_ENABLED)) == 0) break;
    row->InterfaceLuid = a->Luid;
    row->Metric = v4 ? a->Ipv4Metric : a->Ipv6Metric;
    row->NlMtu = a->Mtu;
    row->Connected = a->OperStatus == IfOperStatusUp;
    return NO_ERROR;
  }
  return ERROR_NOT_FOUND;
}

DWORD WINAPI getIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  if (systemGetIpInterfaceEntry) return systemGetIpInterfaceEntry(row);
  MIB_IPINTERFACE_TABLE* table = nullptr;
  DWORD rc = systemGetIpInterfaceTable ? systemGetIpInterfaceTable(row->Family, &table)
                                       : DWORD(ERROR_NOT_SUPPORTED);
  if (rc == ERROR_NOT_SUPPORTED) return ipInterfaceFromAdapters(row);
  if (rc != NO_ERROR) return rc;
  rc = ERROR_NOT_FOUND;
  for (ULONG i = 0; i < table->NumEntries; i++)
    if (table->Table[i].InterfaceIndex == row->InterfaceIndex) {
      *row = table->Table[i];
      rc = NO_ERROR;
      break;
    }
  systemFreeMibTable(table);
  return rc;
}

DWORD writeInterfaceDnsValue(ADDRESS_FAMILY family, const GUID& guid, const wchar_t* name,
                             const wchar_t* value) {
  wchar_t id[64];
  std::swprintf(id, 64, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  std::wstring key = family == AF_INET6
                         ? L"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\"
                         : L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
  key += id;
  HKEY h = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                               KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return DWORD(rc);
  if (*value == 0) {
    rc = RegDeleteValueW(h, name);
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  } else {
    rc = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                        DWORD((std::wcslen(value) + 1) * sizeof(wchar_t)));
  }
  RegCloseKey(h);
  return DWORD(rc);
}

// Our rule of the Name Resolution Policy Table, as the DNS client reads a locally set one:
// "Version" 1, "Name" the namespaces ("." is every name), "ConfigOptions" 8 (only the generic
// DNS server option), "GenericDNSServers" the servers separated by ";". A rule that cannot be
// written whole is taken away again: half a rule would send names nowhere. The key is volatile:
// after a crash, power loss or blue screen the next boot starts without it, instead of sending
// every name to servers of a tunnel that is no longer there (a volatile key under the persistent
// table is allowed; only the reverse is refused).
DWORD writeNamePolicy(const wchar_t* servers) {
  if (*servers == 0)
    return DWORD(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kNamePolicyKey, KEY_WOW64_64KEY, 0));
  // The table itself is made persistent first when it is missing: a volatile create makes every
  // key it creates volatile, and a volatile table would refuse other programs' persistent rules
  // until the next boot.
  HKEY h = nullptr;
  LSTATUS rc =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, kNamePolicyTable, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_CREATE_SUB_KEY | KEY_WOW64_64KEY, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return DWORD(rc);
  RegCloseKey(h);
  h = nullptr;
  rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kNamePolicyKey, 0, nullptr, REG_OPTION_VOLATILE,
                       KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return DWORD(rc);
  auto setDword = [h](const wchar_t* name, DWORD v) {
    return RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  };
  static const wchar_t kEveryName[] = L".\0";  // a list of one: ".", then the list's end
  rc = setDword(L"Version", 1);
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExW(h, L"Name", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kEveryName),
                        sizeof kEveryName);
  if (rc == ERROR_SUCCESS) rc = setDword(L"ConfigOptions", 8);
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExW(h, L"GenericDNSServers", 0, REG_SZ, reinterpret_cast<const BYTE*>(servers),
                        DWORD((std::wcslen(servers) + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kNamePolicyKey, KEY_WOW64_64KEY, 0);
  return DWORD(rc);
}

// The DNS client reads the policy table again when its cache is flushed (what "ipconfig
// /flushdns" does), which also drops answers got from the other adapters' servers; the
// parameter-change notice to its service asks the same of the service. Both are best effort:
// a system without the service has no client to tell.
void reloadDnsClient() {
  if (HMODULE dns = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    BOOL(WINAPI * flush)() = nullptr;
    lookUp(dns, "DnsFlushResolverCache", flush);
    if (flush) flush();
    FreeLibrary(dns);
  }
  if (SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
    if (SC_HANDLE svc = OpenServiceW(scm, L"Dnscache", SERVICE_PAUSE_CONTINUE)) {
      SERVICE_STATUS status{};
      ControlService(svc, SERVICE_CONTROL_PARAMCHANGE, &status);
      CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
  }
}

IpHelperApi load() {
  IpHelperApi api;
  HMODULE dll = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  lookUp(dll, "GetIfTable2", api.GetIfTable2);
  lookUp(dll, "GetIfEntry2", api.GetIfEntry2);
  lookUp(dll, "SetIfEntry", api.SetIfEntry);
  lookUp(dll, "SetIpInterfaceEntry", api.SetIpInterfaceEntry);
  lookUp(dll, "GetUnicastIpAddressTable", api.GetUnicastIpAddressTable);
  lookUp(dll, "CreateUnicastIpAddressEntry", api.CreateUnicastIpAddressEntry);
  lookUp(dll, "DeleteUnicastIpAddressEntry", api.DeleteUnicastIpAddressEntry);
  lookUp(dll, "GetIpForwardTable2", api.GetIpForwardTable2);
  lookUp(dll, "GetIpForwardEntry2", api.GetIpForwardEntry2);
  lookUp(dll, "CreateIpForwardEntry2", api.CreateIpForwardEntry2);
  lookUp(dll, "DeleteIpForwardEntry2", api.DeleteIpForwardEntry2);
  lookUp(dll, "SetIpForwardEntry2", api.SetIpForwardEntry2);
  lookUp(dll, "FreeMibTable", api.FreeMibTable);
  lookUp(dll, "NotifyRouteChange2", api.NotifyRouteChange2);
  lookUp(dll, "NotifyIpInterfaceChange", api.NotifyIpInterfaceChange);
  lookUp(dll, "CancelMibChangeNotify2", api.CancelMibChangeNotify2);
  lookUp(dll, "ConvertInterfaceIndexToLuid", api.ConvertInterfaceIndexToLuid);
  lookUp(dll, "ConvertInterfaceLuidToGuid", api.ConvertInterfaceLuidToGuid);
  lookUp(dll, "SetInterfaceDnsSettings", api.SetInterfaceDnsSettings);
  lookUp(dll, "GetIpInterfaceEntry", systemGetIpInterfaceEntry);
  lookUp(dll, "GetIpInterfaceTable", systemGetIpInterfaceTable);
  systemFreeMibTable = api.FreeMibTable;
  if (!systemFreeMibTable) systemGetIpInterfaceTable = nullptr;
  api.GetIpInterfaceEntry = getIpInterfaceEntry;
  api.WriteInterfaceDnsValue = writeInterfaceDnsValue;
  api.WriteNamePolicy = writeNamePolicy;
  api.ReloadDnsClient = reloadDnsClient;
  return api;
}

}  // namespace

const IpHelperApi& SystemIpHelper() {
  static const IpHelperApi api = load();
  return api;
}

}  // namespace platform::win

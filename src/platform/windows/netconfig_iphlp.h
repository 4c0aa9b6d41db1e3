#pragma once
// The IP Helper functions the Windows NetConfig uses, as a table of function pointers: the
// system's own (looked up at run time, since several exist only on newer systems and Wine lacks
// some) or a test's stand-ins, so that the whole NetConfig can run against a fake network.
// A missing entry (null) makes the operations that need it fail with ENOSYS.

// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <memory>
#include <string>
#include <vector>

#include "platform/netconfig.h"

namespace platform::win {

// The layout of DNS_INTERFACE_SETTINGS (version 1) from netioapi.h of newer SDKs; the
// cross-compiler's headers do not have it yet.
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingIPv6 = 0x0001;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
constexpr ULONG64 kDnsSettingSearchList = 0x0004;

struct IpHelperApi {
  DWORD(WINAPI* GetIfTable2)(MIB_IF_TABLE2** table) = nullptr;
  DWORD(WINAPI* GetIfEntry2)(MIB_IF_ROW2* row) = nullptr;
  DWORD(WINAPI* SetIfEntry)(MIB_IFROW* row) = nullptr;
  DWORD(WINAPI* GetIpInterfaceEntry)(MIB_IPINTERFACE_ROW* row) = nullptr;
  DWORD(WINAPI* SetIpInterfaceEntry)(MIB_IPINTERFACE_ROW* row) = nullptr;
  DWORD(WINAPI* GetUnicastIpAddressTable)
  (ADDRESS_FAMILY family, MIB_UNICASTIPADDRESS_TABLE** table) = nullptr;
  DWORD(WINAPI* CreateUnicastIpAddressEntry)(const MIB_UNICASTIPADDRESS_ROW* row) = nullptr;
  DWORD(WINAPI* DeleteUnicastIpAddressEntry)(const MIB_UNICASTIPADDRESS_ROW* row) = nullptr;
  DWORD(WINAPI* GetIpForwardTable2)(ADDRESS_FAMILY family, MIB_IPFORWARD_TABLE2** table) = nullptr;
  DWORD(WINAPI* GetIpForwardEntry2)(MIB_IPFORWARD_ROW2* row) = nullptr;
  DWORD(WINAPI* CreateIpForwardEntry2)(const MIB_IPFORWARD_ROW2* row) = nullptr;
  DWORD(WINAPI* DeleteIpForwardEntry2)(const MIB_IPFORWARD_ROW2* row) = nullptr;
  DWORD(WINAPI* SetIpForwardEntry2)(const MIB_IPFORWARD_ROW2* row) = nullptr;
  void(WINAPI* FreeMibTable)(void* table) = nullptr;
  DWORD(WINAPI* NotifyRouteChange2)
  (ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback, void* context, BOOLEAN initial,
   HANDLE* handle) = nullptr;
  DWORD(WINAPI* NotifyIpInterfaceChange)
  (ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, void* context, BOOLEAN initial,
   HANDLE* handle) = nullptr;
  DWORD(WINAPI* CancelMibChangeNotify2)(HANDLE handle) = nullptr;
  DWORD(WINAPI* ConvertInterfaceIndexToLuid)(NET_IFINDEX index, NET_LUID* luid) = nullptr;
  DWORD(WINAPI* ConvertInterfaceLuidToGuid)(const NET_LUID* luid, GUID* guid) = nullptr;
  // Windows 10 2004 and later.
  DWORD(WINAPI* SetInterfaceDnsSettings)(GUID guid, const DnsInterfaceSettings* settings) = nullptr;
  // Where SetInterfaceDnsSettings is missing: one value ("NameServer", "SearchList") of the
  // interface's key under Tcpip (IPv4) or Tcpip6 (IPv6) Parameters\Interfaces, which is where
  // the system keeps the same settings; an empty value removes it.
  using DnsValueWriter = DWORD (*)(ADDRESS_FAMILY family, const GUID& guid, const wchar_t* name,
                                   const wchar_t* value);
  DnsValueWriter WriteInterfaceDnsValue = nullptr;
  // Our rule in the DNS client's Name Resolution Policy Table (kNamePolicyKey): every name to
  // the given servers ("a;b"). An empty text removes the rule; ERROR_FILE_NOT_FOUND when there
  // was none.
  using NamePolicyWriter = DWORD (*)(const wchar_t* servers);
  NamePolicyWriter WriteNamePolicy = nullptr;
  // Makes the DNS client read the table again and forget the answers it got before.
  using DnsClientReloader = void (*)();
  DnsClientReloader ReloadDnsClient = nullptr;
};

// Where the DNS client service reads the locally set policy rules (under HKEY_LOCAL_MACHINE),
// and the fixed name of ours among them, so that a later run finds a rule a crashed one left
// (a reboot drops it: the key is volatile).
inline constexpr wchar_t kNamePolicyTable[] =
    L"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
inline constexpr wchar_t kNamePolicyKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\"
    L"{DC1A7863-A269-48AE-8072-629FAE10D51C}";

// The servers of our policy rule for a link ("a;b", IPv4 first), or "" for no rule: a rule only
// when the link has DNS servers and its routes of either family cover at least half of that
// family's addresses, the same test as for the resolver's routing domain on Linux.
std::wstring NamePolicyServers(const std::vector<NetAddress>& servers4,
                               const std::vector<NetAddress>& servers6,
                               const std::vector<NetPrefix>& linkRoutes4,
                               const std::vector<NetPrefix>& linkRoutes6);

// The system's functions (those it has).
const IpHelperApi& SystemIpHelper();

// A NetConfig over the given functions (the table must outlive it).
std::unique_ptr<NetConfig> NewNetConfigOver(const IpHelperApi& api);

}  // namespace platform::win

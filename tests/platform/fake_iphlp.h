#pragma once
// A fake IP Helper for the Windows NetConfig's tests: interfaces, addresses, routes and DNS kept
// the way the system keeps them (routes known by destination, interface and next hop; an
// address only once on the machine; the IPv4 interface row refused with a site prefix length),
// failures injected per function, and the notification callbacks for the test to fire.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netconfig.h"
#include "platform/windows/netconfig_iphlp.h"

namespace fakeiphlp {

using platform::NetAddress;
using platform::NetChange;
using platform::NetFamily;
using platform::NetLink;
using platform::NetPrefix;
using platform::NetRoute;

inline NetAddress addr(const std::string& text) {
  NetAddress a;
  if (text.find(':') == std::string::npos) {
    a.family = NetFamily::kIPv4;
    inet_pton(AF_INET, text.c_str(), a.bytes.data());
  } else {
    a.family = NetFamily::kIPv6;
    inet_pton(AF_INET6, text.c_str(), a.bytes.data());
  }
  return a;
}

inline NetPrefix prefix(const std::string& text) {
  NetPrefix p;
  const size_t slash = text.find('/');
  p.address = addr(text.substr(0, slash));
  p.length = uint8_t(std::stoi(text.substr(slash + 1)));
  return p;
}

inline NetRoute route(const std::string& dest, uint32_t ifindex, uint32_t metric,
                      const std::string& gw = "") {
  NetRoute r;
  r.destination = prefix(dest);
  // Without a gateway the route still gets a next hop of the destination's family with zero bytes,
  // and sameRouteKey compares that family.
  r.gateway.family = r.destination.address.family;
  if (!gw.empty()) r.gateway = addr(gw);
  r.ifindex = ifindex;
  r.metric = metric;
  return r;
}

// ---- the fake system ----

struct FakeIface {
  // Used as the index, and also as the LUID value and the GUID's first field everywhere in this
  // fake.
  uint32_t index = 0;
  std::wstring alias;
  IFTYPE type = IF_TYPE_PROP_VIRTUAL;
  bool adminUp = true;
  bool operUp = true;
  // Reported as the FilterInterface flag of the interface row.
  bool filter = false;
  uint32_t mtu = 1500;
  // Whether the interface has an IPv4 or IPv6 stack; the IP interface and DNS-family functions
  // answer ERROR_NOT_FOUND for a missing one.
  bool v4 = true, v6 = true;
  MIB_IPINTERFACE_ROW ip4{}, ip6{};
};

struct DnsState {
  std::wstring servers4, servers6, search;
};

struct FakeNet {
  std::mutex mu;
  std::vector<FakeIface> ifaces;
  std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
  std::vector<MIB_IPFORWARD_ROW2> routes;
  std::map<uint32_t, DnsState> dns;  // by the GUID's first field (= the interface index)
  // Keyed by function name, or by "DNS IPv6" and "NamePolicy". Each entry is used once and then
  // removed.
  std::map<std::string, DWORD> failNext;
  int dnsApiCalls = 0, dnsRegistryCalls = 0;
  std::wstring policy;  // our name resolution policy rule's servers; empty: no rule
  int policyReloads = 0;

  std::mutex cbMu;  // held while a callback runs, as cancelling waits for those in progress
  PIPFORWARD_CHANGE_CALLBACK routeCb = nullptr;
  PIPINTERFACE_CHANGE_CALLBACK ifaceCb = nullptr;
  void* routeCtx = nullptr;
  void* ifaceCtx = nullptr;
  int cancels = 0;

  FakeIface* iface(uint32_t index) {
    for (FakeIface& i : ifaces)
      if (i.index == index) return &i;
    return nullptr;
  }
  // Returns NO_ERROR when nothing is queued. Otherwise it removes the entry, so a single injection
  // fails only the next call.
  DWORD takeFailure(const char* fn) {
    auto it = failNext.find(fn);
    if (it == failNext.end()) return NO_ERROR;
    DWORD rc = it->second;
    failNext.erase(it);
    return rc;
  }
};

// Every f-function dereferences this without a check, so it must point at a live FakeNet while
// they can be called.
inline FakeNet* fake = nullptr;

template <class Table, class Row>
inline Table* newTable(const std::vector<Row>& rows) {
  // sizeof(Table) already holds one row, so three rows get room for four, all zeroed. No rows
  // gives NumEntries 0. The block must go back through fFreeMibTable, since that calls std::free.
  auto* t = static_cast<Table*>(std::calloc(1, sizeof(Table) + rows.size() * sizeof(Row)));
  t->NumEntries = ULONG(rows.size());
  for (size_t i = 0; i < rows.size(); i++) t->Table[i] = rows[i];
  return t;
}

// Only family and address bytes are compared; port, scope and flow info are ignored. Any family
// other than AF_INET is compared as 16 IPv6 bytes.
inline bool sameAddress(const SOCKADDR_INET& a, const SOCKADDR_INET& b) {
  if (a.si_family != b.si_family) return false;
  if (a.si_family == AF_INET) return std::memcmp(&a.Ipv4.sin_addr, &b.Ipv4.sin_addr, 4) == 0;
  return std::memcmp(&a.Ipv6.sin6_addr, &b.Ipv6.sin6_addr, 16) == 0;
}

// Metric is not part of the key, so two rows that differ only in metric are the same route.
inline bool sameRouteKey(const MIB_IPFORWARD_ROW2& a, const MIB_IPFORWARD_ROW2& b) {
  return a.InterfaceIndex == b.InterfaceIndex &&
         a.DestinationPrefix.PrefixLength == b.DestinationPrefix.PrefixLength &&
         sameAddress(a.DestinationPrefix.Prefix, b.DestinationPrefix.Prefix) &&
         sameAddress(a.NextHop, b.NextHop);
}

// Returns the queued code from the calling function. Every user holds `mu` at that point.
#define FAIL_IF_ASKED(fn) \
  if (DWORD rc = fake->takeFailure(fn); rc != 0) return rc;

inline DWORD WINAPI fGetIfTable2(MIB_IF_TABLE2** t) {
  std::lock_guard lk(fake->mu);
  FAIL_IF_ASKED("GetIfTable2");
  std::vector<MIB_IF_ROW2> rows;
  for (const FakeIface& i : fake->ifaces) {
    MIB_IF_ROW2 r{};
    r.InterfaceIndex = i.index;
    r.InterfaceLuid.Value = i.index;
    wcsncpy(r.Alias, i.alias.c_str(), IF_MAX_STRING_SIZE);
    r.Type = i.type;
    r.Mtu = i.mtu;
    r.AdminStatus = i.adminUp ? NET_IF_ADMIN_STATUS_UP : NET_IF_ADMIN_STATUS_DOWN;
    r.OperStatus = i.operUp ? IfOperStatusUp : IfOperStatusDown;
    r.InterfaceAndOperStatusFlags.FilterInterface = i.filter;
    rows.push_back(r);
  }
  *t = newTable<MIB_IF_TABLE2>(rows);
  return NO_ERROR;
}

inline void WINAPI fFreeMibTable(void* t) {
  std::free(t);
}

// Takes no lock itself, because fGetIfTable2 takes the non-recursive `mu`. A failure queued for
// GetIfTable2 is therefore used up and returned here.
inline DWORD WINAPI fGetIfEntry2(MIB_IF_ROW2* row) {
  MIB_IF_TABLE2* t = nullptr;
  if (DWORD rc = fGetIfTable2(&t); rc != NO_ERROR) return rc;
  DWORD rc = ERROR_FILE_NOT_FOUND;
  for (ULONG i = 0; i < t->NumEntries; i++)
    if (t->Table[i].InterfaceIndex == row->InterfaceIndex) {
      *row = t->Table[i];
      rc = NO_ERROR;
    }
  fFreeMibTable(t);
  return rc;
}

// Only the admin status is applied; the rest of the row is ignored, and no failure can be queued.
inline DWORD WINAPI fSetIfEntry(MIB_IFROW* row) {
  std::lock_guard lk(fake->mu);
  FakeIface* i = fake->iface(row->dwIndex);
  if (!i) return ERROR_INVALID_PARAMETER;
  i->adminUp = row->dwAdminStatus == MIB_IF_ADMIN_STATUS_UP;
  return NO_ERROR;
}

// Family and InterfaceIndex are the input; on success the whole row is replaced by the stored
// copy.
inline DWORD WINAPI fGetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  std::lock_guard lk(fake->mu);
  FAIL_IF_ASKED("GetIpInterfaceEntry");
  FakeIface* i = fake->iface(row->InterfaceIndex);
  if (!i || !(row->Family == AF_INET ? i->v4 : i->v6)) return ERROR_NOT_FOUND;
  *row = row->Family == AF_INET ? i->ip4 : i->ip6;
  return NO_ERROR;
}

inline DWORD WINAPI fSetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  std::lock_guard lk(fake->mu);
  FAIL_IF_ASKED("SetIpInterfaceEntry");
  FakeIface* i = fake->iface(row->InterfaceIndex);
  if (!i || !(row->Family == AF_INET ? i->v4 : i->v6)) return ERROR_NOT_FOUND;
  // ipRow stores 64 here, so a caller that reads the IPv4 row and writes it back unchanged gets
  // ERROR_INVALID_PARAMETER unless it zeroes the field first.
  if (row->Family == AF_INET && row->SitePrefixLength != 0) return ERROR_INVALID_PARAMETER;
  (row->Family == AF_INET ? i->ip4 : i->ip6) = *row;
  return NO_ERROR;
}

// AF_UNSPEC returns the addresses of both families.
inline DWORD WINAPI fGetUnicastIpAddressTable(ADDRESS_FAMILY family,
                                              MIB_UNICASTIPADDRESS_TABLE** t) {
  std::lock_guard lk(fake->mu);
  FAIL_IF_ASKED("GetUnicastIpAddressTable");
  std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
  for (const auto& r : fake->addresses)
    if (family == AF_UNSPEC || r.Address.si_family == family) rows.push_back(r);
  *t = newTable<MIB_UNICASTIPADDRESS_TABLE>(rows);
  return NO_ERROR;
}

inline DWORD WINAPI fCreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  std::lock_guard lk(fake->mu);
  FAIL_IF_ASKED("CreateUnicastIpAddressEntry");
  // The interface is checked before duplicates, so an unknown interface gives ERROR_NOT_FOUND even
  // for an address that already exists.
  if (!fake->iface(row->InterfaceIndex)) return ERROR_NOT_FOUND;
  for (const auto& r : fake->addresses)
    if (sameAddress(r.Address, row->Address)) return ERROR_OBJECT_ALREADY_EXISTS;
  fake->addresses.push_back(*row);
  return NO_ERROR;
}

inline DWORD WINAPI fDeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  std::lock_guard lk(fake->mu);
  auto& v = fake->addresses;
  // Matches on interface and address only; the prefix length of the request does not matter.
  auto it = std::find_if(v.begin(), v.end(), [&](const auto& r) {
    return r.InterfaceIndex == row->InterfaceIndex && sameAddress(r.Address, row->Address);
  });
  if (it == v.end()) return ERROR_NOT_FOUND;
  v.erase(it);
  return NO_ERROR;
}

inline DWORD WINAPI fGetIpForwardTable2(ADDRESS_FAMILY family, MIB_IPFORWARD_TABLE2** t) {
  std::lock_guard lk(fake->mu);
  FAIL_IF_ASKED("GetIpForwardTable2");
  std::vector<MIB_IPFORWARD_ROW2> rows;
  for (const auto& r : fake->routes)
    if (family == AF_UNSPEC || r.DestinationPrefix.Prefix.si_family == family) rows.push_back(r);
  *t = newTable<MIB_IPFORWARD_TABLE2>(rows);
  return NO_ERROR;
}

// The key fields of the row are the input; the full stored row is copied back.
inline DWORD WINAPI fGetIpForwardEntry2(MIB_IPFORWARD_ROW2* row) {
  std::lock_guard lk(fake->mu);
  for (const auto& r : fake->routes)
    if (sameRouteKey(r, *row)) {
      *row = r;
      return NO_ERROR;
    }
  return ERROR_NOT_FOUND;
}

inline DWORD WINAPI fCreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  std::lock_guard lk(fake->mu);
  FAIL_IF_ASKED("CreateIpForwardEntry2");
  if (!fake->iface(row->InterfaceIndex)) return ERROR_NOT_FOUND;
  // The order is interface, then range, then duplicate. A metric of 10000 or a zero ValidLifetime,
  // as in a zero-filled row, is refused before the duplicate check.
  if (row->Metric > 9999 || row->ValidLifetime == 0) return ERROR_INVALID_PARAMETER;
  for (const auto& r : fake->routes)
    if (sameRouteKey(r, *row)) return ERROR_OBJECT_ALREADY_EXISTS;
  fake->routes.push_back(*row);
  return NO_ERROR;
}

inline DWORD WINAPI fDeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  std::lock_guard lk(fake->mu);
  auto& v = fake->routes;
  auto it = std::find_if(v.begin(), v.end(), [&](const auto& r) { return sameRouteKey(r, *row); });
  if (it == v.end()) return ERROR_NOT_FOUND;
  v.erase(it);
  return NO_ERROR;
}

// Only Metric is copied into the matching row; all other fields keep their stored values.
inline DWORD WINAPI fSetIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  std::lock_guard lk(fake->mu);
  for (auto& r : fake->routes)
    if (sameRouteKey(r, *row)) {
      r.Metric = row->Metric;
      return NO_ERROR;
    }
  return ERROR_NOT_FOUND;
}

// Family and the initial-notification flag are ignored. A second registration replaces the first,
// and the handle is always 1.
inline DWORD WINAPI fNotifyRouteChange2(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK cb, void* ctx,
                                        BOOLEAN, HANDLE* h) {
  // Taking cbMu makes registration wait while a test fires a callback under that lock.
  std::lock_guard lk(fake->cbMu);
  if (DWORD rc = fake->takeFailure("NotifyRouteChange2"); rc != 0) return rc;
  fake->routeCb = cb;
  fake->routeCtx = ctx;
  *h = reinterpret_cast<HANDLE>(1);
  return NO_ERROR;
}

inline DWORD WINAPI fNotifyIpInterfaceChange(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK cb,
                                             void* ctx, BOOLEAN, HANDLE* h) {
  std::lock_guard lk(fake->cbMu);
  if (DWORD rc = fake->takeFailure("NotifyIpInterfaceChange"); rc != 0) return rc;
  fake->ifaceCb = cb;
  fake->ifaceCtx = ctx;
  *h = reinterpret_cast<HANDLE>(2);
  return NO_ERROR;
}

// Because of cbMu, this waits until a callback the test is firing has returned. Every call is
// counted, including calls with a handle that is not 1 or 2.
inline DWORD WINAPI fCancelMibChangeNotify2(HANDLE h) {
  std::lock_guard lk(fake->cbMu);
  if (h == reinterpret_cast<HANDLE>(1)) fake->routeCb = nullptr;
  if (h == reinterpret_cast<HANDLE>(2)) fake->ifaceCb = nullptr;
  fake->cancels++;
  return NO_ERROR;
}

inline DWORD WINAPI fConvertInterfaceIndexToLuid(NET_IFINDEX index, NET_LUID* luid) {
  std::lock_guard lk(fake->mu);
  if (!fake->iface(index)) return ERROR_FILE_NOT_FOUND;
  // The same value GetIfTable2 reports as InterfaceLuid, so index and LUID can be exchanged.
  luid->Value = index;
  return NO_ERROR;
}

// Checks no interface and takes no lock. Data1 carries the LUID value, and apart from the last
// byte the rest of the GUID is zero; this is what keys `dns` by interface index.
inline DWORD WINAPI fConvertInterfaceLuidToGuid(const NET_LUID* luid, GUID* guid) {
  *guid = GUID{};
  guid->Data1 = static_cast<unsigned long>(luid->Value);
  guid->Data4[7] = 0x5a;
  return NO_ERROR;
}

inline DWORD WINAPI fSetInterfaceDnsSettings(GUID guid,
                                             const platform::win::DnsInterfaceSettings* s) {
  std::lock_guard lk(fake->mu);
  // Counted before the version check, so refused calls are counted too.
  fake->dnsApiCalls++;
  if (s->Version != platform::win::kDnsInterfaceSettingsVersion1) return ERROR_INVALID_PARAMETER;
  // operator[] creates the entry, so even a call that then fails on "DNS IPv6" leaves an empty
  // DnsState.
  DnsState& d = fake->dns[guid.Data1];
  const bool v6 = s->Flags & platform::win::kDnsSettingIPv6;
  if (v6) FAIL_IF_ASKED("DNS IPv6");
  if (s->Flags & platform::win::kDnsSettingNameServer)
    (v6 ? d.servers6 : d.servers4) = s->NameServer ? s->NameServer : L"";
  if (s->Flags & platform::win::kDnsSettingSearchList)
    d.search = s->SearchList ? s->SearchList : L"";
  return NO_ERROR;
}

inline DWORD fWriteInterfaceDnsValue(ADDRESS_FAMILY family, const GUID& guid, const wchar_t* name,
                                     const wchar_t* value) {
  std::lock_guard lk(fake->mu);
  fake->dnsRegistryCalls++;
  // The queued IPv6 failure is the same one fSetInterfaceDnsSettings uses, so a test can inject it
  // for both ways of writing.
  if (family == AF_INET6) FAIL_IF_ASKED("DNS IPv6");
  DnsState& d = fake->dns[guid.Data1];
  // NameServer goes to either family, but SearchList only to IPv4. Any other name, or an IPv6
  // SearchList, is ERROR_INVALID_PARAMETER.
  if (std::wstring(name) == L"NameServer")
    (family == AF_INET6 ? d.servers6 : d.servers4) = value;
  else if (std::wstring(name) == L"SearchList" && family == AF_INET)
    d.search = value;
  else
    return ERROR_INVALID_PARAMETER;
  return NO_ERROR;
}

inline DWORD fWriteNamePolicy(const wchar_t* servers) {
  std::lock_guard lk(fake->mu);
  FAIL_IF_ASKED("NamePolicy");
  // An empty list with no rule means deleting an absent rule, so it fails. An empty list with a
  // rule removes that rule.
  if (*servers == 0 && fake->policy.empty()) return ERROR_FILE_NOT_FOUND;
  fake->policy = servers;
  return NO_ERROR;
}

inline void fReloadDnsClient() {
  std::lock_guard lk(fake->mu);
  fake->policyReloads++;
}

// Every member is filled, so a test switches one function off by setting it to nullptr on its
// copy.
inline platform::win::IpHelperApi fakeApi() {
  platform::win::IpHelperApi a;
  a.GetIfTable2 = fGetIfTable2;
  a.GetIfEntry2 = fGetIfEntry2;
  a.SetIfEntry = fSetIfEntry;
  a.GetIpInterfaceEntry = fGetIpInterfaceEntry;
  a.SetIpInterfaceEntry = fSetIpInterfaceEntry;
  a.GetUnicastIpAddressTable = fGetUnicastIpAddressTable;
  a.CreateUnicastIpAddressEntry = fCreateUnicastIpAddressEntry;
  a.DeleteUnicastIpAddressEntry = fDeleteUnicastIpAddressEntry;
  a.GetIpForwardTable2 = fGetIpForwardTable2;
  a.GetIpForwardEntry2 = fGetIpForwardEntry2;
  a.CreateIpForwardEntry2 = fCreateIpForwardEntry2;
  a.DeleteIpForwardEntry2 = fDeleteIpForwardEntry2;
  a.SetIpForwardEntry2 = fSetIpForwardEntry2;
  a.FreeMibTable = fFreeMibTable;
  a.NotifyRouteChange2 = fNotifyRouteChange2;
  a.NotifyIpInterfaceChange = fNotifyIpInterfaceChange;
  a.CancelMibChangeNotify2 = fCancelMibChangeNotify2;
  a.ConvertInterfaceIndexToLuid = fConvertInterfaceIndexToLuid;
  a.ConvertInterfaceLuidToGuid = fConvertInterfaceLuidToGuid;
  a.SetInterfaceDnsSettings = fSetInterfaceDnsSettings;
  a.WriteInterfaceDnsValue = fWriteInterfaceDnsValue;
  a.WriteNamePolicy = fWriteNamePolicy;
  a.ReloadDnsClient = fReloadDnsClient;
  return a;
}

// The defaults a test compares against: MTU 1500, metric 25 with the automatic metric on, router
// discovery on and one DAD transmit.
inline MIB_IPINTERFACE_ROW ipRow(ADDRESS_FAMILY family, uint32_t index) {
  MIB_IPINTERFACE_ROW r{};
  r.Family = family;
  r.InterfaceIndex = index;
  r.NlMtu = 1500;
  r.Metric = 25;
  r.UseAutomaticMetric = TRUE;
  r.RouterDiscoveryBehavior = RouterDiscoveryEnabled;
  r.DadTransmits = 1;
  // The system reports one for IPv4 too, and refuses it back (see the fake's Set).
  r.SitePrefixLength = 64;
  return r;
}

// Both IP rows are built even when a family is turned off, so enabling it later needs only the v4
// or v6 flag.
inline FakeIface makeIface(uint32_t index, const std::wstring& alias, bool v4 = true,
                           bool v6 = true) {
  FakeIface i;
  i.index = index;
  i.alias = alias;
  i.v4 = v4;
  i.v6 = v6;
  i.ip4 = ipRow(AF_INET, index);
  i.ip6 = ipRow(AF_INET6, index);
  return i;
}

}  // namespace fakeiphlp

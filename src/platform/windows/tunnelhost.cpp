/*
 * Gathers facts about this Windows system for reports (uptime, the OS name and version, thread
 * stacks), looks up network adapters, checks that the Wintun library and its driver can be used,
 * and runs a hidden PowerShell script that can be cancelled. All adapter lookups go one way:
 * adapterList reads the adapter records into one buffer, firstAdapter starts the walk over their
 * linked list, and adapterIndex picks an index for each. Lookups that return an index give 0 both
 * for not found and for a failed listing.
 */
#include "platform/tunnelhost.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cerrno>
#include <vector>

#include "common/format.h"
#include "platform/windows/adapters.h"
#include "platform/windows/common/wide.h"

namespace platform {

namespace {

using win::Narrow;
using win::Widen;
using win::Win32Error;

// Closes its handle when it leaves scope, so every return path below releases it; both null and
// INVALID_HANDLE_VALUE are skipped, as failed Win32 calls give one or the other.
struct handleCloser {
  HANDLE h = nullptr;
  ~handleCloser() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

// GetTickCount64 counts milliseconds since boot; 90500 ms becomes 90.5 seconds.
double UptimeSeconds() {
  return double(GetTickCount64()) / 1000.0;
}

std::string OSDescription() {
  // GetVersionEx answers what the manifest claims; the kernel's own call gives the truth.
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  using rtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  // ntdll is mapped in every process, so taking its handle loads nothing and needs no freeing;
  // RtlGetVersion is found by name at run time.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<rtlGetVersion>(
                         reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  // A zero status is success; when the call is missing or gives any other status, the name is a
  // bare "Windows".
  if (!get || get(&v) != 0) return "Windows";
  std::string name = "Windows";
  if (v.wProductType == VER_NT_SERVER) name += " Server";
  if (v.wProductType == VER_NT_DOMAIN_CONTROLLER) name += " Controller";
  // Only non-workstation systems are checked for Server Core, and a failed read or any other value
  // leaves the name as it is; the buffer's size is given in bytes, as RegGetValueW expects.
  if (v.wProductType != VER_NT_WORKSTATION) {
    wchar_t type[64];
    DWORD size = sizeof type;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                     L"InstallationType", RRF_RT_REG_SZ, nullptr, type, &size) == ERROR_SUCCESS &&
        std::wstring(type) == L"Server Core")
      name += " Core";
  }
  // A workstation reporting 10, 0 and build 19045 gives "Windows 10.0.19045"; a Server Core
  // install gives "Windows Server Core" followed by its numbers.
  return name + common::Sprintf(" %d.%d.%d", unsigned(v.dwMajorVersion), unsigned(v.dwMinorVersion),
                                unsigned(v.dwBuildNumber));
}

std::string MachineArch() {
  return "amd64";
}

std::vector<std::string> ThreadStacks() {
  // Stacks of other threads need a debugger's help on Windows; the report goes without them.
  return {};
}

namespace {

// The system's adapters (names and types only), as one buffer the list points into.
common::Result<std::vector<unsigned char>> adapterList() {
  // The skip flags leave out every address list, so the buffer holds only the adapter records with
  // their names and types.
  win::AdapterList list =
      win::ReadAdapters(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                       GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_UNICAST);
  if (list.rc == ERROR_NO_DATA) return std::vector<unsigned char>{};
  if (list.rc != ERROR_SUCCESS)
    return common::Fail(Win32Error(list.rc, "list", "network interfaces"));
  return std::move(list.buf);
}

// The records are linked through Next inside the buffer, and their pointers are valid only while
// it lives; an empty buffer gives null, so a walk over it does nothing.
const IP_ADAPTER_ADDRESSES* firstAdapter(const std::vector<unsigned char>& buf) {
  return buf.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data());
}

// An adapter without IPv4 has an IfIndex of zero; its IPv6 index is used then.
uint32_t adapterIndex(const IP_ADAPTER_ADDRESSES* a) {
  return a->IfIndex ? a->IfIndex : a->Ipv6IfIndex;
}

}  // namespace

common::Result<std::vector<LinkName>> ListLinkNames() {
  auto buf = adapterList();
  if (!buf) return common::Fail(buf.error());
  std::vector<LinkName> out;
  for (auto* a = firstAdapter(*buf); a; a = a->Next)
    out.push_back({adapterIndex(a), a->FriendlyName ? Narrow(a->FriendlyName) : std::string()});
  return out;
}

uint32_t LoopbackLinkIndex() {
  auto buf = adapterList();
  if (!buf) return 0;
  for (auto* a = firstAdapter(*buf); a; a = a->Next)
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) return adapterIndex(a);
  return 0;
}

uint32_t LinkIndexByName(const std::string& name) {
  // An empty name returns 0 without listing anything; when names repeat, the first exact,
  // case-sensitive match wins.
  if (name.empty()) return 0;
  auto links = ListLinkNames();
  if (!links) return 0;
  for (const auto& l : *links)
    if (l.name == name) return l.ifindex;
  return 0;
}

common::Status DeleteLink(const std::string& name) {
  return common::Fail(common::Error::FromErrno(ENOSYS, "delete link", name));
}

common::Result<uint32_t> TunDriverVersion() {
  // The documented entry points of the driver library; all of them must be there for the
  // adapter and its packet session to work.
  static const char* const kFunctions[] = {
      "WintunCreateAdapter",      "WintunOpenAdapter",    "WintunCloseAdapter",
      "WintunDeleteDriver",       "WintunGetAdapterLUID", "WintunGetRunningDriverVersion",
      "WintunSetLogger",          "WintunStartSession",   "WintunEndSession",
      "WintunGetReadWaitEvent",   "WintunReceivePacket",  "WintunReleaseReceivePacket",
      "WintunAllocateSendPacket", "WintunSendPacket",
  };
  // Only beside the executable or in the system folder: never from the current folder or PATH.
  HMODULE lib = LoadLibraryExW(L"wintun.dll", nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A missing file gets an ENOENT payload, so callers can tell an absent library from one that
  // failed to load.
  if (!lib) {
    DWORD err = GetLastError();
    if (err == ERROR_MOD_NOT_FOUND || err == ERROR_FILE_NOT_FOUND)
      return common::Fail(common::Error::WithPayload(
          "wintun.dll not found beside the executable or in the system folder",
          common::SysErrno{ENOENT}));
    return common::Fail(Win32Error(err, "load", "wintun.dll"));
  }
  // The library stays loaded for the process: adapters made through it live as long.
  for (const char* fn : kFunctions)
    if (!GetProcAddress(lib, fn))
      return common::Fail(common::Sprintf("wintun.dll has no %s: not a Wintun library", fn));
  using getVersion = DWORD(WINAPI*)();
  auto version = reinterpret_cast<getVersion>(
      reinterpret_cast<void*>(GetProcAddress(lib, "WintunGetRunningDriverVersion")));
  DWORD v = version();
  // A version of zero is the call's failure signal; ERROR_FILE_NOT_FOUND then means no driver is
  // installed.
  if (v == 0) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND)
      return common::Fail(
          common::Error::WithPayload("Wintun driver is not installed", common::SysErrno{ENOENT}));
    return common::Fail(Win32Error(err, "ask", "the Wintun driver's version"));
  }
  return uint32_t(v);
}

common::Status RunHiddenPowerShell(const common::Context& ctx, const std::string& script) {
  std::wstring cmdline =
      L"powershell -NoProfile -WindowStyle Hidden -Command " + win::QuoteArg(Widen(script));
  // No input and no output: a hidden script must never wait on this process's console.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The handle is made inheritable so the child can take it as its standard handles, which
  // CreateProcessW passes on because its bInheritHandles argument is TRUE.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return common::Fail(Win32Error(GetLastError(), "open", "NUL"));
  handleCloser nulCloser{nul};
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul;
  si.hStdOutput = nul;
  si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return common::Fail(Win32Error(GetLastError(), "exec", "powershell"));
  handleCloser process{pi.hProcess}, thread{pi.hThread};
  // Polling every 50 ms means a cancelled context is seen within about that time while the script
  // runs.
  for (;;) {
    DWORD w = WaitForSingleObject(pi.hProcess, 50);
    if (w == WAIT_OBJECT_0) break;
    if (w != WAIT_TIMEOUT) return common::Fail(Win32Error(GetLastError(), "wait", "powershell"));
    if (ctx.Done()) {
      // The process is ended with exit code 1 and awaited, so it is gone before the context's
      // error is returned.
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, INFINITE);
      return common::Fail(std::string(ctx.Err()));
    }
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(pi.hProcess, &code))
    return common::Fail(Win32Error(GetLastError(), "wait", "powershell"));
  if (code != 0) return common::Fail(common::Sprintf("exit status %d", unsigned(code)));
  return common::Ok();
}

}  // namespace platform

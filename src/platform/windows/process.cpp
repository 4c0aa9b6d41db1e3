// Processes through CreateProcessW and the tool-help snapshot. Programs are started with a
// hidden console (CREATE_NO_WINDOW), so that console programs a script runs stay invisible too.
#include "platform/process.h"

#include <windows.h>
// These need the base types above.
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdint>
#include <map>

#include "platform/fileops.h"
#include "platform/windows/common/wide.h"

namespace platform {
namespace {

using win::Narrow;
using win::Widen;
using win::Win32Error;

// Each argument is quoted on its own and joined with spaces. argv[0] is included, so the child
// sees it as its own first argument.
std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    line += win::QuoteArg(Widen(a));
  }
  return line;
}

// Owns one handle and closes it unless it is null or INVALID_HANDLE_VALUE, the two "no handle"
// values different APIs return. Copying is removed so a handle is closed once; a caller that
// closes early sets h to null, as RunCommandInterpreter does.
struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE v = nullptr) : h(v) {}
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h && h != INVALID_HANDLE_VALUE; }
};

// Starts a program with a hidden console; `inherit` are the only handles the child receives.
common::Result<PROCESS_INFORMATION> spawn(const std::wstring& application, std::wstring line,
                                          HANDLE in, HANDLE out, HANDLE err, DWORD extraFlags,
                                          const std::wstring* environment,
                                          const std::string& what) {
  // The extended form is used so that a handle list can be attached, and cb carries the extended
  // size.
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  std::vector<HANDLE> inherit;
  // Null and invalid handles are skipped. A handle that equals the one just before it is listed
  // once, as when out and err are the same pipe or NUL.
  for (HANDLE h : {in, out, err})
    if (h && h != INVALID_HANDLE_VALUE && (inherit.empty() || inherit.back() != h))
      inherit.push_back(h);
  std::vector<char> attrBuf;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  // Without handles, no standard handles are set and inheritance is off entirely, as in
  // StartDetached.
  if (!inherit.empty()) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    // Only these handles reach the child, so a pipe of a concurrent start never stays open in it.
    SIZE_T size = 0;
    // This first call only reports the size the list needs; the second one builds it.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuf.resize(size);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr))
      return common::Fail(Win32Error(GetLastError(), "fork/exec", what));
    si.lpAttributeList = attrs;
    extraFlags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  // An empty application name passes null, so CreateProcessW takes the program from the command
  // line and searches for it. Inheritance is on only together with the list, so just the listed
  // handles reach the child. The environment block is wide, which CREATE_UNICODE_ENVIRONMENT
  // declares.
  BOOL ok = CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(),
                           nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | extraFlags,
                           environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr,
                           nullptr, &si.StartupInfo, &pi);
  // The error is saved before the attribute list is deleted.
  DWORD e = GetLastError();
  if (attrs) DeleteProcThreadAttributeList(attrs);
  if (!ok) return common::Fail(Win32Error(e, "fork/exec", what));
  // The caller owns both hProcess and hThread and must close them.
  return pi;
}

Handle openNul(DWORD access) {
  // Inheritable, so it can serve as a child's standard handle.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::wstring lowerW(std::wstring s) {
  if (!s.empty()) CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

std::wstring imagePathOf(DWORD pid) {
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.ok()) return L"";
  // Leaves room for the longest path. QueryFullProcessImageNameW takes size as the room available
  // and returns the length written in it.
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  // Returns "" when the process cannot be opened, for example because it has exited or access is
  // denied, or when the query fails.
  if (!QueryFullProcessImageNameW(h.h, 0, buf.data(), &size)) return L"";
  buf.resize(size);
  return buf;
}

template <class Match>
std::vector<Pid> scanProcesses(Match match) {
  std::vector<Pid> out;
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.ok()) return out;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snap.h, &pe); more; more = Process32NextW(snap.h, &pe)) {
    if (pe.th32ProcessID == self || pe.th32ProcessID == 0) continue;
    if (match(pe)) out.push_back(static_cast<Pid>(pe.th32ProcessID));
  }
  return out;
}

}  // namespace

Pid CurrentProcessId() {
  return static_cast<Pid>(GetCurrentProcessId());
}

std::vector<std::string> ProcessArgs() {
  std::vector<std::string> args;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return args;
  // Starts at 1, so the program's own name is left out.
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
  LocalFree(argv);
  return args;
}

common::Result<Pid> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return common::Fail("no program to start");
  // A name without a slash or backslash is left for CreateProcessW to search for.
  const bool bare = argv[0].find_first_of("\\/") == std::string::npos;
  auto pi = spawn(bare ? std::wstring() : Widen(argv[0]), commandLine(argv), nullptr, nullptr,
                  nullptr, CREATE_NEW_PROCESS_GROUP, nullptr, argv[0]);
  if (!pi) return common::Fail(pi.error());
  CloseHandle(pi->hThread);
  // Both handles are closed at once, so only the pid is kept and the child runs on independently.
  CloseHandle(pi->hProcess);
  return static_cast<Pid>(pi->dwProcessId);
}

common::Result<int> RunAndWait(const std::vector<std::string>& argv) {
  if (argv.empty()) return common::Fail("no program to start");
  // The child reads end-of-file from NUL, and its output and errors are discarded there.
  Handle in = openNul(GENERIC_READ), out = openNul(GENERIC_WRITE);
  // A bare name ("taskkill") is looked up on the search path by CreateProcessW itself.
  const bool bare = argv[0].find_first_of("\\/") == std::string::npos;
  auto pi = spawn(bare ? std::wstring() : Widen(argv[0]), commandLine(argv), in.h, out.h, out.h, 0,
                  nullptr, argv[0]);
  if (!pi) return common::Fail(pi.error());
  CloseHandle(pi->hThread);
  Handle proc(pi->hProcess);
  if (WaitForSingleObject(proc.h, INFINITE) != WAIT_OBJECT_0)
    return common::Fail(Win32Error(GetLastError(), "wait", argv[0]));
  DWORD code = 0;
  if (!GetExitCodeProcess(proc.h, &code))
    return common::Fail(Win32Error(GetLastError(), "wait", argv[0]));
  return static_cast<int>(code);
}

WaitResult WaitForProcessExit(Pid pid, std::chrono::milliseconds limit) {
  // Pids outside 1..UINT32_MAX cannot be Windows process ids.
  if (pid <= 0 || pid > static_cast<Pid>(UINT32_MAX)) return WaitResult::NoSuchProcess;
  Handle h(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h.ok()) return WaitResult::NoSuchProcess;
  // A negative limit becomes 0, which just checks whether the process has exited. Limits of
  // INFINITE ms or more are cut to INFINITE-1 (about 49.7 days), so the wait still has an end.
  auto ms = limit.count() < 0 ? 0 : limit.count();
  DWORD r = WaitForSingleObject(h.h, ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms));
  // A failed wait is also reported as TimedOut.
  return r == WAIT_OBJECT_0 ? WaitResult::Exited : WaitResult::TimedOut;
}

std::vector<Pid> ProcessesOfExe(const std::string& exePath) {
  // Both sides with links and junctions resolved: one program reached two ways is one program.
  const std::string want = ComparablePath(ResolvedPath(exePath));
  // Takes the part after the last separator. With no separator, npos+1 wraps to 0 and the whole
  // string is used.
  const std::wstring wantName = lowerW(Widen(exePath.substr(exePath.find_last_of("/\\") + 1)));
  return scanProcesses([&](const PROCESSENTRY32W& pe) {
    // The image name is a cheap first filter before the process is opened.
    if (lowerW(pe.szExeFile) != wantName) return false;
    std::wstring image = imagePathOf(pe.th32ProcessID);
    return !image.empty() && ComparablePath(ResolvedPath(Narrow(image))) == want;
  });
}

std::vector<Pid> ProcessesNamed(const std::string& imageName) {
  const std::wstring want = lowerW(Widen(imageName));
  return scanProcesses([&](const PROCESSENTRY32W& pe) { return lowerW(pe.szExeFile) == want; });
}

common::Status EndProcess(Pid pid) {
  if (pid <= 0 || pid > static_cast<Pid>(UINT32_MAX)) return common::Fail("no such process");
  Handle h(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  // The process ends with exit code 1, and an open or terminate failure reports the last error.
  if (!h.ok() || !TerminateProcess(h.h, 1))
    return common::Fail(Win32Error(GetLastError(), "kill", std::to_string(pid)));
  return common::Ok();
}

bool IsElevated() {
  HANDLE token = nullptr;
  // Any failure to query the token counts as not elevated.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  Handle t(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(t.h, TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

common::Result<int> RunCommandInterpreter(
    const std::string& command, const std::vector<std::pair<std::string, std::string>>& extraEnv,
    const std::function<void(const std::string& line)>& onLine) {
  std::wstring interpreter;
  // The first call returns the size including the terminator, so n > 1 means the variable is set
  // and not empty. The second call returns the length without the terminator, which the resize
  // trims to.
  if (DWORD n = GetEnvironmentVariableW(L"COMSPEC", nullptr, 0); n > 1) {
    interpreter.resize(n);
    interpreter.resize(GetEnvironmentVariableW(L"COMSPEC", interpreter.data(), n));
  }
  if (interpreter.empty()) {
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    // Falls back to cmd.exe in the system directory when COMSPEC is unset or empty.
    if (n == 0 || n >= MAX_PATH)
      return common::Fail(Win32Error(GetLastError(), "fork/exec", "cmd.exe"));
    interpreter = std::wstring(sys, n) + L"\\cmd.exe";
  }

  // The environment block: the process's, names matched without regard to case, plus ours.
  std::map<std::wstring, std::wstring> names;  // lower-case name -> "Name=value"
  std::vector<std::wstring> order;
  if (LPWCH block = GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated entries that ends with an empty one.
    for (LPWCH p = block; *p; p += wcslen(p) + 1) {
      std::wstring entry = p;
      // The search starts at index 1 so that a leading '=' stays part of the name.
      size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
      std::wstring key = lowerW(entry.substr(0, eq));
      // order keeps each name where it first appears, and a later entry with the same name in any
      // case replaces its text. For example, "Path" followed by extraEnv "PATH" gives one PATH
      // entry in Path's position.
      if (!names.count(key)) order.push_back(key);
      names[key] = entry;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : extraEnv) {
    std::wstring key = lowerW(Widen(name));
    if (!names.count(key)) order.push_back(key);
    names[key] = Widen(name) + L"=" + Widen(value);
  }
  std::wstring env;
  // Each entry ends with a NUL, and one more NUL ends the block.
  for (const auto& k : order) env += names[k] + L'\0';
  env += L'\0';

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0))
    return common::Fail(Win32Error(GetLastError(), "pipe", ""));
  Handle r(readEnd), w(writeEnd);
  // Only the write end goes to the child; the read end stays with this process.
  SetHandleInformation(r.h, HANDLE_FLAG_INHERIT, 0);
  Handle in = openNul(GENERIC_READ);
  auto pi =
      spawn(interpreter, L"cmd /c " + Widen(command), in.h, w.h, w.h, 0, &env, Narrow(interpreter));
  if (!pi) return common::Fail(pi.error());
  CloseHandle(pi->hThread);
  Handle proc(pi->hProcess);
  // The parent's copy of the write end must be closed. Otherwise ReadFile would never see the end
  // of the output.
  CloseHandle(w.h);
  w.h = nullptr;

  std::string pending;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    // The loop ends when reading fails, as when every writer has closed the pipe, or when nothing
    // is read.
    if (!ReadFile(r.h, buf, sizeof buf, &n, nullptr) || n == 0) break;
    pending.append(buf, n);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      // Lines are split on '\n', and a '\r' before it is removed.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (onLine) onLine(line);
      pending.erase(0, nl + 1);
    }
  }
  // A last line without a newline is still delivered.
  if (!pending.empty() && onLine) onLine(pending);
  // Waits for the interpreter after its output ends. A program it started may hold the pipe open
  // longer.
  if (WaitForSingleObject(proc.h, INFINITE) != WAIT_OBJECT_0)
    return common::Fail(Win32Error(GetLastError(), "wait", Narrow(interpreter)));
  DWORD code = 0;
  if (!GetExitCodeProcess(proc.h, &code))
    return common::Fail(Win32Error(GetLastError(), "wait", Narrow(interpreter)));
  return static_cast<int>(code);
}

}  // namespace platform

// The Windows lock: a named pipe of the user and session that only the user may open, and a
// later copy in another process that hands over and ends.

#include <windows.h>
// These need the types of windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/windows/common/wide.h"

namespace {

std::string uniqueId(const char* name) {
  static const std::string run = std::to_string(std::random_device{}());
  return std::string("shell-wintest-") + name + "-" + run;
}

void waitFor(const std::atomic<int>& v, int want) {
  for (int i = 0; i < 500 && v.load() < want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::vector<BYTE> currentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  bool ok = size && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const BYTE* p = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(p, p + GetLengthSid(sid));
}

std::string currentUserText() {
  auto sid = currentUser();
  LPSTR text = nullptr;
  if (sid.empty() || !ConvertSidToStringSidA(sid.data(), &text)) return "";
  std::string out(text);
  LocalFree(text);
  return out;
}

// Runs the helper program beside this test program with the id; gives its exit status, or -1.
int runLaterCopy(const std::string& id) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"instance_lock_child.exe";
  std::wstring cmd = L"\"" + path + L"\" " + platform::win::Widen(id);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return -1;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0)
    GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

TEST(SingleInstanceWindows, ThePipeIsNamedForTheUserAndTheSession) {
  std::string user = currentUserText();
  ASSERT_FALSE(user.empty());
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  EXPECT_EQ(platform::InstanceLockName("ostrel-desktop-single-instance"),
            "\\\\.\\pipe\\ostrel-desktop-single-instance-" + user + "-" + std::to_string(session));
}

TEST(SingleInstanceWindows, ALaterCopyInAnotherProcessHandsOverAndEnds) {
  std::string id = uniqueId("process");
  std::atomic<int> focused{0};
  {
    auto first = platform::AcquireInstanceLock(id, [&] { ++focused; });
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_TRUE((*first)->Acquired());
    EXPECT_EQ((*first)->ListeningOn(), std::vector<std::string>{platform::InstanceLockName(id)});

    EXPECT_EQ(runLaterCopy(id), 0);
    waitFor(focused, 1);
    EXPECT_EQ(focused.load(), 1);
    EXPECT_EQ(runLaterCopy(id), 0);
    waitFor(focused, 2);
    EXPECT_EQ(focused.load(), 2);
  }
  // With the holder gone the next copy is the first one.
  EXPECT_EQ(runLaterCopy(id), 1);
  EXPECT_EQ(focused.load(), 2);
}

// A client that opens the pipe and says nothing is let go after a short wait; it brings nothing
// forward and does not keep a real second copy out.
TEST(SingleInstanceWindows, ASilentClientIsLetGo) {
  std::string id = uniqueId("silent");
  std::atomic<int> focused{0};
  auto first = platform::AcquireInstanceLock(id, [&] { ++focused; });
  ASSERT_TRUE(first && (*first)->Acquired());
  std::wstring name = platform::win::Widen(platform::InstanceLockName(id));
  HANDLE silent = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(silent, INVALID_HANDLE_VALUE) << GetLastError();

  auto second = platform::AcquireInstanceLock(id, [] {});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE((*second)->Acquired());
  EXPECT_TRUE((*second)->NotifyHolder());
  waitFor(focused, 1);
  EXPECT_EQ(focused.load(), 1);
  CloseHandle(silent);
}

// Only this user may open the pipe: its access list has one entry, allowing this user.
TEST(SingleInstanceWindows, OnlyThisUserMayOpenThePipe) {
  std::string id = uniqueId("acl");
  auto first = platform::AcquireInstanceLock(id, [] {});
  ASSERT_TRUE(first && (*first)->Acquired());
  std::wstring name = platform::win::Widen(platform::InstanceLockName(id));
  HANDLE h =
      CreateFileW(name.c_str(), GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                             &dacl, nullptr, &sd);
  CloseHandle(h);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "a pipe without an access list is open to everyone";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherited entries could let others in";
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  auto user = currentUser();
  EXPECT_TRUE(EqualSid(&allowed->SidStart, user.data()));
  LocalFree(sd);
}

}  // namespace

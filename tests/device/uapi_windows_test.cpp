// The UAPI named pipe: the line protocol for several clients at once, a client that came before
// the serving started, one server per name, the pipe's security descriptor, and a close of the
// device while clients are connected.

#include <windows.h>
// These need the types of windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/memtun.h"
#include "device/token_user.h"
#include "device/uapi_access.h"
#include "platform/windows/common/wide.h"

namespace {

using device::Device;

bool onWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::unique_ptr<Device> makeDevice() {
  auto dev = Device::Create(std::make_unique<device::testing::MemTun>(), nullptr, {});
  EXPECT_TRUE(dev->IpcSet("listen_port=0\n"));
  return dev;
}

std::string pipePath(const std::string& what) {
  return device::PrepareUAPIPath("uapi-" + what + "-" + std::to_string(GetCurrentProcessId()));
}

HANDLE connectTo(const std::string& path) {
  std::wstring w = platform::win::Widen(path);
  for (int i = 0; i < 50; i++) {
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (GetLastError() != ERROR_PIPE_BUSY) return INVALID_HANDLE_VALUE;
    WaitNamedPipeW(w.c_str(), 200);
  }
  return INVALID_HANDLE_VALUE;
}

// Sends a request and reads up to the answer's empty line ("" when the pipe ends first).
std::string roundtrip(HANDLE h, const std::string& request) {
  DWORD n = 0;
  if (!WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &n, nullptr)) return "";
  std::string out;
  char buf[4096];
  while (out.size() < 2 || out.substr(out.size() - 2) != "\n\n") {
    if (!ReadFile(h, buf, sizeof(buf), &n, nullptr) || n == 0) return "";
    out.append(buf, n);
  }
  return out;
}

TEST(UapiPipe, ServesTheLineProtocolToSeveralClientsAtOnce) {
  auto dev = makeDevice();
  const std::string path = pipePath("protocol");
  ASSERT_TRUE(dev->ServeUAPI(path));
  HANDLE a = connectTo(path);
  ASSERT_NE(a, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE b = connectTo(path);
  ASSERT_NE(b, INVALID_HANDLE_VALUE) << GetLastError();

  struct Case {
    HANDLE client;
    std::string request, want;  // want: the whole answer, or a line the answer holds
  } cases[] = {
      {a, "set=1\njc=2\njmax=9\n\n", "errno=0\n\n"},
      {b, "get=1\n\n", "\njc=2\n"},  // the other client sees the change
      {b, "set=1\nbogus=1\n\n", "errno=-22\n\n"},
      {a, "set=1\nobfs_psk=12\n\n", "errno=-22\n\n"},
      {a, "get=1\n\n", "\njmax=9\n"},  // a refused set changed nothing
  };
  for (const auto& c : cases) {
    std::string got = roundtrip(c.client, c.request);
    if (c.want.starts_with("\n")) {
      EXPECT_NE(("\n" + got).find(c.want), std::string::npos) << c.request << got;
      EXPECT_TRUE(got.ends_with("errno=0\n\n")) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.request;
    }
  }
  // An unknown request gets its answer, and the connection ends.
  EXPECT_EQ(roundtrip(b, "what=1\n\n"), "errno=-22\n\n");
  CloseHandle(b);
  EXPECT_NE(roundtrip(a, "get=1\n\n"), "") << "the other client is still served";
  CloseHandle(a);
  dev->Close();
}

TEST(UapiPipe, AClientThatCameBeforeServingIsAnsweredOnceItStarts) {
  auto dev = makeDevice();
  const std::string path = pipePath("early");
  ASSERT_TRUE(dev->ListenUAPI(path));
  HANDLE c = connectTo(path);
  ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(dev->ServeUAPI(path));
  EXPECT_TRUE(roundtrip(c, "get=1\n\n").ends_with("errno=0\n\n"));
  CloseHandle(c);
  dev->Close();
}

TEST(UapiPipe, OneServerPerNameAndTheNameIsFreeAfterClose) {
  auto first = makeDevice(), second = makeDevice();
  const std::string path = pipePath("owner");
  ASSERT_TRUE(first->ServeUAPI(path));
  EXPECT_FALSE(second->ServeUAPI(path)) << "another server already has the name";
  first->Close();
  EXPECT_EQ(connectTo(path), INVALID_HANDLE_VALUE) << "the pipe is gone with its device";
  EXPECT_TRUE(second->ServeUAPI(path));
  second->Close();
}

TEST(UapiPipe, OnlySystemAndAdministratorsMayOpenIt) {
  auto dev = makeDevice();
  const std::string path = pipePath("acl");
  ASSERT_TRUE(dev->ServeUAPI(path));
  HANDLE c = connectTo(path);
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err =
      GetSecurityInfo(c, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, nullptr, nullptr, &sd);
  ASSERT_EQ(err, static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
  std::string sddl = platform::win::Narrow(text);
  LocalFree(text);
  LocalFree(sd);
  // Access for SYSTEM and the Administrators (as generic or as the file rights it maps to),
  // inheritance from the parent blocked, and nobody else.
  EXPECT_NE(sddl.find("D:P"), std::string::npos) << sddl;
  for (const char* who : {";;;SY)", ";;;BA)"}) EXPECT_NE(sddl.find(who), std::string::npos) << sddl;
  size_t entries = 0;
  for (size_t at = sddl.find("(A;"); at != std::string::npos; at = sddl.find("(A;", at + 1))
    entries++;
  EXPECT_EQ(entries, 2u) << sddl;
  CloseHandle(c);
  dev->Close();
}

// A client whose token has the Administrators (and every group but the user's own) only for
// deny entries, as an ordinary user's process has, is refused.
TEST(UapiPipe, AClientWithoutTheAdministratorsIsRefused) {
  if (onWine())
    GTEST_SKIP() << "Wine keeps the descriptor but lets a restricted token open the pipe";
  auto dev = makeDevice();
  const std::string path = pipePath("refused");
  ASSERT_TRUE(dev->ServeUAPI(path));
  HANDLE own = nullptr, restricted = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
  BYTE adminSid[SECURITY_MAX_SID_SIZE], systemSid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(adminSid);
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminSid, &size));
  size = sizeof(systemSid);
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &size));
  SID_AND_ATTRIBUTES disable[2] = {{adminSid, 0}, {systemSid, 0}};
  ASSERT_TRUE(CreateRestrictedToken(own, 0, 2, disable, 0, nullptr, 0, nullptr, &restricted));
  ASSERT_TRUE(ImpersonateLoggedOnUser(restricted));
  std::wstring w = platform::win::Widen(path);
  HANDLE h =
      CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD err = GetLastError();
  RevertToSelf();
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // The program's own (elevated) token still opens it.
  HANDLE c = connectTo(path);
  EXPECT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
  if (c != INVALID_HANDLE_VALUE) CloseHandle(c);
  CloseHandle(restricted);
  CloseHandle(own);
  dev->Close();
}

TEST(UapiPipe, CloseEndsIdleAndHalfSentConnections) {
  auto dev = makeDevice();
  const std::string path = pipePath("close");
  ASSERT_TRUE(dev->ServeUAPI(path));
  HANDLE idle = connectTo(path), half = connectTo(path), waiting = connectTo(path);
  ASSERT_NE(idle, INVALID_HANDLE_VALUE);
  ASSERT_NE(half, INVALID_HANDLE_VALUE);
  ASSERT_NE(waiting, INVALID_HANDLE_VALUE);
  EXPECT_NE(roundtrip(idle, "get=1\n\n"), "");
  DWORD n = 0;
  WriteFile(half, "set=1\njc=3\n", 11, &n, nullptr);  // no final empty line
  // Returns although no client has ended its connection (a hang fails by the test's time-out).
  dev->Close();
  EXPECT_EQ(roundtrip(idle, "get=1\n\n"), "") << "the connection ended with the device";
  EXPECT_EQ(roundtrip(waiting, "get=1\n\n"), "");
  for (HANDLE h : {idle, half, waiting}) CloseHandle(h);
}

TEST(UapiPipeSDDL, TheUserEntryComesOnlyWithTheHighIntegrityLabel) {
  const std::string base = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  struct Case {
    const char* sid;
    bool labelTaken;
    std::string want;
  } cases[] = {
      {user.c_str(), true, base + "(A;;GA;;;" + user + ")S:(ML;;NWNR;;;HI)"},
      // Without the label the entry would admit the user's unelevated processes too.
      {user.c_str(), false, base},
      {"S-1-5-18", true, base},  // the local system account has it already
      {"", true, base},
  };
  for (const Case& c : cases) {
    const std::string got = device::UAPIPipeSDDLFor(c.sid, c.labelTaken);
    EXPECT_EQ(got, c.want) << c.sid << " " << c.labelTaken;
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(got.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr))
        << got;
    LocalFree(sd);
  }
}

// The SID text of an entry.
std::string sidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "";
  std::string out = text;
  LocalFree(text);
  return out;
}

// A pipe made after the grant lets the tunnel's user in with full access (generic-all, stored
// as the file rights it maps to), beside SYSTEM and the Administrators, in one entry however
// often the grant runs, inherited by nothing, and only under a mandatory label of high integrity
// with no read up and no write up, so that the user's unelevated processes stay out.
TEST(UapiPipe, AfterTheGrantTheCurrentUserHasFullAccessFromHighIntegrityOnly) {
  const std::string user = device::testing::TokenUserSid();  // "" for the system account
  ASSERT_TRUE(device::GrantUAPIAccessToCurrentUser());
  ASSERT_TRUE(device::GrantUAPIAccessToCurrentUser());
  auto dev = makeDevice();
  const std::string path = pipePath("grant");
  ASSERT_TRUE(dev->ServeUAPI(path));
  HANDLE c = connectTo(path);
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  PACL dacl = nullptr, sacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(
      GetSecurityInfo(c, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                      nullptr, nullptr, &dacl, &sacl, &sd),
      static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  int system = 0, admins = 0, own = 0, allowed = 0;
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    allowed++;
    const std::string who = sidText(&a->SidStart);
    EXPECT_TRUE(a->Mask == GENERIC_ALL || a->Mask == FILE_ALL_ACCESS) << std::hex << a->Mask;
    EXPECT_EQ(a->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), 0);
    system += who == "S-1-5-18";
    admins += who == "S-1-5-32-544";
    own += !user.empty() && who == user;
  }
  std::string label;  // "<integrity SID> <policy>" of the mandatory label
  for (DWORD i = 0; sacl && i < sacl->AceCount; i++) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(sacl, i, &ace));
    auto* l = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
    if (l->Header.AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE)
      label = sidText(&l->SidStart) + " " + std::to_string(l->Mask);
  }
  LocalFree(sd);
  EXPECT_EQ(system, 1);
  EXPECT_EQ(admins, 1);
  const std::string highNoReadNoWriteUp =
      "S-1-16-12288 " +
      std::to_string(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP | SYSTEM_MANDATORY_LABEL_NO_READ_UP);
  if (user.empty()) {
    EXPECT_EQ(allowed, 2) << "the system account adds nothing";
  } else {
    EXPECT_EQ(own, 1);
    EXPECT_EQ(allowed, 3);
    EXPECT_EQ(label, highNoReadNoWriteUp) << "the user's entry without the label";
  }
  CloseHandle(c);
  dev->Close();
}

}  // namespace

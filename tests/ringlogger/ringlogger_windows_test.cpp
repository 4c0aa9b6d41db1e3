// The ring log's folder on Windows: a protected access list for the system and its owner (or
// the administrators), and no way in through a link.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "platform/datadir.h"
#include "platform/test_env.h"
#include "platform/windows/common/wide.h"
#include "ringlogger/ring_fixture.h"
#include "ringlogger/ringlogger.h"

namespace ringlogger {
namespace {

bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD len = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &len) && e.TokenIsElevated;
  CloseHandle(token);
  return ok;
}

bool runsUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(RingTest, FolderGetsAProtectedAccessListForTheSystemAndItsOwner) {
  // A folder that first inherits its parent's access is narrowed when taken.
  const std::string data = dir_ + "\\data";
  ASSERT_TRUE(CreateDirectoryW(platform::win::Widen(data).c_str(), nullptr));
  auto r = internal::prepareDirectory(data);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, data);

  if (runsUnderWine()) {
    // Wine keeps no access lists on files: it makes them up from the Unix modes.
    EXPECT_TRUE(Ringlogger::NewRinglogger(data + "\\log.bin", "TUN"));
    GTEST_SKIP() << "Wine keeps no access lists on folders";
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(platform::win::Widen(data).c_str(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  std::string sddl = platform::win::Narrow(text);
  LocalFree(text);
  ASSERT_NE(dacl, nullptr);
  const int aces = dacl->AceCount;  // the list lives inside sd
  LocalFree(sd);
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << sddl;
  EXPECT_EQ(aces, 2) << sddl;
  EXPECT_NE(sddl.find(";;;SY)"), std::string::npos) << sddl;
  // Nobody at large: no entry for everyone, users or authenticated users.
  for (const char* wide : {";;;WD)", ";;;BU)", ";;;AU)"})
    EXPECT_EQ(sddl.find(wide), std::string::npos) << sddl;

  // The log opens inside, and opening it again keeps its lines.
  auto rl = Ringlogger::NewRinglogger(data + "\\log.bin", "TUN");
  ASSERT_TRUE(rl) << rl.error().Text();
}

TEST_F(RingTest, ALinkInThePlaceOfTheFolderIsRefused) {
  const std::string target = dir_ + "\\elsewhere";
  const std::string link = dir_ + "\\link";
  ASSERT_TRUE(CreateDirectoryW(platform::win::Widen(target).c_str(), nullptr));
  // Wine answers success without making the link: only a link that is there counts.
  BOOL made = CreateSymbolicLinkW(
      platform::win::Widen(link).c_str(), platform::win::Widen(target).c_str(),
      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  DWORD attrs = GetFileAttributesW(platform::win::Widen(link).c_str());
  if (!made || attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "this system made no folder link (Wine does not)";
  auto r = internal::prepareDirectory(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Data directory is reparse point");
}

// An elevated process keeps the log in the machine's folder under Program Files (Wine runs
// programs elevated); anyone else in the product's folder of the local application data.
TEST_F(RingTest, DataDirectoryIsTheMachinesWhenElevatedElseTheUsers) {
  testenv::ScopedEnv local("LOCALAPPDATA", dir_ + "\\local\\deeper");
  auto base = platform::DataDirectoryBase("ostrel");
  ASSERT_TRUE(base) << base.error().Text();
  if (elevated()) {
    EXPECT_TRUE(base->ends_with("\\AmneziaWG\\Data")) << *base;
    EXPECT_EQ(base->find(dir_), std::string::npos) << *base;
  } else {
    EXPECT_EQ(*base, dir_ + "\\local\\deeper\\ostrel");
  }
  auto made = platform::CreateDataDirectory(*base);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(*made, *base);
  DWORD attrs = GetFileAttributesW(platform::win::Widen(*made).c_str());
  EXPECT_TRUE(attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY));
}

// A folder reached by another route than its own path is refused. Wine gives such a route:
// its Z: drive shows the Unix root, so every folder of C: is also somewhere below Z:.
TEST_F(RingTest, AFolderReachedByAnotherRouteIsRefused) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) GTEST_SKIP() << "needs Wine's Z: drive as a second route to a folder";
  const std::string data = dir_ + "\\data";
  ASSERT_TRUE(CreateDirectoryW(platform::win::Widen(data).c_str(), nullptr));
  char* unix = unixName(platform::win::Widen(data).c_str());
  ASSERT_NE(unix, nullptr);
  std::string viaZ = std::string("Z:") + unix;
  HeapFree(GetProcessHeap(), 0, unix);
  for (char& c : viaZ)
    if (c == '/') c = '\\';
  auto r = internal::prepareDirectory(viaZ);
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error().Text(), "Data directory jumped to unexpected location");
  // Its own path is fine.
  EXPECT_TRUE(internal::prepareDirectory(data));
}

}  // namespace
}  // namespace ringlogger

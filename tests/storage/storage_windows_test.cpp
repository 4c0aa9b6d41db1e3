// Storage on Windows: the product folder must be a real folder, not a link to elsewhere.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/storage/storage.h"
#include "platform/test_env.h"
#include "platform/windows/common/wide.h"

// A directory symlink sits where the product folder would be made, pointing at a sibling folder.
TEST(StorageCreate, LinkInPlaceOfTheProductFolderIsRefused) {
  testenv::TempDir tmp;
  std::filesystem::create_directories(std::filesystem::path(tmp.path()) / "elsewhere");
  std::filesystem::create_directories(std::filesystem::path(tmp.path()) / "appdata");
  std::wstring link = platform::win::Widen(tmp / "appdata\\ostrel");
  std::wstring target = platform::win::Widen(tmp / "elsewhere");
  // Creating the link may be refused without the needed privilege, and then the test is skipped.
  if (!CreateSymbolicLinkW(
          link.c_str(), target.c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "no folder links here: " << platform::win::SystemMessage(GetLastError());
  DWORD attrs = GetFileAttributesW(link.c_str());
  // The test also skips when the path exists but carries no reparse point, because no real link
  // was made.
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "the link made is not seen as one (Wine reports success but makes none)";
  testenv::ScopedEnv appData("APPDATA", tmp / "appdata");
  auto s = storage::NewFileStorage("ostrel");
  // Storage creation must fail rather than use the folder the link points to.
  EXPECT_FALSE(s.has_value());
}

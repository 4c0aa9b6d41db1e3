// Storage on Windows: the product folder must be a real folder, not a link to elsewhere.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/storage/storage.h"
#include "platform/test_env.h"

TEST(StorageCreate, LinkInPlaceOfTheProductFolderIsRefused) {
  testenv::TempDir tmp;
  std::filesystem::create_directories(std::filesystem::path(tmp.path()) / "elsewhere");
  std::filesystem::create_directories(std::filesystem::path(tmp.path()) / "appdata");
  std::error_code ec;
  std::filesystem::create_directory_symlink(
      std::filesystem::path(tmp.path()) / "elsewhere",
      std::filesystem::path(tmp.path()) / "appdata" / "ostrel", ec);
  if (ec) GTEST_SKIP() << "no folder links here: " << ec.message();
  testenv::ScopedEnv appData("APPDATA", tmp / "appdata");
  auto s = storage::NewFileStorage("ostrel");
  EXPECT_FALSE(s.has_value());
}

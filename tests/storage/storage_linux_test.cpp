// Storage on Linux: the modes of the folder and the files, and a write cut short by the file
// size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/storage/storage.h"
#include "storage/storage_test_fixture.h"

namespace fs = std::filesystem;

// The folder holds the account's request id: private to the user, also when an earlier version
// left it 0755; the files in it keep their mode.
TEST(StorageCreate, ProductFolderIsPrivateAndFilesKeepTheirMode) {
  char tmpl[] = "/tmp/storage-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("APPDATA", (root + "/appdata").c_str(), 1);
  struct stat sb {};
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing 0755 folder" : "new folder");
    if (existing) {
      ASSERT_EQ(chmod((root + "/appdata/ostrel").c_str(), 0755), 0);
    }
    auto s = storage::NewFileStorage("ostrel");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    ASSERT_EQ(stat((root + "/appdata/ostrel").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    models::UserData u;
    u.PublicRequestID = "req-1";
    ASSERT_TRUE((*s)->Save(u).has_value());
    ASSERT_EQ(stat((*s)->filePath.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
  }
  fs::remove_all(root);
  unsetenv("APPDATA");
}

// A write that fails half-way (here: the file-size limit, as a full disk would) keeps the
// previous file whole and leaves no temporary file behind.
TEST_F(StorageTest, FailedWriteKeepsThePreviousFile) {
  models::UserData u;
  u.Email = "keep@me";
  ASSERT_TRUE(s_->Save(u).has_value());
  std::string before = slurp(s_->filePath);

  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = {16, old.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  u.Email = std::string(4096, 'z');
  auto st = s_->Save(u);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(slurp(s_->filePath), before);
  int files = 0;
  for (auto& e : fs::directory_iterator(root_ + "/ostrel")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

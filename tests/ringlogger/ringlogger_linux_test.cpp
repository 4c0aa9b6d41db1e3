// The ring log's folder and file on Linux: modes, links and files of other users.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ringlogger/ring_fixture.h"
#include "ringlogger/ringlogger.h"

namespace ringlogger {
namespace {

TEST_F(RingTest, DirectoryMustBeARealFolder) {
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink("/tmp", link.c_str()), 0);
  auto r = internal::prepareDirectory(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Data directory is reparse point");
  r = internal::prepareDirectory(dir_ + "/data");
  ASSERT_TRUE(r) << r.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RingTest, LogAndFolderAreTheOwnersAlone) {
  // A folder and a file that others could read are narrowed.
  const std::string data = dir_ + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  const std::string path = data + "/log.bin";
  std::ofstream(path) << "x";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto r = internal::prepareDirectory(data);
  ASSERT_TRUE(r) << r.error().Text();
  auto rl = Ringlogger::NewRinglogger(path, "TUN");
  ASSERT_TRUE(rl) << rl.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RingTest, FilesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  // A log file someone else planted (readable by them) is never written into.
  const std::string path = dir_ + "/log.bin";
  std::ofstream(path) << "planted";
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(Ringlogger::NewRinglogger(path, "TUN"));
  EXPECT_EQ(readFile(path), "planted");
  // Nor is a folder of theirs used.
  const std::string theirs = dir_ + "/theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto r = internal::prepareDirectory(theirs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Data directory belongs to another user");
}

}  // namespace
}  // namespace ringlogger

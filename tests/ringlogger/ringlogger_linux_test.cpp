// The ring log's folder and file on Linux: modes, links and files of other users.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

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

namespace ringlogger {
namespace {

// After the hand-over, a process that dies of an uncaught exception used to leave its last words
// (the runtime's terminate message, written straight to descriptor 2) only on the old standard
// error. A child takes the ring log over, writes one over-long line to descriptor 2 and dies;
// its fatal output is in the ring, cut to slot size, and the old standard error got every byte.
TEST_F(RingTest, FatalOutputOfADyingProcessReachesTheRing) {
  int oldErr[2];
  ASSERT_EQ(::pipe(oldErr), 0);
  const std::string longLine(1200, 'x');
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    internal::setRootDirectoryForTest(dir_);
    internal::resetGlobalForTest();  // drops a tap of an earlier test in this process
    ::dup2(oldErr[1], 2);
    ::close(oldErr[0]);
    ::close(oldErr[1]);
    if (!InitGlobalLogger("TUN")) ::_exit(2);
    logger::Printf("[awg] last words follow");
    std::string l = longLine + "\n";
    if (::write(2, l.data(), l.size()) != static_cast<ssize_t>(l.size())) ::_exit(3);
    std::thread([] { throw std::runtime_error("boom in the tunnel"); }).join();
    ::_exit(0);
  }
  ::close(oldErr[1]);
  // The old standard error ends when the child and the tap's helper have both ended, so the
  // ring is complete once it is read out.
  std::string old;
  char buf[4096];
  for (ssize_t n; (n = ::read(oldErr[0], buf, sizeof buf)) > 0;) old.append(buf, size_t(n));
  ::close(oldErr[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status << old;

  const std::string terminate =
      "terminate called after throwing an instance of 'std::runtime_error'";
  EXPECT_NE(old.find(terminate), std::string::npos) << old;
  EXPECT_NE(old.find(longLine + "\n"), std::string::npos) << "every byte, uncut";

  auto ring = Ringlogger::NewRinglogger(dir_ + "/log.bin", "TUN");
  ASSERT_TRUE(ring) << ring.error().Text();
  std::vector<std::string> texts;
  size_t xs = 0;
  for (const auto& l : (*ring)->Lines()) {
    texts.push_back(l.text);
    if (l.text.starts_with("[TUN] x")) {
      EXPECT_LE(l.text.size() - 6, kMaxFatalLineLength);
      xs += l.text.size() - 6;
    }
  }
  auto has = [&](const std::string& t) { return std::count(texts.begin(), texts.end(), t); };
  EXPECT_EQ(has("[TUN] [awg] last words follow"), 1) << "logged once, not again by the tap";
  EXPECT_EQ(has("[TUN] " + terminate), 1);
  EXPECT_EQ(has("[TUN] what():  boom in the tunnel"), 1);
  EXPECT_EQ(xs, longLine.size());
}

}  // namespace
}  // namespace ringlogger

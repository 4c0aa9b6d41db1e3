#include "ringlogger/ringlogger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/logger/logger.h"

namespace ringlogger {
namespace {

namespace fs = std::filesystem;

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ringlog-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir_;
};

TEST(FormatLine, TrimsTagsAndCutsToSlot) {
  EXPECT_EQ(formatLine("TUN", "  hello world \n"), "[TUN] hello world");
  EXPECT_EQ(formatLine("TUN", " \t\r\n"), "");
  EXPECT_EQ(formatLine("TUN", ""), "");
  // Tag, text and NUL fill the 512-byte slot exactly.
  std::string cut = formatLine("TUN", std::string(2000, 'x'));
  EXPECT_EQ(cut.size(), kMaxLineLength - 1);
  EXPECT_EQ(cut.substr(0, 6), "[TUN] ");
  EXPECT_EQ(formatLine("TUN", std::string(505, 'y')).size(), 511u);
  EXPECT_EQ(formatLine("TUN", std::string(504, 'y')).size(), 510u);
}

TEST_F(RingTest, FileLayoutMatchesTheSharedFormat) {
  const std::string path = dir_ + "/log.bin";
  auto rl = Ringlogger::NewRinglogger(path, "TUN");
  ASSERT_TRUE(rl) << rl.error().Text();
  (*rl)->WriteLine("first line");
  (*rl)->WriteLine("   ");  // blank: nothing written
  (*rl)->WriteLine(std::string(600, 'z'));
  std::string raw = readFile(path);
  ASSERT_EQ(raw.size(), kFileSize);
  ASSERT_EQ(kFileSize, 1064968u);
  uint32_t magic, next;
  std::memcpy(&magic, raw.data(), 4);
  std::memcpy(&next, raw.data() + 4, 4);
  EXPECT_EQ(magic, 0xBADBABEu);
  EXPECT_EQ(next, 2u);
  int64_t ts0;
  std::memcpy(&ts0, raw.data() + 8, 8);
  EXPECT_GT(ts0, int64_t(1'600'000'000) * 1'000'000'000);
  EXPECT_STREQ(raw.data() + 16, "[TUN] first line");
  const char* second = raw.data() + 8 + 520 + 8;
  EXPECT_EQ(strnlen(second, 512), 511u);
  EXPECT_EQ(second[511], '\0');
  int64_t ts2;
  std::memcpy(&ts2, raw.data() + 8 + 2 * 520, 8);
  EXPECT_EQ(ts2, 0);  // third slot still empty
}

TEST_F(RingTest, ReopeningKeepsLinesAndForeignFileIsCleared) {
  const std::string path = dir_ + "/log.bin";
  {
    auto rl = Ringlogger::NewRinglogger(path, "TUN");
    ASSERT_TRUE(rl);
    (*rl)->WriteLine("kept");
  }
  {
    auto rl = Ringlogger::NewRinglogger(path, "TUN");
    ASSERT_TRUE(rl);
    auto lines = (*rl)->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[TUN] kept");
  }
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "garbage that is not a ring log";
  }
  auto rl = Ringlogger::NewRinglogger(path, "TUN");
  ASSERT_TRUE(rl);
  EXPECT_TRUE((*rl)->Lines().empty());
  EXPECT_EQ(fs::file_size(path), kFileSize);
  EXPECT_FALSE(Ringlogger::NewRinglogger(dir_ + "/x.bin", "TOOLONG"));
}

TEST_F(RingTest, WrapsAroundAndConcurrentWritersNeverShareASlot) {
  auto rl = Ringlogger::NewRinglogger(dir_ + "/log.bin", "TUN");
  ASSERT_TRUE(rl);
  Ringlogger& r = **rl;
  constexpr int kThreads = 8, kPer = 1000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&r, t] {
      for (int i = 0; i < kPer; i++)
        r.WriteLine("t" + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& t : ts) t.join();
  auto lines = r.Lines();
  ASSERT_EQ(lines.size(), kMaxLines);
  for (const auto& l : lines) {
    ASSERT_EQ(l.text.rfind("[TUN] t", 0), 0u) << l.text;
    ASSERT_NE(l.text.find(" line "), std::string::npos) << l.text;
  }
  // After wrapping, the oldest surviving line of a single writer comes first.
  auto single = Ringlogger::NewRinglogger(dir_ + "/single.bin", "TUN");
  ASSERT_TRUE(single);
  for (int i = 0; i < 3000; i++) (*single)->WriteLine(std::to_string(i));
  auto l2 = (*single)->Lines();
  ASSERT_EQ(l2.size(), kMaxLines);
  EXPECT_EQ(l2.front().text, "[TUN] " + std::to_string(3000 - 2048));
  EXPECT_EQ(l2.back().text, "[TUN] 2999");
}

TEST_F(RingTest, DirectoryMustBeARealFolder) {
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink("/tmp", link.c_str()), 0);
  auto r = internal::prepareDirectory(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Data directory is reparse point");
  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  r = internal::prepareDirectory(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Data directory is actually a file");
  r = internal::prepareDirectory(dir_ + "/data");
  ASSERT_TRUE(r) << r.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Collects what the logger writes, as the console or the "logs" folder would.
struct captureWriter : logger::Writer {
  std::string text;
  common::Result<size_t> Write(std::string_view data) override {
    text.append(data);
    return data.size();
  }
};

TEST_F(RingTest, HandOverTakesTheProcessLoggerOnceAndSaysWhere) {
  auto before = logger::Default().GetOutput();
  auto old = std::make_shared<captureWriter>();
  logger::SetOutput(old);
  internal::setRootDirectoryForTest(dir_);
  internal::resetGlobalForTest();
  ASSERT_TRUE(InitGlobalLogger("TUN"));
  logger::SetPrefix("[wg0] ");
  logger::Printf("[awg] hello %d", 42);
  ASSERT_NE(Global(), nullptr);
  auto lines = Global()->Lines();
  ASSERT_FALSE(lines.empty());
  // No date header: the slot's timestamp carries the time.
  EXPECT_EQ(lines.back().text, "[TUN] [wg0] [awg] hello 42");
  // The old output got exactly one more line, naming the ring log and how to read it.
  EXPECT_EQ(std::count(old->text.begin(), old->text.end(), '\n'), 1) << old->text;
  EXPECT_NE(old->text.find("[awg] further log lines go to the tunnel's ring log " + dir_ +
                           "/log.bin; read it with \"ostrel --dump-log\""),
            std::string::npos)
      << old->text;
  EXPECT_EQ(old->text.find("hello"), std::string::npos);
  // A second call changes nothing and says nothing.
  Ringlogger* first = Global();
  EXPECT_TRUE(InitGlobalLogger("XYZ"));
  EXPECT_EQ(Global(), first);
  EXPECT_EQ(std::count(old->text.begin(), old->text.end(), '\n'), 1);
  logger::SetPrefix("");
  logger::SetDateTime(true);
  logger::SetOutput(before);
  internal::resetGlobalForTest();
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

TEST_F(RingTest, DumpPrintsTheLinesOldestFirstWithTheirTimes) {
  const std::string path = dir_ + "/log.bin";
  {
    auto rl = Ringlogger::NewRinglogger(path, "TUN");
    ASSERT_TRUE(rl);
    for (int i = 0; i < 2050; i++) (*rl)->WriteLine("line " + std::to_string(i));
  }
  std::ostringstream out;
  ASSERT_TRUE(Dump(path, out));
  std::istringstream in(out.str());
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) got.push_back(l);
  ASSERT_EQ(got.size(), kMaxLines);
  const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}: \[TUN\] line \d+)");
  EXPECT_TRUE(std::regex_match(got.front(), shape)) << got.front();
  EXPECT_TRUE(got.front().ends_with(": [TUN] line 2")) << got.front();
  EXPECT_TRUE(got.back().ends_with(": [TUN] line 2049")) << got.back();
}

TEST_F(RingTest, DumpRefusesWhatIsNotARingLogAndChangesNothing) {
  struct {
    const char* name;
    std::string content;
    const char* error;
  } cases[] = {
      {"short", "not a ring log", "wrong size"},
      {"zeros", std::string(kFileSize, '\0'), "bad magic"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.content;
    std::ostringstream out;
    auto st = Dump(path, out);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    EXPECT_EQ(out.str(), "") << c.name;
    EXPECT_EQ(readFile(path), c.content) << c.name;
  }
  std::ostringstream out;
  EXPECT_FALSE(Dump(dir_ + "/missing.bin", out));
}

}  // namespace
}  // namespace ringlogger

#include "ringlogger/ringlogger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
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

TEST_F(RingTest, HandOverTakesTheProcessLoggerOnce) {
  auto before = logger::Default().GetOutput();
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
  // A second call changes nothing.
  Ringlogger* first = Global();
  EXPECT_TRUE(InitGlobalLogger("XYZ"));
  EXPECT_EQ(Global(), first);
  logger::SetPrefix("");
  logger::SetDateTime(true);
  logger::SetOutput(before);
  internal::resetGlobalForTest();
}

}  // namespace
}  // namespace ringlogger

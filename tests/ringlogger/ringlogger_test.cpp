/*
 * Tests the ring log through its public calls: formatLine shapes a line, NewRinglogger maps a
 * fixed-size file of slots, WriteLine fills the next slot, and Lines or Dump read the slots back
 * oldest first. The file holds an 8-byte header (magic, then the next slot index) and kMaxLines
 * slots of 520 bytes each: an 8-byte timestamp, then 512 bytes of NUL-ended text. The layout test
 * reads these by offset. Several tests hand the process logger over to the global ring and must
 * undo that, because the logger and the global are shared by every test in the process.
 */
#include "ringlogger/ringlogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "core/logger/logger.h"
#include "ringlogger/ring_fixture.h"

namespace ringlogger {
namespace {

namespace fs = std::filesystem;

TEST(FormatLine, TrimsTagsAndCutsToSlot) {
  EXPECT_EQ(formatLine("TUN", "  hello world \n"), "[TUN] hello world");
  EXPECT_EQ(formatLine("TUN", " \t\r\n"), "");
  EXPECT_EQ(formatLine("TUN", ""), "");
  // Tag, text and NUL fill the 512-byte slot exactly.
  std::string cut = formatLine("TUN", std::string(2000, 'x'));
  // A 2000-byte text is cut to 505 bytes, so the six-byte "[TUN] " tag plus the text is 511 bytes,
  // which leaves one byte of the slot for the closing NUL.
  EXPECT_EQ(cut.size(), kMaxLineLength - 1);
  EXPECT_EQ(cut.substr(0, 6), "[TUN] ");
  // 505 is the longest text that fits whole (6 + 505 = 511); one byte less gives 510, so the cut
  // starts exactly at that boundary.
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
  // An 8-byte header plus 2048 slots of 520 bytes: 8 + 2048 × 520 = 1064968.
  ASSERT_EQ(kFileSize, 1064968u);
  uint32_t magic, next;
  std::memcpy(&magic, raw.data(), 4);
  std::memcpy(&next, raw.data() + 4, 4);
  EXPECT_EQ(magic, 0xBADBABEu);
  // Only two lines were stored, because the blank one took no slot, so the next free index is 2.
  EXPECT_EQ(next, 2u);
  int64_t ts0;
  std::memcpy(&ts0, raw.data() + 8, 8);
  // The first slot's timestamp is in nanoseconds since the epoch, so it must be above 1.6e9
  // seconds scaled by 1e9.
  EXPECT_GT(ts0, int64_t(1'600'000'000) * 1'000'000'000);
  EXPECT_STREQ(raw.data() + 16, "[TUN] first line");
  // The second slot's text lies past the header (8 bytes), the first 520-byte slot and its own
  // 8-byte timestamp. The 600-byte line fills all 511 bytes before the NUL.
  const char* second = raw.data() + 8 + 520 + 8;
  EXPECT_EQ(strnlen(second, 512), 511u);
  EXPECT_EQ(second[511], '\0');
  int64_t ts2;
  // A zero timestamp marks a slot that was never written; the third slot starts at 8 + 2 × 520.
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
    // The reopened mapping reads back the line of the earlier one, so a valid existing file is
    // kept, not reset.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[TUN] kept");
  }
  {
    // Overwriting the file with text of the wrong size and content makes the next open start an
    // empty ring and grow the file back to kFileSize.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "garbage that is not a ring log";
  }
  auto rl = Ringlogger::NewRinglogger(path, "TUN");
  ASSERT_TRUE(rl);
  EXPECT_TRUE((*rl)->Lines().empty());
  EXPECT_EQ(fs::file_size(path), kFileSize);
  // A seven-letter tag is refused, while the three-letter tags used elsewhere are accepted.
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
  // 8 writers × 1000 lines far exceed kMaxLines, so the ring is full. Each slot must hold one
  // whole line from a single writer, which shows no two threads wrote into the same slot.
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

TEST_F(RingTest, DirectoryMustBeAFolderAndIsMadeWhenMissing) {
  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  auto r = internal::prepareDirectory(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Data directory is actually a file");
  // The refused path is left as it was, with the file keeping its one byte.
  EXPECT_EQ(readFile(file), "x");
  r = internal::prepareDirectory(dir_ + "/data");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(fs::is_directory(fs::path(std::u8string(r->begin(), r->end()))));
  // An existing folder is fine, and a log opens inside.
  auto again = internal::prepareDirectory(dir_ + "/data");
  ASSERT_TRUE(again) << again.error().Text();
  // Preparing the same folder twice gives the same path, so repeated starts agree on where the log
  // is.
  EXPECT_EQ(*again, *r);
  EXPECT_TRUE(Ringlogger::NewRinglogger(common::JoinPath(*r, "log.bin"), "TUN"));
}

// Two mappings of one file (as two processes have) see each other's lines at once.
TEST_F(RingTest, MappingsOfOneFileShareTheirLines) {
  const std::string path = dir_ + "/log.bin";
  auto a = Ringlogger::NewRinglogger(path, "TUN");
  auto b = Ringlogger::NewRinglogger(path, "CLI");
  ASSERT_TRUE(a && b);
  (*a)->WriteLine("from a");
  (*b)->WriteLine("from b");
  (*a)->WriteLine("from a again");
  auto lines = (*a)->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "[TUN] from a");
  EXPECT_EQ(lines[1].text, "[CLI] from b");
  EXPECT_EQ(lines[2].text, "[TUN] from a again");
  // Both mappings see all three lines in write order, each with the tag of the mapping that wrote
  // it.
  EXPECT_EQ((*b)->Lines().size(), 3u);
  // A reader of the file sees them while both are still open.
  std::ostringstream out;
  // Dump opens the file by path on its own while a and b still have it mapped.
  ASSERT_TRUE(Dump(path, out));
  EXPECT_NE(out.str().find(": [CLI] from b\n"), std::string::npos) << out.str();
}

// Collects what the logger writes, as the console or the "logs" folder would.
struct captureWriter : logger::Writer {
  std::string text;
  // Keeps every byte and reports all of them written, so the logger sees no short write.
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
  // The global ring is placed in the fixture's folder and reset first; otherwise the hand-over
  // from an earlier test would stand and this call would change nothing.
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
  // The old output must carry only the hand-over notice, with the ring's full path, and none of
  // the lines logged after it.
  EXPECT_NE(
      old->text.find("[awg] further log lines go to the tunnel's ring log " +
                     common::JoinPath(dir_, "log.bin") + "; read it with \"ostrel --dump-log\""),
      std::string::npos)
      << old->text;
  EXPECT_EQ(old->text.find("hello"), std::string::npos);
  // A second call changes nothing and says nothing.
  Ringlogger* first = Global();
  // A second call with another tag still succeeds, but it keeps the first ring and writes no
  // second notice.
  EXPECT_TRUE(InitGlobalLogger("XYZ"));
  EXPECT_EQ(Global(), first);
  EXPECT_EQ(std::count(old->text.begin(), old->text.end(), '\n'), 1);
  // The prefix, the date-time flag, the output and the global ring are process-wide, so each is
  // put back for the tests that follow.
  logger::SetPrefix("");
  logger::SetDateTime(true);
  logger::SetOutput(before);
  internal::resetGlobalForTest();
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
  // Each case is a file Dump must refuse, paired with part of the error it must give: a file of
  // the wrong size, and a right-sized file of zeros that fails the magic check.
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
    // A refused file prints nothing and keeps its bytes, so Dump only reads.
    EXPECT_EQ(out.str(), "") << c.name;
    EXPECT_EQ(readFile(path), c.content) << c.name;
  }
  std::ostringstream out;
  // A missing path is an error too.
  EXPECT_FALSE(Dump(dir_ + "/missing.bin", out));
  // A folder is no ring log either.
  fs::create_directory(fs::path(std::u8string(dir_.begin(), dir_.end())) / "folder.bin");
  auto folder = Dump(dir_ + "/folder.bin", out);
  ASSERT_FALSE(folder);
  // A folder fails the size check, like a short file.
  EXPECT_NE(folder.error().Text().find("wrong size"), std::string::npos) << folder.error().Text();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace ringlogger

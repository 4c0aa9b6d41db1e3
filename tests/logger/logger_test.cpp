/*
 * Tests the logger's portable behaviour. It covers the line filter, which holds back partial lines
 * and drops listed entries; the tee, which writes one stream to two outputs; line formatting with
 * a date header and a prefix; whole lines under concurrent use; and Init, which makes a logs
 * folder beside the executable, prunes old log files and opens a new one. A recorder Writer
 * captures what reaches it and can fail chosen calls. The loggertest helpers defined here are
 * declared in logger_test_support.h and also serve the per-system tests.
 */
#include "core/logger/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "logger/logger_test_support.h"

namespace fs = std::filesystem;

namespace {

// Records what it is given; fails the calls whose numbers are in failOn (0-based).
class recorder : public logger::Writer {
 public:
  common::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu);
    // calls counts every Write, failed or not, so failOn {0} fails only the first call and later
    // calls succeed.
    int n = calls++;
    for (int f : failOn)
      if (f == n) return common::Fail("disk full");
    text.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::vector<int> failOn;
  std::mutex mu;
  std::string text;
  int calls = 0;
};

}  // namespace

namespace loggertest {

// path is copied from the owned folder; dir_ is declared first, so it is built before path reads
// it.
TempDir::TempDir() : path(dir_.path()) {}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> logFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // Only non-folder entries named logs-*.txt count. The prune test places a folder named
    // logs-folder.txt, plus other.txt and logs-x.log, to check that they are ignored.
    if (name.starts_with("logs-") && name.ends_with(".txt") && !e.is_directory())
      out.push_back(name);
  }
  // directory_iterator gives no order, so the names are sorted. Because the names carry their
  // timestamp, older files come first.
  std::sort(out.begin(), out.end());
  return out;
}

void touch(const fs::path& p, time_t mtime) {
  std::ofstream(p) << "old\n";
  // last_write_time needs a file_clock time, so the time_t goes through system_clock and then
  // file_clock::from_sys.
  auto when = std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(mtime));
  std::error_code ec;
  fs::last_write_time(p, when, ec);
  ASSERT_FALSE(ec) << ec.message();
}

// The header includes its trailing space, so the regex suffix is exactly the line body.
const std::regex kHeaderLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

}  // namespace loggertest

using loggertest::kHeaderLine;
using loggertest::logFiles;
using loggertest::readFile;
using loggertest::touch;
using tempDir = loggertest::TempDir;

TEST(LineFilter, PassesWholeKeptLinesOnly) {
  struct tc {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  };
  // Case "trailing piece completed later": "a\nb" passes "a\n" and holds "b". Then "c\nd"
  // completes "bc\n" and holds "d", which never comes out because no newline follows.
  const std::vector<tc> cases = {
      {"one line", {"hello\n"}, "hello\n"},
      {"two pieces make one line", {"hello ", "world\n"}, "hello world\n"},
      {"trailing piece waits", {"a\nb"}, "a\n"},
      {"trailing piece completed later", {"a\nb", "c\nd"}, "a\nbc\n"},
      {"drop in the middle",
       {"first\npeer(x) - UAPI: Removing allowedip 10.0.0.0/8\nthird\n"},
       "first\nthird\n"},
      {"every drop entry",
       {"UAPI: Adding allowedip a\n", "UAPI: Removing allowedip b\n",
        "IPv4 packet with disallowed source address c\n",
        "IPv6 packet with disallowed source address d\n", "kept\n"},
       "kept\n"},
      {"drop split across writes", {"x UAPI: Adding ", "allowedip y\nz\n"}, "z\n"},
      {"case sensitive", {"uapi: adding allowedip\n"}, "uapi: adding allowedip\n"},
      {"empty lines kept", {"\n\n"}, "\n\n"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<recorder>();
    logger::lineFilter f(rec, logger::kDropList);
    for (const auto& w : c.writes) {
      // The filter reports the full size of each write even when it holds or drops part of it, so
      // callers never see a short write.
      auto n = f.Write(w);
      ASSERT_TRUE(n.has_value()) << c.name;
      EXPECT_EQ(*n, w.size()) << c.name;
    }
    EXPECT_EQ(rec->Text(), c.want) << c.name;
  }
}

TEST(LineFilter, FileFailureReportsAndKeepsLaterLines) {
  auto rec = std::make_shared<recorder>();
  rec->failOn = {0};
  logger::lineFilter f(rec, logger::kDropList);
  // The filter stops at the first downstream failure and returns its error. "a\n" is lost while
  // "b\n" stays pending until the next write.
  auto r = f.Write("a\nb\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "disk full");
  EXPECT_EQ(rec->Text(), "");
  // The line that failed is gone; the complete line behind it goes out with the next write.
  ASSERT_TRUE(f.Write("c\n").has_value());
  EXPECT_EQ(rec->Text(), "b\nc\n");
}

TEST(TeeWriter, BrokenStandardOutputDoesNotKeepLineFromFile) {
  auto out = std::make_shared<recorder>();
  // Standard output fails its first two calls, those for "one" and "two", yet the file still gets
  // all three lines.
  out->failOn = {0, 1};
  auto file = std::make_shared<recorder>();
  logger::teeWriter tee(out, file);
  logger::lineFilter f(std::make_shared<logger::teeWriter>(out, file), logger::kDropList);
  ASSERT_TRUE(f.Write("one\ntwo\nthree\n").has_value());
  EXPECT_EQ(file->Text(), "one\ntwo\nthree\n");
  EXPECT_EQ(out->Text(), "three\n");
}

TEST(Logger, LineFormat) {
  auto rec = std::make_shared<recorder>();
  logger::Logger l(rec);
  // %q writes a double-quoted string, which gives the quoted "x y" in the expected body.
  l.Printf("[api] status %d for %q", 404, "x y");
  // A message already ending in a newline gets no second one.
  l.Output("[ui] ends with break\n");
  l.SetPrefix("[app] ");
  l.Output("[watcher] tick");
  l.SetDateTime(false);
  l.SetPrefix("[wg0] ");
  l.Output("handshake");
  // An empty message still makes a line that holds only the prefix.
  l.Output("");

  std::istringstream in(rec->Text());
  std::vector<std::string> lines;
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  ASSERT_EQ(lines.size(), 5u) << rec->Text();
  std::smatch m;
  const std::vector<std::string> bodies = {"[api] status 404 for \"x y\"", "[ui] ends with break",
                                           "[app] [watcher] tick"};
  for (size_t i = 0; i < bodies.size(); ++i) {
    ASSERT_TRUE(std::regex_search(lines[i], m, kHeaderLine)) << lines[i];
    EXPECT_EQ(m.position(0), 0) << lines[i];
    EXPECT_EQ(m.suffix().str(), bodies[i]);
  }
  EXPECT_EQ(lines[3], "[wg0] handshake");
  EXPECT_EQ(lines[4], "[wg0] ");
  // The last line ends in a newline too, which getline would not show.
  EXPECT_EQ(rec->Text().back(), '\n');
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  auto rec = std::make_shared<recorder>();
  // With the date turned off, each line is only the body, so the regex below must match it whole.
  logger::Logger l(std::make_shared<logger::lineFilter>(rec, logger::kDropList));
  l.SetDateTime(false);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&l, t] {
      for (int i = 0; i < kLines; ++i)
        l.Printf("[t%d] %s %d", t, std::string(static_cast<size_t>(50 + t * 7), 'a' + t), i);
    });
  }
  for (auto& t : ts) t.join();
  std::istringstream in(rec->Text());
  int count = 0;
  const std::regex line(R"(\[t(\d)\] ([a-z]+) \d+)");
  for (std::string s; std::getline(in, s); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s, m, line)) << s;
    int t = std::stoi(m[1]);
    EXPECT_EQ(m[2].str(), std::string(static_cast<size_t>(50 + t * 7), 'a' + t));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Init, PrunesToFiveNewestAndAddsOne) {
  tempDir tmp;
  fs::create_directories(tmp.path / "logs");
  // base lies far in the past, so the file Init creates is newer than every old one.
  time_t base = time(nullptr) - 100000;
  // Seven old files, written in an order that differs from their age order.
  const std::vector<std::pair<std::string, int>> old = {
      {"logs-a.txt", 3}, {"logs-b.txt", 1}, {"logs-c.txt", 7}, {"logs-d.txt", 2},
      {"logs-e.txt", 6}, {"logs-f.txt", 5}, {"logs-g.txt", 4}};
  // Modification time is base + age × 100, so b (age 1) and d (age 2) are the oldest. Keeping the
  // five newest of the seven removes exactly those two.
  for (const auto& [name, age] : old) touch(tmp.path / "logs" / name, base + age * 100);
  // Not log files: left alone whatever their age.
  fs::create_directory(tmp.path / "logs" / "logs-folder.txt");
  touch(tmp.path / "logs" / "other.txt", base);
  touch(tmp.path / "logs" / "logs-x.log", base);

  logger::Logger l(std::make_shared<recorder>());
  auto st = l.Init((tmp.path / "app").string());
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  auto files = logFiles(tmp.path / "logs");
  std::string fresh = logger::internal::logFileName(time(nullptr));
  // Six files: the five kept old ones plus the new one.
  ASSERT_EQ(files.size(), 6u);
  // b and d are the two oldest.
  for (const char* gone : {"logs-b.txt", "logs-d.txt"})
    EXPECT_FALSE(fs::exists(tmp.path / "logs" / gone)) << gone;
  for (const char* kept : {"logs-a.txt", "logs-c.txt", "logs-e.txt", "logs-f.txt", "logs-g.txt"})
    EXPECT_TRUE(fs::exists(tmp.path / "logs" / kept)) << kept;
  EXPECT_TRUE(fs::is_directory(tmp.path / "logs" / "logs-folder.txt"));
  EXPECT_TRUE(fs::exists(tmp.path / "logs" / "other.txt"));
  EXPECT_TRUE(fs::exists(tmp.path / "logs" / "logs-x.log"));

  std::string newName;
  for (const auto& f : files)
    if (f.size() == std::string("logs-20060102-150405.txt").size()) newName = f;
  ASSERT_FALSE(newName.empty());
  EXPECT_TRUE(std::regex_match(newName, std::regex(R"(logs-\d{8}-\d{6}\.txt)"))) << newName;
  l.Printf("[startup] hello %s", "world");
  // This line contains "UAPI: Adding allowedip", which the drop list removes, so the file gets
  // only two lines.
  l.Printf("[awg] peer(abc) - UAPI: Adding allowedip 0.0.0.0/0");
  l.Printf("[awg] done");
  std::string content = readFile(tmp.path / "logs" / newName);
  std::istringstream in(content);
  std::vector<std::string> lines;
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  ASSERT_EQ(lines.size(), 2u) << content;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, kHeaderLine));
  EXPECT_EQ(m.suffix().str(), "[app] [startup] hello world");
  ASSERT_TRUE(std::regex_search(lines[1], m, kHeaderLine));
  EXPECT_EQ(m.suffix().str(), "[app] [awg] done");

  // A second Init, even for another place, does nothing and gives the first result.
  tempDir other;
  // Init keeps its first outcome and ignores the new path, so nothing is created there and no file
  // is added.
  EXPECT_TRUE(l.Init((other.path / "app").string()).has_value());
  EXPECT_FALSE(fs::exists(other.path / "logs"));
  EXPECT_EQ(logFiles(tmp.path / "logs").size(), 6u);
}

TEST(Init, AppendsToFileOfSameSecond) {
  tempDir tmp;
  fs::create_directories(tmp.path / "logs");
  // Opened for appending: what a start in the same second wrote stays.
  std::string name = logger::internal::logFileName(time(nullptr));
  std::ofstream(tmp.path / "logs" / name, std::ios::binary) << "earlier\n";
  logger::Logger l(std::make_shared<recorder>());
  ASSERT_TRUE(l.Init((tmp.path / "app").string()).has_value());
  l.Output("later");
  auto files = logFiles(tmp.path / "logs");
  // The second may have ticked between the two names; then the new file stands beside it.
  std::string content;
  // The files are read in sorted order, which is time order, so the earlier file's text comes
  // first.
  for (const auto& f : files) content += readFile(tmp.path / "logs" / f);
  EXPECT_TRUE(content.starts_with("earlier\n")) << content;
  EXPECT_NE(content.find("[app] later\n"), std::string::npos) << content;
}

TEST(Init, FailureLeavesLoggerAsItWas) {
  struct tc {
    const char* name;
    std::function<common::Result<std::string>(const fs::path&)> setup;
    std::function<std::string(const fs::path&)> want;  // the error text for the temp folder
  };
  const std::vector<tc> cases = {
      {"logs is a file",
       [](const fs::path& d) -> common::Result<std::string> {
         std::ofstream(d / "logs") << "x";
         // With "logs" a regular file, creating the folder fails. The expected text names mkdir
         // and that path.
         return (d / "app").string();
       },
       [](const fs::path& d) { return loggertest::NotADirectory("mkdir", (d / "logs").string()); }},
      {"executable not found",
       [](const fs::path&) -> common::Result<std::string> {
         return common::Fail("readlink /proc/self/exe: no such file or directory");
       },
       [](const fs::path&) { return "readlink /proc/self/exe: no such file or directory"; }},
  };
  for (const auto& c : cases) {
    tempDir tmp;
    auto rec = std::make_shared<recorder>();
    logger::Logger l(rec);
    // setup's Result goes straight to Init. The second case therefore hands Init an error in place
    // of an executable path, and Init must return that error unchanged.
    auto st = l.Init(c.setup(tmp.path));
    ASSERT_FALSE(st.has_value()) << c.name;
    std::string want = c.want(tmp.path);
    EXPECT_EQ(st.error().Text(), want) << c.name;
    l.Output("still here");
    // After a failed Init, the logger keeps its first writer, an empty prefix and the date header.
    EXPECT_EQ(l.GetOutput(), rec) << c.name;
    EXPECT_EQ(l.Prefix(), "") << c.name;
    EXPECT_TRUE(std::regex_search(rec->Text(), kHeaderLine)) << c.name;
    // Later calls give the first result without trying again.
    auto again = l.Init((tmp.path / "elsewhere" / "app").string());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), want);
    EXPECT_FALSE(fs::exists(tmp.path / "elsewhere"));
  }
}

TEST(Internal, ExecutablePathAndFileName) {
  auto exe = logger::internal::executablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().Text();
  fs::path p(*exe);
  EXPECT_TRUE(p.is_absolute()) << *exe;
  // stem drops any extension, so the check holds for the test binary's name on either system.
  EXPECT_EQ(p.stem().string(), "logger_test");
  EXPECT_TRUE(fs::is_regular_file(p)) << *exe;

  {
    testenv::ScopedEnv utc("TZ", "UTC");
    // tzset makes the C library read TZ again. Log file names use local time, so it is pinned to
    // UTC here and re-read after the scope restores TZ.
    tzset();
    EXPECT_EQ(logger::internal::logFileName(1136214245), "logs-20060102-150405.txt");
  }
  tzset();
}

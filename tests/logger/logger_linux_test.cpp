// The logger on Linux: folder and file modes, and processes whose standard output is missing
// or broken (run in forked children).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/logger/logger.h"
#include "logger/logger_test_support.h"

namespace fs = std::filesystem;
using loggertest::logFiles;
using loggertest::readFile;
using tempDir = loggertest::TempDir;

namespace {

// Records what it is given.
class recorder : public logger::Writer {
 public:
  // Appends under the mutex so that writes from several threads land whole. It reports every byte
  // as taken, so a write here never fails.
  common::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

}  // namespace

// Builds the expected text from ENOTDIR through the same error type the logger uses, so the
// comparison follows whatever wording the C library gives that errno.
std::string loggertest::NotADirectory(const std::string& op, const std::string& path) {
  return common::Error::FromErrno(ENOTDIR, op, path).Text();
}

// The lines carry the account's request id: a logs folder made 0755 (as an earlier version
// did) is private after Init; the new file keeps its mode.
TEST(Init, ExistingOpenLogsFolderBecomesPrivate) {
  tempDir tmp;
  fs::create_directories(tmp.path / "logs");
  // Sets the mode explicitly because the process umask could leave create_directories with
  // something other than 0755, and the test must start from an open folder.
  ASSERT_EQ(chmod((tmp.path / "logs").c_str(), 0755), 0);
  logger::Logger l(std::make_shared<recorder>());
  ASSERT_TRUE(l.Init((tmp.path / "app").string()).has_value());
  auto files = logFiles(tmp.path / "logs");
  ASSERT_EQ(files.size(), 1u);
  struct stat sb;
  ASSERT_EQ(stat((tmp.path / "logs" / files[0]).c_str(), &sb), 0);
  // Masking with 0777 drops the file-type bits of st_mode, so only the permission bits are
  // compared.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((tmp.path / "logs").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

TEST(Init, MakesAPrivateLogsFolder) {
  tempDir tmp;
  logger::Logger l(std::make_shared<recorder>());
  // The logs folder goes next to the executable's folder: for tmp/deep/app it is tmp/deep/logs.
  // Since "deep" does not exist yet, Init has to create missing parents.
  ASSERT_TRUE(l.Init((tmp.path / "deep" / "app").string()).has_value());
  struct stat sb;
  ASSERT_EQ(stat((tmp.path / "deep" / "logs").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

// Runs fn in a child process with standard output set up by prepareStdout; gives the child's
// wait status.
int runChild(const std::function<void()>& prepareStdout, const std::function<void()>& fn) {
  // Flushing every stdio stream before fork keeps buffered text from being written twice, once by
  // each process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prepareStdout();
    fn();
    // _exit skips atexit handlers and the stdio flush, so the child neither runs gtest teardown
    // nor flushes buffers copied from the parent.
    _exit(0);
  }
  int status = 0;
  // Blocks until the child ends. The caller decodes the raw status with WIFEXITED and WEXITSTATUS.
  waitpid(pid, &status, 0);
  return status;
}

TEST(Init, ProcessWideLoggerWithoutUsableStandardOutput) {
  struct tc {
    const char* name;
    std::function<void()> prepare;
  };
  // In the first case descriptor 1 is closed. In the second it is a pipe whose read end is gone,
  // so writes to it get EPIPE or SIGPIPE. The test passes only if the child still exits normally
  // with code 0.
  const std::vector<tc> cases = {
      {"no standard output", [] { close(1); }},
      {"standard output a closed pipe",
       [] {
         int p[2];
         // Exit code 3 marks a failed pipe, kept apart from 4 and 5, which mark the two Init
         // calls.
         if (pipe(p) != 0) _exit(3);
         close(p[0]);
         dup2(p[1], 1);
         close(p[1]);
       }},
  };
  for (const auto& c : cases) {
    tempDir tmp;
    std::string exe = (tmp.path / "app").string();
    int status = runChild(c.prepare, [&] {
      // Fresh in the child: the parent never set the process-wide logger up.
      if (!logger::Default().Init(exe)) _exit(4);
      logger::Printf("[startup] one %d", 1);
      logger::Printf("[startup] two");
      // The second Init must still report success, and the check below for exactly two lines in
      // one file shows that it opened no further file.
      if (!logger::Default().Init(exe)) _exit(5);
    });
    ASSERT_TRUE(WIFEXITED(status)) << c.name << " status " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << c.name;
    auto files = logFiles(tmp.path / "logs");
    ASSERT_EQ(files.size(), 1u) << c.name;
    std::string content = readFile(tmp.path / "logs" / files[0]);
    std::istringstream in(content);
    std::vector<std::string> lines;
    for (std::string s; std::getline(in, s);) lines.push_back(s);
    ASSERT_EQ(lines.size(), 2u) << c.name << ": " << content;
    EXPECT_TRUE(lines[0].ends_with(" [app] [startup] one 1")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" [app] [startup] two")) << lines[1];
  }
}

TEST(Init, HandOverHooks) {
  tempDir tmp;
  std::string exe = (tmp.path / "app").string();
  int status = runChild([] {},
                        [&] {
                          if (!logger::Default().Init(exe)) _exit(4);
                          auto ring = std::make_shared<recorder>();
                          logger::SetOutput(ring);
                          logger::SetDateTime(false);
                          logger::SetPrefix("[wg0] ");
                          logger::Printf("[awg] up");
                          // SetOutput replaces the logger's whole destination, so the line reaches
                          // only the ring recorder and the file opened by Init stays empty.
                          if (ring->Text() != "[wg0] [awg] up\n") _exit(6);
                        });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto files = logFiles(tmp.path / "logs");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readFile(tmp.path / "logs" / files[0]), "");
}

TEST(Internal, ExecutablePathIsTheRunningProgram) {
  auto exe = logger::internal::executablePath();
  ASSERT_TRUE(exe.has_value());
  // Canonicalising /proc/self/exe resolves the link to the program's real path, which
  // executablePath must equal.
  EXPECT_EQ(fs::path(*exe), fs::canonical("/proc/self/exe"));
}

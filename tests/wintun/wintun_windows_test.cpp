// The Wintun driver library and the housekeeping on Windows, on a machine without the driver
// and without PowerShell (Wine): every failure names what is missing, and nothing waits longer
// than it was allowed to.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/files.h"
#include "platform/paths.h"
#include "platform/test_env.h"
#include "wintun/wintun.h"

namespace wintun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DriverLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = platform::ExecutablePath();
    ASSERT_TRUE(exe) << exe.error().Text();
    beside_ = fs::u8path(common::DirName(*exe)) / "wintun.dll";
    if (fs::exists(beside_)) GTEST_SKIP() << "a wintun.dll is already beside the test program";
    if (RunningDriverVersion()) GTEST_SKIP() << "a Wintun driver is installed here";
  }
  void TearDown() override {
    std::error_code ec;
    if (placed_) fs::remove(beside_, ec);
  }
  void place(const std::string& bytes) {
    std::ofstream(beside_, std::ios::binary) << bytes;
    placed_ = true;
  }
  fs::path beside_;
  bool placed_ = false;
};

// In this order: a library that loads stays loaded for the process.
TEST_F(DriverLibrary, MissingLibraryIsNamed) {
  auto v = RunningDriverVersion();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "wintun.dll not found beside the executable or in the system folder");
}

TEST_F(DriverLibrary, AFileThatIsNoLibraryIsRefusedOnLoad) {
  place("this is not a DLL");
  auto v = RunningDriverVersion();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text().rfind("load wintun.dll: ", 0), 0u) << v.error().Text();
}

TEST_F(DriverLibrary, TheCarriedLibraryReplacesAStrangerAndLoads) {
  const auto lib = Embedded();
  ASSERT_GT(lib.bytes.size(), 100000u);
  ASSERT_EQ(lib.sha256.size(), 64u);
  place("this is not a DLL");
  auto path = EnsureExtracted();
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(fs::u8path(*path), beside_);
  auto same = onDiskMatches(*path);
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_TRUE(*same);
  EXPECT_EQ(fs::file_size(beside_), lib.bytes.size());

  // The signed library loads and has every entry point; only the driver is missing here.
  auto v = RunningDriverVersion();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "Wintun driver is not installed");

  // Loaded and in use, it cannot be replaced, and needs not be: the same copy is kept.
  auto again = EnsureExtracted();
  ASSERT_TRUE(again) << again.error().Text();
}

// A file held open without delete sharing (the loaded library, an antivirus scan) cannot be
// renamed over: the right copy is accepted as it is, a wrong one is an error naming the rename.
TEST(DriverLibraryExtraction, ALockedFileIsKeptWhenRightAndReportedWhenWrong) {
  const EmbeddedLibrary lib{"abc",
                            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
  for (const std::string content : {"abc", "xyz"}) {
    SCOPED_TRACE(content);
    testenv::TempDir dir;
    const std::string target = common::JoinPath(dir.path(), "wintun.dll");
    std::ofstream(fs::u8path(target), std::ios::binary) << content;
    HANDLE h = CreateFileW(fs::u8path(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto path = internal::extractInto(dir.path(), lib);
    CloseHandle(h);
    if (content == "abc") {
      ASSERT_TRUE(path) << path.error().Text();
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().Text().rfind("rename " + target + ".new -> " + target + ": ", 0), 0u)
          << path.error().Text();
    }
    EXPECT_FALSE(fs::exists(fs::u8path(target + ".new")));
  }
}

TEST(Housekeeping, WithoutAWorkingPowerShellNothingHangs) {
  // Wine's PowerShell is a stub that does nothing (and reads its input to the end when it has
  // one); a machine may have none at all. Either way the housekeeping ends, and no later than
  // it was allowed to.
  auto bg = common::Context::Background();
  auto t0 = std::chrono::steady_clock::now();
  CleanupStaleAdapters(bg, "zz-test-tunnel");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

  t0 = std::chrono::steady_clock::now();
  WaitForAdapterRemoval(bg, "zz-test-tunnel", 1200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

  // An ended context ends the wait at once.
  auto cancelled = common::Context::WithCancel(bg);
  cancelled.Cancel();
  t0 = std::chrono::steady_clock::now();
  WaitForAdapterRemoval(cancelled, "zz-test-tunnel", 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);

  EXPECT_TRUE(WaitForInterfaceGone(bg, "zz-no-such-adapter", 1s));
}

TEST(Housekeeping, ARunWhoseContextEndedIsAnError) {
  auto cancelled = common::Context::WithCancel(common::Context::Background());
  cancelled.Cancel();
  // Stopped and reported, whatever PowerShell there is (or none).
  EXPECT_FALSE(runHiddenPowerShell(cancelled, "Start-Sleep -Seconds 30"));
}

}  // namespace
}  // namespace wintun

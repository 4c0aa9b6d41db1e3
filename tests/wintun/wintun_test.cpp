// The adapter housekeeping's scripts (what they match and what they remove), and the
// extraction of the carried driver library over whatever lies in its place.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/files.h"
#include "platform/test_env.h"
#include "wintun/wintun.h"

namespace wintun {
namespace {

// True when part occurs anywhere in s; an empty part always counts as found, because find of an
// empty string returns 0.
bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Checks only the text of the generated scripts: errors are silenced, devices include those not
// present, each match is disabled and then removed, and network profiles are deleted by either
// their name or their description.
TEST(HousekeepingScripts, MatchTheNamePatternOnly) {
  const std::string cleanup = cleanupScript("ostrel-tunnel");
  EXPECT_TRUE(contains(cleanup, "$ErrorActionPreference = 'SilentlyContinue'")) << cleanup;
  // The pattern is the name with a trailing wildcard, so any adapter whose name begins with the
  // name matches as well.
  EXPECT_TRUE(contains(cleanup, "'ostrel-tunnel*'")) << cleanup;
  EXPECT_TRUE(contains(cleanup, "Get-PnpDevice -Class Net -PresentOnly:$false")) << cleanup;
  EXPECT_TRUE(contains(cleanup, "Disable-PnpDevice -InstanceId $_.InstanceId -Confirm:$false"));
  EXPECT_TRUE(contains(cleanup, "Remove-PnpDevice -InstanceId $_.InstanceId -Confirm:$false"));
  // Disabled before removed, and the network profiles of all three lists.
  EXPECT_LT(cleanup.find("Disable-PnpDevice"), cleanup.find("Remove-PnpDevice"));
  // Each key is checked with its closing quote, so the script must end the registry path right
  // there and not merely contain it as a prefix.
  for (const char* key : {"NetworkList\\Profiles'", "NetworkList\\Signatures\\Unmanaged'",
                          "NetworkList\\Signatures\\Managed'"})
    EXPECT_TRUE(contains(cleanup, key)) << key;
  EXPECT_TRUE(contains(cleanup, "$props.ProfileName")) << cleanup;
  EXPECT_TRUE(contains(cleanup, "$props.Description")) << cleanup;
  EXPECT_TRUE(contains(cleanup, "Remove-Item -Path $_.PSPath -Recurse -Force")) << cleanup;

  // Only the presence of both exit codes is checked here, not which outcome leads to each.
  const std::string probe = removalProbeScript("ostrel-vless");
  EXPECT_TRUE(contains(probe, "-like 'ostrel-vless*'")) << probe;
  EXPECT_TRUE(contains(probe, "exit 1")) << probe;
  EXPECT_TRUE(contains(probe, "exit 0")) << probe;
}

// Inside a single-quoted PowerShell string a quote is written as two quotes. Every quote of the
// name must therefore come out doubled, with the wildcard still inside the one closing quote, so
// the rest of the name stays literal text.
TEST(HousekeepingScripts, AQuoteInANameCannotEndThePattern) {
  // Names are sanitised before they get here; the scripts stay closed even when one is not.
  for (const auto& s : {cleanupScript("a'; Remove-Item C:\\ -Recurse; '"),
                        removalProbeScript("a'; Remove-Item C:\\ -Recurse; '")})
    EXPECT_TRUE(contains(s, "'a''; Remove-Item C:\\ -Recurse; ''*'")) << s;
}

namespace fs = std::filesystem;

// A stand-in library: the three bytes "abc" and their SHA-256.
const EmbeddedLibrary kLib{"abc",
                           "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};

// Builds the path from UTF-8 bytes through u8string, so a non-ASCII name is not read in the narrow
// locale encoding.
fs::path pathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Binary mode keeps the bytes untranslated. The temporary stream closes at the end of the
// statement, so the file is complete before the next line reads it.
void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(pathOf(path), std::ios::binary) << bytes;
}

// "abd" has the same size as "abc", so a match must depend on the content and not on the size. An
// absent file and an empty file are separate cases.
TEST(DriverLibraryExtraction, WhateverLiesThereBecomesTheCarriedCopy) {
  struct Case {
    const char* name;
    const char* existing;  // nullptr: nothing there
    bool matchedBefore;
  };
  const Case cases[] = {
      {"nothing there", nullptr, false}, {"another file of the same size", "abd", false},
      {"a short file", "ab", false},     {"a longer file", "abcabc", false},
      {"an empty file", "", false},      {"the same copy", "abc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    const std::string target = common::JoinPath(dir.path(), "wintun.dll");
    if (c.existing) writeBytes(target, c.existing);
    // A missing file is a successful answer of false, not an error.
    auto before = internal::onDiskMatches(target, kLib);
    ASSERT_TRUE(before) << before.error().Text();
    EXPECT_EQ(*before, c.matchedBefore);

    auto path = internal::extractInto(dir.path(), kLib);
    ASSERT_TRUE(path) << path.error().Text();
    EXPECT_EQ(pathOf(*path), pathOf(target));
    // value_or turns a failed read into a value that cannot be equal, instead of aborting the
    // test.
    EXPECT_EQ(common::ReadFile(target).value_or("?"), "abc");
    // Extraction writes to target + ".new" and renames it over the target. The temporary file must
    // not outlive a successful run.
    EXPECT_FALSE(fs::exists(pathOf(target + ".new")));
    auto after = internal::onDiskMatches(target, kLib);
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after);
  }
}

// The file's time is set 48 hours back. Staying more than 24 hours old shows that it was not
// rewritten, with a wide margin for coarse timestamps.
TEST(DriverLibraryExtraction, TheRightCopyIsNotWrittenAgain) {
  testenv::TempDir dir;
  const std::string target = common::JoinPath(dir.path(), "wintun.dll");
  writeBytes(target, "abc");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(pathOf(target), old);
  ASSERT_TRUE(internal::extractInto(dir.path(), kLib));
  // Some systems keep the time to the second only: a rewrite would show the current time.
  EXPECT_LT(fs::last_write_time(pathOf(target)),
            fs::file_time_type::clock::now() - std::chrono::hours(24));
}

// A directory with content at the target's name cannot be renamed over. It is reported as not
// matching, and extraction fails with a rename error.
TEST(DriverLibraryExtraction, APlaceThatCannotBeReplacedIsAnErrorAndLeavesNoTemporaryFile) {
  testenv::TempDir dir;
  const std::string target = common::JoinPath(dir.path(), "wintun.dll");
  fs::create_directory(pathOf(target));
  writeBytes(target + "/keep", "x");

  auto matches = internal::onDiskMatches(target, kLib);
  ASSERT_TRUE(matches) << matches.error().Text();
  EXPECT_FALSE(*matches);
  auto path = internal::extractInto(dir.path(), kLib);
  ASSERT_FALSE(path);
  const std::string text = path.error().Text();
  // rfind with position 0 is a starts-with test: the message must begin with the rename of the
  // temporary name onto the target.
  EXPECT_EQ(text.rfind("rename " + target + ".new -> " + target + ": ", 0), 0u) << text;
  EXPECT_FALSE(fs::exists(pathOf(target + ".new")));
  // The directory's own file is left as it was.
  EXPECT_EQ(common::ReadFile(target + "/keep").value_or("?"), "x");
}

}  // namespace
}  // namespace wintun

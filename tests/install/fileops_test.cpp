// The file work of the install, update and uninstall flows on a real folder: listings in byte
// order, the size of a tree, private temporary folders, removal, streamed writes over an
// existing file, and the path forms that tell two names of one place apart.

#include "platform/fileops.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/test_env.h"

namespace fs = std::filesystem;
using testenv::TempDir;

namespace {

// Creates the parent folders first so nested paths such as tree/sub/deeper/c.bin can be written in
// one call; binary mode keeps the bytes exactly as given.
void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The tree holds 1000 + 3000 + 4000 = 8000 file bytes across nested folders, plus one empty folder
// that adds no bytes.
TEST(FileOps, ListingSizeAndRemoval) {
  TempDir tmp;
  writeFile(tmp / "tree/b.txt", std::string(3000, 'b'));
  writeFile(tmp / "tree/A.txt", std::string(1000, 'a'));
  writeFile(tmp / "tree/sub/deeper/c.bin", std::string(4000, 'c'));
  fs::create_directories(tmp / "tree/empty");

  // Byte order puts "A.txt" before "b.txt" because the capital letter sorts ahead of every
  // lowercase one; the listing is one level deep, with folders included.
  auto names = platform::ListNames(tmp / "tree");
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"A.txt", "b.txt", "empty", "sub"}));
  EXPECT_FALSE(platform::ListNames(tmp / "missing"));

  // Only regular-file bytes are counted, so the folders contribute nothing and the total is
  // exactly 8000.
  auto bytes = platform::TreeFileBytes(tmp / "tree");
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(*bytes, 8000u);
  EXPECT_FALSE(platform::TreeFileBytes(tmp / "missing"));

  EXPECT_TRUE(platform::IsDirectory(tmp / "tree/sub"));
  EXPECT_FALSE(platform::IsRegularFile(tmp / "tree/sub"));
  EXPECT_TRUE(platform::IsRegularFile(tmp / "tree/b.txt"));
  EXPECT_FALSE(platform::IsDirectory(tmp / "tree/b.txt"));

  // A missing file is an error, not a silent success, and the error carries the system errno
  // ENOENT.
  auto gone = platform::RemoveFile(tmp / "tree/none.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Errno(), ENOENT);
  EXPECT_TRUE(platform::RemoveFile(tmp / "tree/A.txt"));
  EXPECT_FALSE(platform::PathExists(tmp / "tree/A.txt"));

  platform::RemoveAll(tmp / "tree");
  EXPECT_FALSE(platform::PathExists(tmp / "tree"));
  platform::RemoveAll(tmp / "tree");  // a second time finds nothing and says nothing
}

// Five calls in one parent must yield five distinct folders, each named with the prefix plus a
// non-empty suffix and created directly inside that parent.
TEST(FileOps, TempDirsAreNewEachTime) {
  TempDir tmp;
  std::set<std::string> made;
  for (int i = 0; i < 5; ++i) {
    auto dir = platform::MakeTempDir(tmp.path(), "awg-update-");
    ASSERT_TRUE(dir) << dir.error().Text();
    EXPECT_TRUE(platform::IsDirectory(*dir));
    EXPECT_EQ(fs::path(*dir).parent_path(), fs::path(tmp.path()));
    EXPECT_TRUE(fs::path(*dir).filename().string().starts_with("awg-update-")) << *dir;
    EXPECT_GT(fs::path(*dir).filename().string().size(), std::string("awg-update-").size());
    made.insert(*dir);
  }
  EXPECT_EQ(made.size(), 5u);
  // A missing parent makes the call fail rather than creating the parent folders.
  EXPECT_FALSE(platform::MakeTempDir(tmp / "missing/deeper", "x-"));
}

// Create over an existing longer file must truncate it, leaving only the three new bytes.
TEST(FileOps, StreamedWriteReplacesAndRenames) {
  TempDir tmp;
  writeFile(tmp / "target", "an old and longer content");
  {
    auto f = platform::File::Create(tmp / "target", 0644);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE(f->WriteAll("new", 3));
    ASSERT_TRUE(f->Close());
  }
  EXPECT_EQ(readFile(tmp / "target"), "new");
  auto in = platform::File::OpenRead(tmp / "target");
  ASSERT_TRUE(in);
  EXPECT_EQ(*in->Size(), 3u);
  char buf[8];
  EXPECT_EQ(*in->Read(buf, sizeof buf), 3u);
  // Once the three bytes are consumed, a further read returns 0 to signal end of file.
  EXPECT_EQ(*in->Read(buf, sizeof buf), 0u);
  EXPECT_FALSE(platform::File::OpenRead(tmp / "missing"));

  writeFile(tmp / "other", "replaced");
  // The rename replaces an existing destination file instead of failing.
  ASSERT_TRUE(platform::RenameFile(tmp / "target", tmp / "other"));
  EXPECT_EQ(readFile(tmp / "other"), "new");
  EXPECT_FALSE(platform::PathExists(tmp / "target"));
}

// Paths are built from kPathSeparator so the same cases hold on either separator; ComparablePath
// must fold case, resolve "." and "..", and drop doubled or trailing separators.
TEST(FileOps, ComparablePathsOfOnePlace) {
  const std::string sep(1, platform::kPathSeparator);
  const std::string base = sep + "Base" + sep + "Dir";
  const std::vector<std::pair<std::string, std::string>> same = {
      {base + sep + "Ostrel", base + sep + "ostrel"},
      {base + sep + "." + sep + "x" + sep + ".." + sep + "ostrel", base + sep + "ostrel"},
      {base + sep + sep + "ostrel" + sep, base + sep + "ostrel"},
  };
  for (const auto& [a, b] : same)
    EXPECT_EQ(platform::ComparablePath(a), platform::ComparablePath(b)) << a << " / " << b;
  EXPECT_NE(platform::ComparablePath(base + sep + "ostrel"),
            platform::ComparablePath(base + sep + "ostrel2"));
  EXPECT_EQ(platform::CleanPath(""), ".");
  // "a/.." cancels out, but the second ".." has nothing left to cancel in a relative path, so it
  // stays and the result is "../b".
  EXPECT_EQ(platform::CleanPath("a" + sep + ".." + sep + ".." + sep + "b"), ".." + sep + "b");
  EXPECT_TRUE(platform::IsAbsolutePath(sep + "x"));
  EXPECT_FALSE(platform::IsAbsolutePath("x" + sep + "y"));
}

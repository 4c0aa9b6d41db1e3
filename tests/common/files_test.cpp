/*
 * Checks the common file helpers inside a throwaway folder from testenv::TempDir: path splitting
 * and joining, replacing writes, reads, removals and folder creation, including the errno and path
 * that failures carry.
 */
#include "common/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/test_env.h"

TEST(Files, BaseNameAndDirNameSplitAtTheLastSlash) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
  };
  // A trailing slash leaves an empty base name; a name with no slash and the empty path both have
  // "." as folder, while "/" stays the root.
  for (const Case& c :
       {Case{"/opt/app/ostrel", "ostrel", "/opt/app"}, Case{"ostrel", "ostrel", "."},
        Case{"/ostrel", "ostrel", "/"}, Case{"/opt/app/", "", "/opt/app"}, Case{"", "", "."}}) {
    EXPECT_EQ(common::BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(common::DirName(c.path), c.dir) << c.path;
  }
}

// Every joined path must split back into the same folder and name.
TEST(Files, JoinPathSplitsBackAndNeverDoublesASeparator) {
  for (const char* dir : {"x", "/opt/app", "a/b"}) {
    std::string joined = common::JoinPath(dir, "name.txt");
    EXPECT_EQ(common::BaseName(joined), "name.txt") << joined;
    EXPECT_EQ(common::DirName(joined), dir) << joined;
  }
  EXPECT_EQ(common::JoinPath("/", "logs"), "/logs");
  EXPECT_EQ(common::JoinPath("a/", "b"), "a/b");
}

// Whole-file writes replace what was there and leave nothing beside the file; reading and
// removing a missing file report it as missing.
TEST(Files, WriteReadAndRemoveWholeFiles) {
  testenv::TempDir tmp;
  std::string dir = common::JoinPath(common::JoinPath(tmp.path(), "a"), "b");
  ASSERT_TRUE(common::MkdirAll(dir, 0755)) << dir;
  ASSERT_TRUE(common::MkdirAll(dir, 0755)) << "an existing folder is fine";
  std::string file = common::JoinPath(dir, "f.json");

  // The length is given so the embedded NUL and the bytes after it are kept.
  std::string binary("line\r\nnext\n\0end", 15);
  ASSERT_TRUE(common::WriteFileAtomic(file, binary, 0644));
  // The shorter second write must replace the content, not overwrite its start.
  ASSERT_TRUE(common::WriteFileAtomic(file, "second", 0644));
  auto back = common::ReadFile(file);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, "second");
  ASSERT_TRUE(common::WriteFileAtomic(file, binary, 0644));
  EXPECT_EQ(*common::ReadFile(file), binary) << "bytes are written as they are";
  // Only the file itself remains in the folder, so no temporary file stays beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  auto asFolder = common::MkdirAll(common::JoinPath(file, "sub"), 0755);
  EXPECT_FALSE(asFolder) << "a file stands in the way";

  ASSERT_TRUE(common::RemoveFile(file));
  // Both failures carry ENOENT and name the path in their text.
  for (const auto& err : {common::ReadFile(file).error(), common::RemoveFile(file).error()}) {
    EXPECT_EQ(err.Errno(), ENOENT) << err.Text();
    EXPECT_NE(err.Text().find(file), std::string::npos) << err.Text();
  }
  EXPECT_TRUE(common::RemoveFile(file).error().Text().starts_with("remove "));
}

TEST(Files, PrivateFolderIsMadeWithItsParentsAndRefusesAFile) {
  testenv::TempDir tmp;
  std::string dir = common::JoinPath(common::JoinPath(tmp.path(), "parent"), "own");
  ASSERT_TRUE(common::MkdirPrivate(dir));
  ASSERT_TRUE(common::MkdirPrivate(dir)) << "an existing folder is fine";
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  std::string file = common::JoinPath(tmp.path(), "file");
  ASSERT_TRUE(common::WriteFileAtomic(file, "x", 0644));
  // Over an existing file MkdirPrivate fails with ENOTDIR.
  auto st = common::MkdirPrivate(file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Errno(), ENOTDIR) << st.error().Text();
}

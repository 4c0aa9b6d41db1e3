#include "common/files.h"

#include <gtest/gtest.h>

TEST(Files, BaseNameAndDirNameSplitAtTheLastSlash) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
  };
  for (const Case& c :
       {Case{"/opt/app/ostrel", "ostrel", "/opt/app"}, Case{"ostrel", "ostrel", "."},
        Case{"/ostrel", "ostrel", "/"}, Case{"/opt/app/", "", "/opt/app"}, Case{"", "", "."}}) {
    EXPECT_EQ(common::BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(common::DirName(c.path), c.dir) << c.path;
  }
}

// Paths on Windows: both separators count, drive roots are folders of their own.
#include <gtest/gtest.h>

#include "common/files.h"

TEST(FilesWindows, BothSeparatorsAndDriveRoots) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
  };
  // Either slash splits, whichever comes last; a drive root keeps its backslash as the folder, and
  // a share path keeps the separator after the share name.
  for (const Case& c : {Case{"C:\\Users\\me\\AppData\\Roaming\\ostrel\\userdata.json",
                             "userdata.json", "C:\\Users\\me\\AppData\\Roaming\\ostrel"},
                        Case{"C:\\ostrel.exe", "ostrel.exe", "C:\\"},
                        Case{"C:/Program Files/x/ostrel.exe", "ostrel.exe", "C:/Program Files/x"},
                        Case{"C:\\a/b\\c", "c", "C:\\a/b"},
                        Case{"\\\\server\\share\\f.txt", "f.txt", "\\\\server\\share\\"}}) {
    EXPECT_EQ(common::BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(common::DirName(c.path), c.dir) << c.path;
  }
  // Joining uses a backslash and adds none after a root that already ends in one.
  EXPECT_EQ(common::JoinPath("C:\\Users\\me", "ostrel"), "C:\\Users\\me\\ostrel");
  EXPECT_EQ(common::JoinPath("C:\\", "ostrel"), "C:\\ostrel");
}

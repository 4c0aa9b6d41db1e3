#pragma once
// Helpers shared by the logger's portable tests and the tests of each system.

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/test_env.h"

namespace loggertest {

struct TempDir {
  TempDir();
  testenv::TempDir dir_;
  std::filesystem::path path;
};

std::string readFile(const std::filesystem::path& p);
// The names of the log files in dir, sorted.
std::vector<std::string> logFiles(const std::filesystem::path& dir);
// Writes a small file with the given modification time.
void touch(const std::filesystem::path& p, time_t mtime);
// The date and time header of a line.
extern const std::regex kHeaderLine;

// The system's error text for `op` on `path` when a file stands where a folder should.
std::string NotADirectory(const std::string& op, const std::string& path);

}  // namespace loggertest

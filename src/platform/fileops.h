#pragma once
// File work of the install, update and uninstall flows that whole-file reading and writing do
// not cover: streamed copies, private temporary folders, folder listings and tree removal.
// Paths are UTF-8; permission bits are the POSIX ones (Windows files take their folder's access
// and only the read-only attribute follows the bits).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace platform {

// An open file, closed by its destructor.
class File {
 public:
  // Opens an existing file for reading.
  static common::Result<File> OpenRead(const std::string& path);
  // Creates or truncates a file for writing with `mode`; a symbolic link at the path is never
  // followed.
  static common::Result<File> Create(const std::string& path, unsigned mode);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Up to n bytes; 0 at the end of the file.
  common::Result<size_t> Read(char* buf, size_t n);
  common::Status WriteAll(const char* data, size_t n);
  common::Result<uint64_t> Size() const;
  // The permission bits (0755 where the system keeps none).
  unsigned Mode() const;
  // Sets the permission bits, whatever the umask took away at creation.
  common::Status SetMode(unsigned mode);
  common::Status Close();

 private:
  File(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = -1;
  std::string path_;
};

// The system's path separator ('/' or '\\'); Windows reads '/' as one too.
extern const char kPathSeparator;
bool IsPathSeparator(char c);
// Lexical cleaning as Go's filepath.Clean: no doubled separators, no "." and resolved "..";
// on Windows the separator becomes "\" and a drive or share stays the root.
std::string CleanPath(const std::string& path);
// A path that does not name a place below the current folder: it starts with a separator, or
// (Windows) with a drive ("C:").
bool IsAbsolutePath(const std::string& path);
// A form of the path in which two names of the same place are equal: cleaned, letter case
// folded (ASCII on Linux, Unicode on Windows), and on Windows made absolute first.
std::string ComparablePath(const std::string& path);
// The path made absolute with every link on the way resolved (Linux: symbolic links; Windows:
// links and junctions), so that two routes to one folder give one text. Where the place does
// not exist (yet), its nearest existing parent is resolved and the rest appended as it stands.
std::string ResolvedPath(const std::string& path);

// Renames from to to, replacing an existing file.
common::Status RenameFile(const std::string& from, const std::string& to);
// Deletes a file; a missing one fails with Errno() == ENOENT.
common::Status RemoveFile(const std::string& path);
// Deletes a folder with everything in it, without following links; errors are ignored.
void RemoveAll(const std::string& path);
// Makes a new folder `prefix` + a random suffix in dir, open to this user only; gives its path.
common::Result<std::string> MakeTempDir(const std::string& dir, const std::string& prefix);

bool IsRegularFile(const std::string& path);  // not following a link
bool IsDirectory(const std::string& path);    // not following a link
bool PathExists(const std::string& path);
// A regular file that the system would start as a program: execute bits on Linux, a name
// ending in ".exe" (any case) on Windows.
bool IsExecutableFile(const std::string& path);
// The file name ending of a program: ".exe" on Windows, nothing on Linux.
std::string ExecutableSuffix();
// Names in a folder, without "." and "..", in byte order.
common::Result<std::vector<std::string>> ListNames(const std::string& dir);
// The sizes of every entry below dir that is not a folder, added up; entries whose
// information cannot be read are skipped. Links are not followed.
common::Result<uint64_t> TreeFileBytes(const std::string& dir);

}  // namespace platform

#pragma once
// Low-level file work beyond common/files.h, for modules that keep a file open (the log file)
// or look at folders: C runtime descriptors, folder listings with modification times, the
// local calendar time and the running executable. Built into the common module (the logger
// sits below the platform module).

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/error.h"

namespace platform {

// Writes up to n bytes to the C runtime descriptor fd (1 and 2 are the standard streams); gives
// the count written, or -1 with errno set. A closed pipe fails with EPIPE and never ends the
// process.
long long WriteFd(int fd, const char* p, size_t n);

// Whether the process has descriptor fd (a process started without standard output has no 1).
bool FdIsOpen(int fd);

// Closes fd; 0 or the errno of the failure (a delayed write error shows here).
int CloseFd(int fd);

// Creates path, or empties the file there, for writing; readable by the owner only (0600;
// Windows: the folder's inherited access). A link at path is never followed: that fails.
// `regular` says whether it is an ordinary file (not a device such as /dev/null or NUL).
common::Result<int> CreateForWrite(const std::string& path, bool& regular);

// Writes all of p to fd, repeating interrupted and short writes; 0 or the errno.
int WriteAll(int fd, const char* p, size_t n);

// Flushes what was written to fd to the disk; 0 or the errno.
int SyncFd(int fd);

// Opens path for appending, creating it with `mode` (Windows: the folder's inherited access).
// The descriptor is never one of the standard numbers 0 to 2 (a process started without
// standard output must not get its log file there) and is not inherited by child processes.
common::Result<int> OpenForAppend(const std::string& path, unsigned mode);

// One entry of a folder listing. Links are not followed; `haveTime` is false when the entry's
// details could not be read (it may have gone meanwhile).
struct DirEntry {
  std::string name;
  bool isDir = false;
  bool haveTime = false;
  int64_t mtimeNs = 0;  // modification time; only the order matters
};

// The entries of dir, "." and ".." left out. Errors: "open <dir>: ..." when the folder cannot
// be listed, "readdirent <dir>: ..." when the listing breaks off.
common::Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// Makes an existing folder of this user private (owner only) when others may enter it. On
// Windows the folders under the user's profile are private by their inherited access already.
common::Status RestrictToOwner(const std::string& dir);

// The local calendar time of t, in the process's time zone (TZ when set).
std::tm LocalTime(std::time_t t);

// The running executable's full path.
common::Result<std::string> RunningExecutablePath();

}  // namespace platform

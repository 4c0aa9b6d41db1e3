#pragma once
// Whole-file reading and writing shared by every module that keeps a file. The system calls
// behind them are in src/platform/<system>/common/.

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// The last part of a path ("c" of "/a/b/c"), and the part before it ("/a/b"; "." when there is
// no slash, "/" for a top-level name). Plain text work: nothing on disk is looked at. On
// Windows "\" separates too and a drive root ("C:\") is its own folder.
std::string BaseName(const std::string& path);
std::string DirName(const std::string& path);

// dir and name joined with the system's separator ("/", a backslash on Windows), without doubling a
// separator that dir already ends with.
std::string JoinPath(const std::string& dir, const std::string& name);

// Creates dir and every missing parent with `mode` (Windows: the folder's inherited access);
// an existing folder is fine.
Status MkdirAll(const std::string& dir, unsigned mode);

// Creates dir private to this user (0700; missing parents 0755) and makes an existing one
// private too, also when an earlier version made it wider. A link or a file in its place is
// refused. Windows: the folders under the user's profile are private by their inherited access.
Status MkdirPrivate(const std::string& dir);

// Deletes a file; a missing file is an error ("remove <path>: ...", Errno() == ENOENT).
Status RemoveFile(const std::string& path);

// Reads a whole file; a missing file is reported with Errno() == ENOENT.
Result<std::string> ReadFile(const std::string& path);

// Writes the file whole: a temporary file beside the target, flushed, then renamed over it, so
// that a failed or interrupted write never leaves a truncated file.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace common

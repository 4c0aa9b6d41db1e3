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

// Creates dir and every missing parent with `mode` (Windows: the folder's inherited access);
// an existing folder is fine.
Status MkdirAll(const std::string& dir, unsigned mode);

// Reads a whole file; a missing file is reported with Errno() == ENOENT.
Result<std::string> ReadFile(const std::string& path);

// Writes the file whole: a temporary file beside the target, flushed, then renamed over it, so
// that a failed or interrupted write never leaves a truncated file.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace common

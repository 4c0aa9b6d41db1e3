#pragma once
// Whole-file reading and writing shared by every module that keeps a file.

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// Creates dir and every missing parent with `mode`; an existing folder is fine.
Status MkdirAll(const std::string& dir, unsigned mode);

// Reads a whole file; a missing file is reported with Errno() == ENOENT.
Result<std::string> ReadFile(const std::string& path);

// Writes the file whole: a temporary file beside the target, flushed, then renamed over it, so
// that a failed or interrupted write never leaves a truncated file.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace common

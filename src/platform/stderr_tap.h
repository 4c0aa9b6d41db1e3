#pragma once
// Fatal runtime output (std::terminate's message, abort and sanitizer reports) is written by the
// runtime straight to descriptor 2, past the process logger. The tap sends it to a log of ours
// as well, line by line, while the old standard error keeps receiving every byte.

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace platform {

// From now on, what the process and the children it starts later write to standard error is
// given to `onLine` in lines of at most `maxLine` bytes (longer ones are cut into several), and
// to the standard error the process had before.
//
// Linux: descriptor 2 becomes a pipe read by a helper process, so that the lines a dying process
// writes just before its end are still read; `onLine` runs in that helper, which holds no
// descriptor of the process but the pipe and the old standard error, so `onLine` may only write
// to memory shared with a file (a mapped ring log). The helper ends when every writer has.
// Windows: not available (an error); fatal output stays on standard error.
//
// A later call replaces the earlier tap.
common::Status TapStandardError(std::function<void(std::string_view line)> onLine, size_t maxLine);

// Gives descriptor 2 back to the standard error of before the first tap (nothing when there is
// no tap); the next tap starts from the standard error of then.
void UntapStandardError();

}  // namespace platform

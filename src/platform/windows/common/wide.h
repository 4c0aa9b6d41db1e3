#pragma once
// Text and error conversions that every Windows implementation needs: the project keeps UTF-8
// everywhere, the system's wide functions take UTF-16; system error codes become the errno
// values that callers test (ENOENT for a missing file or key).

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace platform::win {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The errno that stands for a system error code (EIO when there is no closer one).
int ErrnoFromWin32(DWORD code);

// The system's text for an error code (Winsock codes included), without the line break.
std::string SystemMessage(DWORD code);

// "<op> <path>: <system text>" carrying the errno of `code`, as Error::FromErrno does on Linux.
common::Error Win32Error(DWORD code, const std::string& op, const std::string& path);

// One argument of a command line, quoted so that CommandLineToArgvW and the C runtime split it
// back unchanged (backslashes before a quote doubled).
std::wstring QuoteArg(std::wstring_view arg);

}  // namespace platform::win

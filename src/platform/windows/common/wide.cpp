/*
 * Converts text between UTF-8 and UTF-16, turns system error codes into errno values and readable
 * text, and quotes command-line arguments. Win32Error joins SystemMessage and ErrnoFromWin32 into
 * one Error, the form in which the Windows functions report failures.
 */
#include "platform/windows/common/wide.h"

#include <cerrno>

namespace platform::win {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, with no buffer, only measures. The second fills exactly n units. When the
  // input cannot be converted (n <= 0) the result is empty, the same as for empty input.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// Codes not listed become EIO, so callers can tell apart only the listed groups.
int ErrnoFromWin32(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    default:
      return EIO;
  }
}

std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  std::string msg;
  if (n > 0 && buf) msg = Narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' '))
    msg.pop_back();
  // When the system has no text for a code, the message falls back to "system error" and the
  // number.
  if (msg.empty()) msg = "system error " + std::to_string(code);
  return msg;
}

common::Error Win32Error(DWORD code, const std::string& op, const std::string& path) {
  std::string msg = SystemMessage(code);
  std::string text = op;
  if (!path.empty()) text += " " + path;
  text += ": " + msg;
  // Win32Error(ERROR_FILE_NOT_FOUND, "open", "C:\x") gives "open C:\x: " plus the system text,
  // carrying ENOENT.
  return common::Error::WithPayload(std::move(text), common::SysErrno{ErrnoFromWin32(code)});
}

// An argument with no space, tab, newline, vertical tab or quote passes unchanged. An empty
// argument becomes "" so that it still counts as an argument.
std::wstring QuoteArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: n of them followed by a quote become 2n+1
    // backslashes and the quote, so a\"b becomes "a\\\"b". Elsewhere they are copied as they are.
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled because the closing quote follows them: "a b\" is emitted as
  // "a b\\".
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace platform::win

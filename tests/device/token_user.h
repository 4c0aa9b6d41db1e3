#pragma once
// The process token's user as SID text, for Windows tests that look for that user in a
// descriptor ("" for the local system account, which needs no entry of its own, or on failure).

#include <windows.h>
// These need the types of windows.h.
#include <sddl.h>

#include <string>
#include <vector>

namespace device::testing {

inline std::string TokenUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  std::string out;
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    char* text = nullptr;
    if (!IsWellKnownSid(sid, WinLocalSystemSid) && ConvertSidToStringSidA(sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

}  // namespace device::testing

// The private data folder on Windows: created with its descriptor, opened as itself (never
// through a reparse point), checked for its final path and given its descriptor again, so that
// an existing folder with a looser one is narrowed too.
#include "platform/datadir.h"

// windows.h comes first: the security headers build on it.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <knownfolders.h>

#include <vector>

#include "common/files.h"
#include "platform/paths.h"
#include "platform/windows/common/wide.h"

namespace platform {
namespace {

bool isElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD len = 0;
  bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &len);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

// The current user's SID as text ("S-1-5-21-..."), or empty.
std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD len = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::vector<BYTE> buf(len ? len : 1);
  std::wstring out;
  if (GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

// A security descriptor made from its text, freed at the end of the scope.
class Descriptor {
 public:
  explicit Descriptor(const std::wstring& sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                              nullptr))
      err_ = GetLastError();
  }
  ~Descriptor() {
    if (sd_) LocalFree(sd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  PSECURITY_DESCRIPTOR get() const { return sd_; }
  DWORD error() const { return err_; }

  // Gives the folder this descriptor: owner and group where it names them, and its DACL,
  // protected from inheritance.
  DWORD ApplyTo(HANDLE h) const {
    PSID owner = nullptr, group = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    GetSecurityDescriptorOwner(sd_, &owner, &defaulted);
    GetSecurityDescriptorGroup(sd_, &group, &defaulted);
    GetSecurityDescriptorDacl(sd_, &present, &dacl, &defaulted);
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (owner) what |= OWNER_SECURITY_INFORMATION;
    if (group) what |= GROUP_SECURITY_INFORMATION;
    return SetSecurityInfo(h, SE_FILE_OBJECT, what, owner, group, dacl, nullptr);
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  DWORD err_ = ERROR_SUCCESS;
};

// The descriptors to try, best first. Elevated: the machine folder's, owned by the system; an
// administrator who is not the system may not give a folder away, so the same without the
// owner follows. Otherwise: the system and this user only.
std::vector<std::wstring> descriptorTexts() {
  if (isElevated())
    return {L"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
            L"G:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"};
  return {L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;" + currentUserSid() + L")"};
}

std::wstring fullPath(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  out.resize(n);
  // "C:\" keeps its separator; any other folder loses a trailing one.
  while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
  return out;
}

// Short (8.3) parts of a path spelt out, so that it compares with the system's final path.
std::wstring longPath(const std::wstring& path) {
  DWORD n = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = GetLongPathNameW(path.c_str(), out.data(), n);
  out.resize(n);
  return out;
}

common::Result<std::wstring> finalPath(HANDLE h) {
  DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
  if (n == 0) return common::Fail(win::Win32Error(GetLastError(), "GetFinalPathNameByHandle", ""));
  std::wstring out(n, L'\0');
  n = GetFinalPathNameByHandleW(h, out.data(), n, FILE_NAME_NORMALIZED);
  out.resize(n);
  return out;
}

bool equalFold(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

common::Result<std::string> DataDirectoryBase(std::string_view product) {
  if (isElevated()) {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFiles, KF_FLAG_DEFAULT, nullptr, &raw);
    std::string programFiles = SUCCEEDED(hr) && raw ? win::Narrow(raw) : std::string();
    CoTaskMemFree(raw);
    if (programFiles.empty()) return common::Fail("the Program Files folder is unknown");
    return programFiles + "\\AmneziaWG\\Data";
  }
  auto local = LocalAppData();
  if (!local) return common::Fail(local.error());
  return *local + "\\" + std::string(product);
}

common::Result<std::string> CreateDataDirectory(const std::string& base) {
  if (auto st = common::MkdirAll(common::DirName(base), 0755); !st) return common::Fail(st.error());
  return PreparePrivateDirectory(base);
}

common::Result<std::string> PreparePrivateDirectory(const std::string& dir) {
  const std::wstring expected = fullPath(win::Widen(dir));
  const std::vector<std::wstring> texts = descriptorTexts();
  size_t choice = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  // A folder removed between its creation and its opening is made again.
  for (int attempt = 0; attempt < 3 && h == INVALID_HANDLE_VALUE; ++attempt) {
    for (;;) {
      Descriptor sd(texts[choice]);
      if (!sd.get()) return common::Fail(win::Win32Error(sd.error(), "security descriptor", dir));
      SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
      if (CreateDirectoryW(expected.c_str(), &sa)) break;
      DWORD err = GetLastError();
      if (err == ERROR_ALREADY_EXISTS) break;
      if (err == ERROR_INVALID_OWNER && choice + 1 < texts.size()) {
        ++choice;
        continue;
      }
      return common::Fail(win::Win32Error(err, "mkdir", dir));
    }
    h = CreateFileW(expected.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND) continue;
      if (err == ERROR_ACCESS_DENIED) {
        // Not allowed to change the owner (a folder of this user, not elevated): the DACL
        // alone is ours to set.
        h = CreateFileW(expected.c_str(), READ_CONTROL | WRITE_DAC,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                        nullptr);
        if (h != INVALID_HANDLE_VALUE) break;
        err = GetLastError();
      }
      return common::Fail(win::Win32Error(err, "open", dir));
    }
  }
  if (h == INVALID_HANDLE_VALUE)
    return common::Fail(win::Win32Error(ERROR_FILE_NOT_FOUND, "open", dir));
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};

  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info))
    return common::Fail(win::Win32Error(GetLastError(), "stat", dir));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return common::Fail("Data directory is reparse point");
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return common::Fail("Data directory is actually a file");
  auto real = finalPath(h);
  if (!real) return common::Fail(real.error());
  if (!equalFold(*real, L"\\\\?\\" + longPath(expected)))
    return common::Fail("Data directory jumped to unexpected location");
  for (;; ++choice) {
    Descriptor sd(texts[choice]);
    if (!sd.get()) return common::Fail(win::Win32Error(sd.error(), "security descriptor", dir));
    DWORD err = sd.ApplyTo(h);
    if (err == ERROR_SUCCESS) break;
    if (err == ERROR_INVALID_OWNER && choice + 1 < texts.size()) continue;
    return common::Fail(win::Win32Error(err, "set security", dir));
  }
  return win::Narrow(expected);
}

}  // namespace platform

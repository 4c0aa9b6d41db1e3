// The system registry. A store made from a file path (tests, tools) lives in a volatile subtree
// of the current user's hive instead, so that it never touches the real keys and is gone with
// the session at the latest.
#include "platform/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/windows/common/wide.h"

namespace platform {
namespace {

// Below HKEY_CURRENT_USER: the home of the stores made from a file path.
constexpr const char* kPrivateStoreKey = "Software\\ostrel-registry";

// The text Windows gives for a missing key or value; callers test the ENOENT payload.
common::Error notFound() {
  return common::Error::WithPayload("The system cannot find the file specified.",
                                    common::SysErrno{ENOENT});
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Repeated, trailing and forward separators are read as on the Linux store, so that both
// systems find the same key for the same text.
std::string normalizeKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '/') c = '\\';
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// FNV-1a: a stable, short key name for a store's file path.
std::string pathId(const std::string& path) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Where a key path lives: the root handle and the path below it.
struct Location {
  HKEY root = nullptr;
  std::wstring sub;
  bool isRoot = false;  // the key path names a whole hive
  DWORD options = REG_OPTION_NON_VOLATILE;
};

common::Result<Location> locate(const std::string& store, std::string_view key) {
  std::string nk = normalizeKey(key);
  if (nk.empty()) return common::Fail("registry key is empty");
  size_t cut = nk.find('\\');
  std::string head = nk.substr(0, cut);
  std::string rest = cut == std::string::npos ? std::string() : nk.substr(cut + 1);
  std::string rootName;
  HKEY root = nullptr;
  if (equalFold(head, "HKCU") || equalFold(head, "HKEY_CURRENT_USER")) {
    rootName = "HKCU";
    root = HKEY_CURRENT_USER;
  } else if (equalFold(head, "HKLM") || equalFold(head, "HKEY_LOCAL_MACHINE")) {
    rootName = "HKLM";
    root = HKEY_LOCAL_MACHINE;
  } else {
    return common::Fail("registry key " + std::string(key) + ": unknown root \"" + head + "\"");
  }
  Location loc;
  loc.isRoot = rest.empty();
  if (store.empty()) {
    loc.root = root;
    loc.sub = win::Widen(rest);
    return loc;
  }
  std::string sub = std::string(kPrivateStoreKey) + "\\" + pathId(store) + "\\" + rootName;
  if (!rest.empty()) sub += "\\" + rest;
  loc.root = HKEY_CURRENT_USER;
  loc.sub = win::Widen(sub);
  loc.isRoot = false;  // a private store may drop its own hives
  loc.options = REG_OPTION_VOLATILE;
  return loc;
}

// An open key, closed at the end of the scope.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

std::string fullName(std::string_view key, std::string_view name) {
  return normalizeKey(key) + "\\" + std::string(name);
}

common::Error systemError(LSTATUS code, const std::string& op, const std::string& what) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return notFound();
  return win::Win32Error(static_cast<DWORD>(code), op, what);
}

struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

common::Result<RawValue> readValue(const std::string& store, std::string_view key,
                                   std::string_view name) {
  auto loc = locate(store, key);
  if (!loc) return common::Fail(loc.error());
  std::wstring wname = win::Widen(name);
  RawValue v;
  // The value may grow between the size query and the read: ask again until it fits.
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(v.data.size());
    LSTATUS rc = RegGetValueW(loc->root, loc->sub.c_str(), wname.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                              &v.type, v.data.empty() ? nullptr : v.data.data(), &size);
    if (rc == ERROR_SUCCESS && !v.data.empty()) {
      v.data.resize(size);
      return v;
    }
    if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
      v.data.resize(size + 2);  // room for a terminating NUL the system may add
      continue;
    }
    return common::Fail(systemError(rc, "read registry value", fullName(key, name)));
  }
  return common::Fail("read registry value " + fullName(key, name) + ": it keeps changing");
}

common::Status setValue(const std::string& store, std::string_view key, std::string_view name,
                        DWORD type, const BYTE* data, DWORD size) {
  auto loc = locate(store, key);
  if (!loc) return common::Fail(loc.error());
  Key k;
  // Creating a key creates its missing parents.
  LSTATUS rc = RegCreateKeyExW(loc->root, loc->sub.c_str(), 0, nullptr, loc->options, KEY_SET_VALUE,
                               nullptr, k.out(), nullptr);
  if (rc != ERROR_SUCCESS)
    return common::Fail(systemError(rc, "create registry key", normalizeKey(key)));
  rc = RegSetValueExW(k.get(), win::Widen(name).c_str(), 0, type, data, size);
  if (rc != ERROR_SUCCESS)
    return common::Fail(systemError(rc, "write registry value", fullName(key, name)));
  return common::Ok();
}

}  // namespace

std::string ProductKey(std::string_view product) {
  return "HKCU\\SOFTWARE\\" + std::string(product);
}

common::Result<std::string> DefaultRegistryPath() {
  return common::Fail("the registry of this system is no file");
}

Registry::Registry() = default;

Registry::Registry(std::string filePath) : path_(std::move(filePath)) {}

common::Result<std::string> Registry::GetString(std::string_view key, std::string_view name) const {
  auto v = readValue(path_, key, name);
  if (!v) return common::Fail(v.error());
  if (v->type != REG_SZ && v->type != REG_EXPAND_SZ)
    return common::Fail("registry value " + std::string(name) + " is not a text");
  std::wstring_view text(reinterpret_cast<const wchar_t*>(v->data.data()),
                         v->data.size() / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return win::Narrow(text);
}

common::Result<uint32_t> Registry::GetDWord(std::string_view key, std::string_view name) const {
  auto v = readValue(path_, key, name);
  if (!v) return common::Fail(v.error());
  if (v->type != REG_DWORD || v->data.size() < sizeof(uint32_t))
    return common::Fail("registry value " + std::string(name) + " is not a 32-bit number");
  uint32_t out = 0;
  std::memcpy(&out, v->data.data(), sizeof out);
  return out;
}

common::Status Registry::SetString(std::string_view key, std::string_view name,
                                   std::string_view value) {
  std::wstring w = win::Widen(value);
  return setValue(path_, key, name, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                  static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

common::Status Registry::SetDWord(std::string_view key, std::string_view name, uint32_t value) {
  DWORD v = value;
  return setValue(path_, key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

common::Status Registry::DeleteValue(std::string_view key, std::string_view name) {
  auto loc = locate(path_, key);
  if (!loc) return common::Fail(loc.error());
  Key k;
  LSTATUS rc = RegOpenKeyExW(loc->root, loc->sub.c_str(), 0, KEY_SET_VALUE, k.out());
  if (rc == ERROR_SUCCESS) rc = RegDeleteValueW(k.get(), win::Widen(name).c_str());
  if (rc != ERROR_SUCCESS)
    return common::Fail(systemError(rc, "delete registry value", fullName(key, name)));
  return common::Ok();
}

common::Status Registry::DeleteTree(std::string_view key) {
  auto loc = locate(path_, key);
  if (!loc) return common::Fail(loc.error());
  // An empty sub-key would clear the whole hive.
  if (loc->isRoot)
    return common::Fail("registry key " + normalizeKey(key) + ": a whole hive is never deleted");
  LSTATUS rc = RegDeleteTreeW(loc->root, loc->sub.c_str());
  if (rc != ERROR_SUCCESS)
    return common::Fail(systemError(rc, "delete registry key", normalizeKey(key)));
  return common::Ok();
}

bool Registry::KeyExists(std::string_view key) const {
  auto loc = locate(path_, key);
  if (!loc) return false;
  Key k;
  return RegOpenKeyExW(loc->root, loc->sub.c_str(), 0, KEY_QUERY_VALUE, k.out()) == ERROR_SUCCESS;
}

std::vector<std::string> Registry::ValueNames(std::string_view key) const {
  std::vector<std::string> out;
  auto loc = locate(path_, key);
  if (!loc) return out;
  Key k;
  if (RegOpenKeyExW(loc->root, loc->sub.c_str(), 0, KEY_QUERY_VALUE, k.out()) != ERROR_SUCCESS)
    return out;
  DWORD longest = 0;
  if (RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       &longest, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return out;
  std::wstring name;
  for (DWORD i = 0;;) {
    name.assign(longest + 1, L'\0');
    DWORD len = longest + 1;
    LSTATUS rc = RegEnumValueW(k.get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
    // A longer name arrived meanwhile: the same index again (names end at 16383 characters).
    if (rc == ERROR_MORE_DATA && longest < 16384) {
      longest = longest * 2 + 64;
      continue;
    }
    if (rc != ERROR_SUCCESS) break;
    out.push_back(win::Narrow(std::wstring_view(name.data(), len)));
    ++i;
  }
  return out;
}

}  // namespace platform

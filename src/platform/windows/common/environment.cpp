#include "platform/environment.h"

#include <cstdlib>

#include "platform/windows/common/wide.h"

namespace platform {

std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring wname = win::Widen(name);
  // The C runtime's copy: _wputenv_s below keeps it and the system's block in step.
  const wchar_t* v = _wgetenv(wname.c_str());
  if (!v) return std::nullopt;
  return win::Narrow(v);
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wname = win::Widen(name);
  // Both copies: the runtime's (std::getenv) and the system's block (children,
  // GetEnvironmentVariableW). An empty value removes the variable from the runtime's copy.
  std::wstring wvalue = value ? win::Widen(*value) : std::wstring();
  _wputenv_s(wname.c_str(), wvalue.c_str());
  SetEnvironmentVariableW(wname.c_str(), wvalue.empty() ? nullptr : wvalue.c_str());
}

}  // namespace platform

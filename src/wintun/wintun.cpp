#include "wintun/wintun.h"

#include <cctype>

#include "platform/tunnelhost.h"

namespace wintun {

using Clock = std::chrono::steady_clock;

bool matchesPattern(const std::string& linkName, const std::string& name) {
  if (linkName.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); i++)
    if (std::tolower(static_cast<unsigned char>(linkName[i])) !=
        std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

bool WaitForInterfaceGone(const common::Context& ctx, const std::string& name,
                          std::chrono::milliseconds timeout) {
  if (name.empty()) return true;
  const auto deadline = Clock::now() + timeout;
  while (platform::LinkIndexByName(name) != 0) {
    if (Clock::now() >= deadline) return false;
    if (ctx.SleepFor(std::chrono::milliseconds(100))) return false;
  }
  return true;
}

namespace {

// A text inside a single-quoted PowerShell string. The names are sanitised adapter names and
// cannot contain quotes; doubling them keeps that true for any caller.
std::string singleQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string cleanupScript(const std::string& name) {
  const std::string pattern = singleQuoted(name + "*");
  return "$ErrorActionPreference = 'SilentlyContinue'\n"
         "$pattern = " +
         pattern +
         "\n"
         "Get-PnpDevice -Class Net -PresentOnly:$false | Where-Object { $_.FriendlyName -like "
         "$pattern } | ForEach-Object {\n"
         "  Disable-PnpDevice -InstanceId $_.InstanceId -Confirm:$false\n"
         "  Remove-PnpDevice -InstanceId $_.InstanceId -Confirm:$false\n"
         "}\n"
         "$keys = @(\n"
         "  'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles',\n"
         "  'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Signatures\\"
         "Unmanaged',\n"
         "  'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Signatures\\"
         "Managed'\n"
         ")\n"
         "foreach ($key in $keys) {\n"
         "  Get-ChildItem -Path $key | ForEach-Object {\n"
         "    $props = Get-ItemProperty -Path $_.PSPath\n"
         "    $label = $props.ProfileName\n"
         "    if (-not $label) { $label = $props.Description }\n"
         "    if (-not $label) { $label = '' }\n"
         "    if ($label -like $pattern) { Remove-Item -Path $_.PSPath -Recurse -Force }\n"
         "  }\n"
         "}\n";
}

std::string removalProbeScript(const std::string& name) {
  return "$devices = Get-PnpDevice -Class Net -PresentOnly:$false -ErrorAction SilentlyContinue "
         "| Where-Object { $_.FriendlyName -like " +
         singleQuoted(name + "*") +
         " }\n"
         "if ($devices) { exit 1 } else { exit 0 }\n";
}

common::Result<uint32_t> RunningDriverVersion() {
  return platform::TunDriverVersion();
}

common::Status runHiddenPowerShell(const common::Context& ctx, const std::string& script) {
  return platform::RunHiddenPowerShell(ctx, script);
}

}  // namespace wintun

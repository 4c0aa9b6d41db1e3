/*
 * Helpers for the embedded Wintun library and its adapters. onDiskMatches compares a file with the
 * embedded copy by size and SHA-256, and extractInto writes the copy under a temporary name and
 * renames it into place. WaitForInterfaceGone polls the link table, and two builders produce
 * PowerShell scripts that remove or probe Net devices whose friendly name begins with the adapter
 * name. Driver version and script running are passed to the platform layer.
 */
#include "wintun/wintun.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "common/files.h"
#include "common/format.h"
#include "platform/fileops.h"
#include "platform/tunnelhost.h"

namespace wintun {

using Clock = std::chrono::steady_clock;

namespace internal {

namespace {
// Lower-case hex of the SHA-256 digest; an empty text when EVP_Digest fails.
std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned i = 0; i < len; i++) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}
}  // namespace

common::Result<bool> onDiskMatches(const std::string& path, const EmbeddedLibrary& lib) {
  std::error_code ec;
  const auto p = std::filesystem::u8path(path);
  auto status = std::filesystem::status(p, ec);
  // A missing file counts as a mismatch rather than an error, as does a directory or any other
  // non-regular file.
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return common::Fail(common::Sprintf("stat %s: %s", path, ec.message()));
  if (!std::filesystem::is_regular_file(status)) return false;
  // The size first, so that a large stranger is never read.
  auto size = std::filesystem::file_size(p, ec);
  if (ec) return common::Fail(common::Sprintf("stat %s: %s", path, ec.message()));
  if (size != lib.bytes.size()) return false;
  auto data = common::ReadFile(path);
  if (!data) return common::Fail(data.error());
  return sha256Hex(*data) == lib.sha256;
}

common::Result<std::string> extractInto(const std::string& dir, const EmbeddedLibrary& lib) {
  const std::string target = common::JoinPath(dir, "wintun.dll");
  // An identical file already in place is reused without writing; a failed comparison is ignored
  // and the copy is written anyway.
  if (auto same = onDiskMatches(target, lib); same && *same) return target;
  const std::string tmp = target + ".new";
  // Writing to target.new first means the target itself changes only through the rename.
  if (auto w = common::WriteFileAtomic(tmp, lib.bytes, 0644); !w)
    return common::Fail(common::Errorf("write %s: %w", tmp, w.error()));
  if (auto r = platform::RenameFile(tmp, target); !r) {
    // Typically the library is loaded and in use: fine when it already is this copy.
    (void)platform::RemoveFile(tmp);
    if (auto same = onDiskMatches(target, lib); same && *same) return target;
    return common::Fail(common::Errorf("rename %s -> %s: %w", tmp, target, r.error()));
  }
  return target;
}

}  // namespace internal

common::Result<bool> onDiskMatches(const std::string& path) {
  return internal::onDiskMatches(path, Embedded());
}

// Case-insensitive prefix test: "Mihomo-Vless 2" matches the name "mihomo-vless", while a link
// name shorter than the name never matches.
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
  // An empty name counts as already gone.
  if (name.empty()) return true;
  const auto deadline = Clock::now() + timeout;
  // Polls every 100 ms; false when the deadline passes or the context ends while the link still
  // exists.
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
    // Each quote is doubled, as PowerShell reads '' inside single quotes as one quote: O'x becomes
    // 'O''x'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

// The pattern is the name followed by *, so every Net device whose friendly name starts with the
// name is disabled and removed, non-present ones included; then network profiles and signatures
// whose ProfileName, else Description, match the same pattern are deleted, with SilentlyContinue
// carrying on past failures.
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

// Exits 1 while any matching Net device, present or not, remains, and 0 when none does.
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

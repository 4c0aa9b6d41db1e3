#pragma once
// The program's own installation and updates: the self-install into the per-user install
// folder, and the update from a signed zip archive that a script (a batch file on Windows, sh on
// Linux) puts in place after the running copy has ended.
//
// Trust: on Windows the update's executable must carry a valid Authenticode signature by the
// running executable's signer. A detached Ed25519 signature ("<name>.sig" beside it in the
// archive) must verify against the publisher key this build carries: on Linux always, with the
// running executable's own signature verifying against the same key; on Windows whenever the
// archive carries one.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/scripts.h"

namespace updater {

// (stage, percent): "copy"/"finalize" for the install, "download"/"extract"/"apply" for updates.
using Progress = std::function<void(const std::string& stage, double percent)>;

struct Config {
  std::string ProductName;
};

// ---- self-install ----

// The install folder of the product: the application-data folder joined with the product.
common::Result<std::string> InstallDir(std::string_view productName);
// True when the running executable lives in the install folder (paths resolved through their
// links, cleaned and compared without regard to letter case).
bool IsInstalledInAppData(std::string_view productName);
// Same rule for a given executable path and application-data folder.
bool isInstalledAt(const std::string& exePath, const std::string& appData,
                   std::string_view productName);
// The installed file name for a running file name: "-dev" before the system's program suffix
// (any case) goes, so Client-DEV.EXE installs as Client.exe and ostrel-dev as ostrel.
std::string installedExeName(const std::string& runningName);
// Copies the running executable (and its signature file, when there is one) into the install
// folder; gives the installed executable's path. Errors: "locate exe: %w", "APPDATA not set",
// "mkdir install dir: %w", "copy exe: %w".
common::Result<std::string> SelfInstall(const Progress& progress, const Config& config);
// The same from a given executable (tests).
common::Result<std::string> selfInstallFrom(const std::string& exePath, const Progress& progress,
                                            const Config& config);
// An installed executable (where this one would install itself) that carries a newer version
// than the running one: starting an older download must not silently replace it.
struct InstalledCopy {
  std::string path;
  std::string version;
};
std::optional<InstalledCopy> NewerInstalledCopy(std::string_view productName);
// The same for a given running executable and version (tests).
std::optional<InstalledCopy> newerInstalledCopyFor(const std::string& exePath,
                                                   std::string_view runningVersion,
                                                   std::string_view productName);
// Copies through "<destination>.new" in 64 KiB blocks, reporting ("copy", percent) after each
// block, and renames it over the destination. No ".new" file survives a failure.
common::Status copyFile(const std::string& source, const std::string& destination,
                        const Progress& progress);

// ---- the signature check ----

using PublicKey = std::array<uint8_t, 32>;
// The publisher key this build carries (a build setting; by default the development key that the
// build signs its own executable with).
PublicKey PublisherKey();
// Parses 64 hexadecimal digits.
std::optional<PublicKey> ParsePublicKey(std::string_view hex);
// The signature file of an executable.
std::string signaturePath(const std::string& exePath);
// Checks "<exePath>.sig" against the key. Errors name what is wrong (missing signature, wrong
// size, not signed by the key).
// The file is streamed: its size does not matter to the memory used.
common::Status VerifyFileSignature(const std::string& exePath, const PublicKey& key);
// The version text in an executable's version slot, read from the file (the file is not run).
// Error when the file has no slot.
common::Result<std::string> ExecutableVersion(const std::string& exePath);

// ---- updates ----

struct PreparedUpdate {
  std::string LocalVersion;
  std::string RemoteVersion;
  std::string DownloadURL;
  std::string StagingDir;  // the "payload" folder inside the staging folder
  std::string AppName;
};

inline constexpr std::chrono::seconds kPrepareDeadline{120};
// Downloads and unpacked payloads larger than this are refused: an archive is one executable
// and its signature, and neither the disk nor the temporary folder should fill up.
inline constexpr uint64_t kMaxUpdateBytes = 512ull << 20;

// Downloads and unpacks the archive at url when remoteVersion is newer than the program's.
// Nothing (no error) when either is empty or the version is not newer.
common::Result<std::optional<PreparedUpdate>> Prepare(const common::Context& ctx,
                                                      const std::string& remoteVersion,
                                                      const std::string& url,
                                                      const Progress& progress,
                                                      const Config& config);
// The same against a given local version (tests).
common::Result<std::optional<PreparedUpdate>> prepareFrom(
    const common::Context& ctx, const std::string& localVersion, const std::string& remoteVersion,
    const std::string& url, const Progress& progress, const Config& config,
    std::chrono::milliseconds deadline = kPrepareDeadline);

// GET url into target: status 200 required, streamed in 64 KiB blocks with ("download", %).
common::Status downloadFile(const common::Context& ctx, const std::string& url,
                            const std::string& target, const Progress& progress,
                            uint64_t maxBytes = kMaxUpdateBytes);
// Unpacks every entry in archive order with ("extract", %). Entry names that would land outside
// dest, absolute names, symbolic links and set-user-id/set-group-id files are refused.
common::Status unzip(const std::string& archive, const std::string& dest, const Progress& progress,
                     uint64_t maxBytes = kMaxUpdateBytes);

// The executable of a payload folder: the running name, else that name without "-dev", else the
// first executable regular file in name order.
common::Result<std::string> chooseExeName(const std::string& dir, const std::string& runningName);
struct FoundExe {
  std::string dir;
  std::string name;
};
// chooseExeName on the folder, then on each direct subfolder in name order.
common::Result<FoundExe> findExe(const std::string& payload, const std::string& runningName);

// What LaunchReplacement checks and starts; the defaults are the running program's.
struct LaunchEnv {
  std::string runningExe;  // empty: the running executable
  std::optional<PublicKey> key;
  // Starts the script without waiting; empty: platform::StartScript.
  std::function<common::Status(const std::string& script)> start;
};
// Checks the chosen executable (a plain file name, same signer as the running executable, its
// own version the offered one and newer than the running one), moves it and its signature alone
// into the folder the script copies from (executable whatever the archive's modes), writes the
// update script into the staging folder and starts it. A refusal or failure removes the staging
// folder.
common::Status LaunchReplacement(const PreparedUpdate& update, const LaunchEnv& env = {});

// The replacement script: waits until no process runs the installed executable, removes other
// executables from the install folder, copies the payload in, renews the launchers, starts the
// new executable and removes the staging folder and itself.
common::Status writeUpdateScript(const std::string& scriptPath, const std::string& source,
                                 const std::string& appName, const std::string& exeName,
                                 const std::string& tempDir);

// The switches of this process that pick the shell ("--shell=browser"): the installed or updated
// copy is started with them, so that it opens the way this one did.
std::vector<std::string> shellArgs();

// A text as one single-quoted shell word.
std::string shellQuote(std::string_view s);

// The name of the update script a finished update leaves nowhere but in its staging folder; the
// start-up still removes one lying beside the executable.
inline const char* const& kUpdateScriptName = platform::kUpdateScriptName;

}  // namespace updater

// Update check and apply: download, unpack with the path guard, pick and check the new
// executable, and hand the file work to a shell script that runs after this process ended.

#include <curl/curl.h>
#include <zip.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "core/updater/updater.h"
#include "core/version/version.h"
#include "platform/codesign.h"
#include "platform/fileops.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/scripts.h"

namespace updater {

namespace {

// Buffer size: download writes are grouped into blocks of this size, and unpacking reads entries
// with it.
constexpr size_t kBlock = 65536;

void report(const Progress& progress, const std::string& stage, double pct) {
  if (progress) progress(stage, pct);
}

// A string of only whitespace becomes empty, which prepareFrom treats as a missing value.
std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// ---- download ----

struct Download {
  // Polled by onProgress, so cancelling the context stops the transfer.
  const common::Context* ctx = nullptr;
  CURL* curl = nullptr;
  std::string target;
  const Progress* progress = nullptr;
  uint64_t maxBytes = 0;
  // Stays empty until begin passes the status and size checks, so a refused response creates no
  // file.
  std::optional<platform::File> file;
  long status = 0;
  // Stays -1 when the server sends no length; then progress gives no percentages.
  curl_off_t length = -1;
  // Counts bytes already written to the file; the bytes waiting in block are not included.
  uint64_t written = 0;
  std::string block;
  // The first failure seen inside a callback. downloadFile prefers it to curl's own code, which
  // then only reads as a write error.
  std::optional<common::Error> err;

  // This must run only after begin has opened the file. Progress is written/length, e.g. 131072 of
  // 262144 bytes reports 50.
  bool flush() {
    if (auto st = file->WriteAll(block.data(), block.size()); !st) {
      err = st.error();
      return false;
    }
    written += block.size();
    block.clear();
    if (length > 0)
      report(*progress, "download",
             static_cast<double>(written) / static_cast<double>(length) * 100);
    return true;
  }

  // Once the headers are in: the status check, the size check, then the target file.
  bool begin() {
    // onData calls this for every chunk and downloadFile calls it once more at the end, so only
    // the first call checks and opens.
    if (file) return true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are followed, so this is the final response's status. Any code other than 200,
    // even another 2xx, fails.
    if (status != 200) {
      err = common::Errorf("download failed with status %d", status);
      return false;
    }
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // An announced length is refused before any file exists. An unknown (-1) or zero length is
    // limited chunk by chunk in onData.
    if (length > 0 && static_cast<uint64_t>(length) > maxBytes) {
      err = common::Errorf("update is larger than %d bytes", maxBytes);
      return false;
    }
    auto f = platform::File::Create(target, 0600);
    if (!f) {
      err = f.error();
      return false;
    }
    file.emplace(std::move(*f));
    report(*progress, "download", 0);
    return true;
  }

  static size_t onData(char* p, size_t size, size_t n, void* self) {
    auto* d = static_cast<Download*>(self);
    size_t len = size * n;
    // Returning anything other than len makes curl abort with a write error; d->err holds the
    // reason.
    if (!d->begin()) return 0;
    // Flushed plus buffered plus new bytes must stay within the limit. With written 65536, block
    // 1000, len 2000 and maxBytes 68000, the sum 68536 aborts.
    if (d->written + d->block.size() + len > d->maxBytes) {
      d->err = common::Errorf("update is larger than %d bytes", d->maxBytes);
      return 0;
    }
    d->block.append(p, len);
    // With a known length, writes come in exact 64 KiB pieces. A block of 150000 bytes is written
    // as two 65536-byte pieces, and 18928 bytes stay buffered.
    while (d->length > 0 && d->block.size() >= kBlock) {
      std::string rest = d->block.substr(kBlock);
      d->block.resize(kBlock);
      if (!d->flush()) return 0;
      d->block = std::move(rest);
    }
    // With no known length, the whole buffer is written once it reaches 64 KiB.
    if (d->length <= 0 && d->block.size() >= kBlock && !d->flush()) return 0;
    return len;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes curl abort the transfer, which is how a cancelled or expired context
    // ends a download.
    return static_cast<Download*>(self)->ctx->Done() ? 1 : 0;
  }
};

}  // namespace

common::Status downloadFile(const common::Context& ctx, const std::string& url,
                            const std::string& target, const Progress& progress,
                            uint64_t maxBytes) {
  // A function-local static runs curl's global setup once per process.
  static const bool inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)inited;
  CURL* curl = curl_easy_init();
  if (!curl) return common::Fail("cannot create an HTTP request");
  Download d;
  d.ctx = &ctx;
  d.curl = curl;
  d.target = target;
  d.progress = &progress;
  d.maxBytes = maxBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only http and https are allowed, for the first request and every redirect alike.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its timeouts, which a program with several threads needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Download::onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Download::onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &d);
  // The timeout is taken from the context's remaining time, with at least 1 ms passed, because a
  // timeout of 0 means none for curl.
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining(std::chrono::hours(24)));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  CURLcode rc = curl_easy_perform(curl);
  common::Status result = common::Ok();
  // The order of these branches sets the reported cause: a callback's own reason first, then
  // cancellation or curl's error, then the final begin and flush.
  if (d.err) {
    result = common::Fail(*d.err);
  } else if (rc != CURLE_OK) {
    if (ctx.Done())
      result = common::Fail(common::Errorf("Get %q: %s", url, ctx.Err()));
    else
      result = common::Fail(
          common::Errorf("Get %q: %s", url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  } else if (d.begin() && d.flush()) {
    report(progress, "download", 100);
  } else {
    // Begin or flush failed after a completed transfer. For example, a 404 with an empty body
    // never reached onData, so its status is checked only here.
    result = common::Fail(*d.err);
  }
  if (d.file) {
    // A close error replaces only a success. A partial file stays behind; prepareFrom removes the
    // whole staging folder.
    if (auto st = d.file->Close(); !st && result) result = common::Fail(st.error());
  }
  curl_easy_cleanup(curl);
  return result;
}

// ---- unpacking ----

namespace {

common::Status extractFile(zip_t* za, zip_uint64_t index, const std::string& dest,
                           uint64_t& budget) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
    return common::Fail(common::Errorf("entry %d: %s", index, zip_strerror(za)));
  // The budget is shared by all entries of the archive and shrinks by every byte written.
  const std::string name = st.name;
  const std::string root = platform::CleanPath(dest);
  // An absolute name would otherwise be joined below the folder; it is refused outright, as is
  // any name that climbs out of it.
  const std::string target = platform::CleanPath(dest + platform::kPathSeparator + name);
  // With dest "/tmp/s/payload", the name "../evil" cleans to "/tmp/s/evil" and is refused. So is
  // ".", which cleans to the folder itself with no separator after it.
  if (name.empty() || platform::IsAbsolutePath(name) ||
      !target.starts_with(root + platform::kPathSeparator))
    return common::Fail(common::Errorf("illegal file path: %s", target));

  // The unix mode a zip tool keeps in the upper half of the external attributes.
  constexpr uint32_t kTypeMask = 0170000, kLink = 0120000, kDir = 0040000, kSetID = 06000;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  uint32_t mode = 0;
  // Only entries made on unix carry a mode. Others keep 0 and get the default permission below.
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX)
    mode = attr >> 16;
  if ((mode & kTypeMask) == kLink)
    return common::Fail(common::Errorf("symbolic link entry not allowed: %s", name));
  if (mode & kSetID)
    return common::Fail(common::Errorf("set-user-id or set-group-id entry not allowed: %s", name));

  // A directory is recognised by a trailing slash or by its mode. It is made with 0755, and
  // nothing is read from it.
  if (name.back() == '/' || (mode & kTypeMask) == kDir) return common::MkdirAll(target, 0755);

  if (auto mk = common::MkdirAll(common::DirName(target), 0755); !mk) return mk;
  // Permissions come from the entry's mode: 0100755 gives 0755, and a mode without permission bits
  // gives 0644. Set-id bits never reach this point, and the sticky bit is dropped.
  const unsigned perm = (mode & 0777) ? (mode & 0777) : 0644;
  auto out = platform::File::Create(target, perm);
  if (!out) return common::Fail(out.error());
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) return common::Fail(common::Errorf("open entry %s: %s", name, zip_strerror(za)));
  std::vector<char> buf(kBlock);
  common::Status result = common::Ok();
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      result = common::Fail(common::Errorf("read entry %s: %s", name, zip_file_strerror(zf)));
      break;
    }
    if (n == 0) break;
    // The budget is checked before writing. With 1000 bytes left, a 4096-byte read fails and
    // leaves the file partial for the caller's cleanup.
    if (static_cast<uint64_t>(n) > budget) {
      result = common::Fail("unpacked update is too large");
      break;
    }
    budget -= static_cast<uint64_t>(n);
    if (auto st = out->WriteAll(buf.data(), static_cast<size_t>(n)); !st) {
      result = common::Fail(st.error());
      break;
    }
  }
  // The entry and the output file are closed on every path out of the loop. The mode is set again
  // because file creation is subject to the umask.
  zip_fclose(zf);
  (void)out->SetMode(perm);
  if (auto st = out->Close(); !st && result) result = common::Fail(st.error());
  return result;
}

}  // namespace

// Extracts every entry of the archive into dest in order and stops at the first failing entry,
// without removing what was already written.
common::Status unzip(const std::string& archive, const std::string& dest, const Progress& progress,
                     uint64_t maxBytes) {
  int zerr = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &zerr);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return common::Fail(common::Errorf("open %s: %s", archive, text));
  }
  report(progress, "extract", 0);
  zip_int64_t n = zip_get_num_entries(za, 0);
  uint64_t budget = maxBytes;
  for (zip_int64_t i = 0; i < n; ++i) {
    if (auto st = extractFile(za, static_cast<zip_uint64_t>(i), dest, budget); !st) {
      // zip_discard closes the archive without writing anything back.
      zip_discard(za);
      return st;
    }
    // Progress counts entries, not bytes: 4 entries report 25, 50, 75 and 100.
    report(progress, "extract", static_cast<double>(i + 1) / static_cast<double>(n) * 100);
  }
  zip_discard(za);
  report(progress, "extract", 100);
  return common::Ok();
}

// ---- preparing ----

common::Result<std::optional<PreparedUpdate>> prepareFrom(
    const common::Context& ctx, const std::string& localVersion, const std::string& remoteVersion,
    const std::string& url, const Progress& progress, const Config& config,
    std::chrono::milliseconds deadline) {
  const std::string v = trim(remoteVersion), u = trim(url);
  std::string local = trim(localVersion);
  // An unknown local version is compared as "0.0.0-dev".
  if (local.empty()) local = "0.0.0-dev";
  // An offer without a version or URL, or one not newer than the local version, yields no update:
  // an empty result, not an error.
  if (v.empty() || u.empty() || version::compareVersions(v, local) <= 0)
    return std::optional<PreparedUpdate>();
  // One deadline covers download and unpacking. Unzip does not watch the context, so it is checked
  // again after unpacking.
  auto dctx = common::Context::WithTimeout(ctx, deadline);

  // The "awg-update-" prefix is what LaunchReplacement requires before it deletes the folder.
  auto made = platform::MakeTempDir(platform::TempDir(), "awg-update-");
  if (!made) return common::Fail(common::Errorf("failed to create staging dir: %w", made.error()));
  const std::string staging = *made;
  const char sep = platform::kPathSeparator;
  // Every failure from here on removes the staging folder together with anything downloaded or
  // unpacked.
  auto failWith = [&](common::Error e) -> common::Result<std::optional<PreparedUpdate>> {
    platform::RemoveAll(staging);
    return common::Fail(std::move(e));
  };
  const std::string archive = staging + sep + "update.zip";
  if (auto st = downloadFile(dctx, u, archive, progress); !st)
    return failWith(common::Errorf("failed to download update: %w", st.error()));
  const std::string payload = staging + sep + "payload";
  if (auto st = common::MkdirAll(payload, 0700); !st)
    return failWith(common::Errorf("failed to create payload dir: %w", st.error()));
  if (auto st = unzip(archive, payload, progress); !st)
    return failWith(common::Errorf("failed to unzip update: %w", st.error()));
  if (dctx.Done()) return failWith(common::Errorf("failed to unzip update: %s", dctx.Err()));
  // The payload folder goes in as the staging directory; LaunchReplacement takes its parent, the
  // awg-update- folder, as the root it removes.
  return std::optional<PreparedUpdate>(PreparedUpdate{local, v, u, payload, config.ProductName});
}

common::Result<std::optional<PreparedUpdate>> Prepare(const common::Context& ctx,
                                                      const std::string& remoteVersion,
                                                      const std::string& url,
                                                      const Progress& progress,
                                                      const Config& config) {
  // The local version is the version built into this program.
  return prepareFrom(ctx, std::string(version::BuildVersion), remoteVersion, url, progress, config);
}

// ---- choosing and checking the executable ----

common::Result<std::string> chooseExeName(const std::string& dir, const std::string& runningName) {
  // The search order is: the exact running name, then that name without "-dev", then the first
  // executable in the order ListNames returns. Running "app-dev" with a payload holding "app"
  // picks "app".
  const char sep = platform::kPathSeparator;
  if (!runningName.empty() && platform::IsRegularFile(dir + sep + runningName)) return runningName;
  std::string plain = installedExeName(runningName);
  if (plain != runningName && platform::IsRegularFile(dir + sep + plain)) return plain;
  auto names = platform::ListNames(dir);
  if (!names) return common::Fail(names.error());
  for (const auto& n : *names)
    if (platform::IsExecutableFile(dir + sep + n)) return n;
  return common::Fail("no executable found in update payload");
}

common::Result<FoundExe> findExe(const std::string& payload, const std::string& runningName) {
  // The payload's top level is searched first, then each direct subfolder, which covers archives
  // that wrap everything in one folder.
  if (auto n = chooseExeName(payload, runningName)) return FoundExe{payload, *n};
  auto names = platform::ListNames(payload);
  if (!names) return common::Fail(names.error());
  for (const auto& sub : *names) {
    std::string dir = payload + platform::kPathSeparator + sub;
    if (!platform::IsDirectory(dir)) continue;
    if (auto n = chooseExeName(dir, runningName)) return FoundExe{dir, *n};
  }
  return common::Fail("no executable found in update payload");
}

// Wraps the text in single quotes and writes each embedded quote as '\'', so "it's" becomes
// 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

namespace {

// Allows only ASCII letters, digits, space, dot, hyphen and underscore, so any separator, quote or
// shell metacharacter makes the name fail.
bool plainFileName(const std::string& n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The relaunched program gets "--shell=browser" when this one was started with it; every other
// argument is dropped.
std::vector<std::string> shellArgs() {
  std::vector<std::string> out;
  for (const auto& a : platform::ProcessArgs())
    if (a == "--shell=browser") out.push_back(a);
  return out;
}

common::Status writeUpdateScript(const std::string& scriptPath, const std::string& source,
                                 const std::string& appName, const std::string& exeName,
                                 const std::string& tempDir) {
  // This writes the script with no arguments for the relaunched program.
  return platform::WriteUpdateScript(scriptPath, source, appName, exeName, tempDir, {});
}

namespace {

// Only the executable and its signature go on to the script: whatever else the archive carried
// is signed by nobody and stays behind with the staging folder.
common::Result<std::string> keepSignedOnly(const FoundExe& found, const std::string& stagingRoot) {
  const char sep = platform::kPathSeparator;
  const std::string dir = stagingRoot + sep + "verified";
  // The folder is emptied first, so files from an earlier attempt under the same root do not
  // travel with this one.
  platform::RemoveAll(dir);
  if (auto st = common::MkdirAll(dir, 0700); !st) return common::Fail(st.error());
  const std::string from = found.dir + sep + found.name, to = dir + sep + found.name;
  // Moved rather than copied, so the checks that follow see the very file the script will use.
  if (auto st = platform::RenameFile(from, to); !st) return common::Fail(st.error());
  if (platform::PathExists(signaturePath(from))) {
    if (auto st = platform::RenameFile(signaturePath(from), signaturePath(to)); !st)
      return common::Fail(st.error());
  }
  // The program must start whatever the archive said of its mode: archives made on systems
  // that keep no mode bits give none.
  // (Windows keeps no execute bit: there the name decides, and the mode may not be settable
  // through a read handle.)
  if (auto f = platform::File::OpenRead(to)) (void)f->SetMode(0755);
  // The mode change is not checked; this test decides whether the file can start.
  if (!platform::IsExecutableFile(to))
    return common::Fail(common::Errorf("cannot make %s executable", to));
  return dir;
}

}  // namespace

common::Status LaunchReplacement(const PreparedUpdate& update, const LaunchEnv& env) {
  // With no staging directory, there is nothing to check or remove.
  if (update.StagingDir.empty()) return common::Fail("prepared update is empty");
  const std::string stagingRoot = common::DirName(update.StagingDir);
  // A refused update leaves nothing in the temporary folder: the staging folder goes on every
  // failure (only a folder this updater made, by its name).
  auto fail = [&](common::Error e) -> common::Status {
    // The name test keeps a wrong StagingDir from deleting an unrelated folder.
    if (common::BaseName(stagingRoot).starts_with("awg-update-")) platform::RemoveAll(stagingRoot);
    return common::Fail(std::move(e));
  };
  // When env.runningExe is set, it stands for the running executable.
  std::string running = env.runningExe;
  if (running.empty()) {
    auto exe = platform::ExecutablePath();
    if (!exe) return fail(common::Errorf("cannot locate executable: %w", exe.error()));
    running = *exe;
  }
  auto found = findExe(update.StagingDir, common::BaseName(running));
  if (!found) return fail(found.error());
  // The name is checked before any file is moved, since it is later passed into the update script.
  if (!plainFileName(found->name))
    return fail(common::Errorf("update is not trusted: file name %q", found->name));
  auto source = keepSignedOnly(*found, stagingRoot);
  if (!source) return fail(common::Errorf("failed to write update script: %w", source.error()));

  // When env.key is set, it replaces the publisher key built into the program.
  const PublicKey key = env.key ? *env.key : PublisherKey();
  const std::string newExe = *source + platform::kPathSeparator + found->name;
  // The system's code signature first (Authenticode: valid, and the running program's signer).
  if (auto st = platform::VerifySameSigner(newExe, running); !st)
    return fail(common::Errorf("update is not trusted: %w", st.error()));
  // The detached signature: the only check where the system has none, otherwise a second one
  // whenever the archive carries it.
  if (platform::DetachedSignatureRequired() || platform::PathExists(signaturePath(newExe))) {
    // The new executable must carry a valid signature under the key wherever the platform requires
    // one, and also wherever a .sig file is present.
    if (auto st = VerifyFileSignature(newExe, key); !st)
      return fail(common::Errorf("update is not trusted: %w", st.error()));
  }
  if (platform::DetachedSignatureRequired()) {
    // The running program must verify under the same key, so an update is accepted only between
    // builds signed by that key.
    if (auto st = VerifyFileSignature(running, key); !st)
      return fail(common::Errorf(
          "update is not trusted: the running program has another signer: %w", st.error()));
  }
  // A genuine older build offered under a newer number is still a downgrade: the executable's
  // own version must be the one offered, and newer than the running one.
  auto own = ExecutableVersion(newExe);
  if (!own) return fail(common::Errorf("update is not trusted: %w", own.error()));
  // Offered 2.1.0 with an executable that says 2.0.5 is refused. A 2.1.0 executable when 2.1.0
  // already runs is refused too. An empty LocalVersion skips the second test.
  if (version::compareVersions(*own, update.RemoteVersion) != 0 ||
      (!update.LocalVersion.empty() && version::compareVersions(*own, update.LocalVersion) <= 0))
    return fail(common::Errorf("update is not trusted: the executable is version %q, not %q", *own,
                               update.RemoteVersion));

  std::string appName = update.AppName;
  if (appName.empty()) {
    // "App.exe" becomes "App". A name whose only dot is its first character keeps its full name.
    appName = found->name;
    if (size_t dot = appName.rfind('.'); dot != std::string::npos && dot > 0) appName.resize(dot);
  }
  // The script sits in the staging root, beside the verified folder, and receives that root as its
  // temporary folder.
  const std::string script = stagingRoot + platform::kPathSeparator + kUpdateScriptName;
  if (auto st = platform::WriteUpdateScript(script, *source, appName, found->name, stagingRoot,
                                            shellArgs());
      !st)
    return fail(common::Errorf("failed to write update script: %w", st.error()));
  // When env.start is set, it replaces the platform's way of starting the script.
  common::Status started = env.start ? env.start(script) : platform::StartScript(script);
  // A script that fails to start is removed together with the staging folder. After a successful
  // start, the staging folder stays for the script.
  if (!started) return fail(common::Errorf("failed to start update script: %w", started.error()));
  return common::Ok();
}

}  // namespace updater

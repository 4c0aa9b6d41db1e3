// Update check and apply: download, unpack with the path guard, pick and check the new
// executable, and hand the file work to a shell script that runs after this process ended.

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/files.h"
#include "common/format.h"
#include "core/updater/updater.h"
#include "core/version/version.h"
#include "platform/desktop.h"
#include "platform/paths.h"

namespace updater {

std::string cleanPathForGuard(const std::string& p);  // install.cpp

namespace {

constexpr size_t kBlock = 65536;

void report(const Progress& progress, const std::string& stage, double pct) {
  if (progress) progress(stage, pct);
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

void removeAll(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p) == 0 ? 0 : 0; },
      16, FTW_DEPTH | FTW_PHYS);
}

bool isRegular(const std::string& path, bool needExec) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !needExec || (st.st_mode & 0111) != 0;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names of a folder in byte order, without "." and "..".
common::Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return common::Fail(common::Error::FromErrno(errno, "open", dir));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// ---- download ----

struct Download {
  const common::Context* ctx = nullptr;
  CURL* curl = nullptr;
  std::string target;
  const Progress* progress = nullptr;
  uint64_t maxBytes = 0;
  int fd = -1;
  long status = 0;
  curl_off_t length = -1;
  uint64_t written = 0;
  std::string block;
  std::optional<common::Error> err;

  bool flush() {
    size_t off = 0;
    while (off < block.size()) {
      ssize_t w = ::write(fd, block.data() + off, block.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = common::Error::FromErrno(errno, "write", target);
        return false;
      }
      off += static_cast<size_t>(w);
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
    if (fd >= 0) return true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      err = common::Errorf("download failed with status %d", status);
      return false;
    }
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && static_cast<uint64_t>(length) > maxBytes) {
      err = common::Errorf("update is larger than %d bytes", maxBytes);
      return false;
    }
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      err = common::Error::FromErrno(errno, "open", target);
      return false;
    }
    report(*progress, "download", 0);
    return true;
  }

  static size_t onData(char* p, size_t size, size_t n, void* self) {
    auto* d = static_cast<Download*>(self);
    size_t len = size * n;
    if (!d->begin()) return 0;
    if (d->written + d->block.size() + len > d->maxBytes) {
      d->err = common::Errorf("update is larger than %d bytes", d->maxBytes);
      return 0;
    }
    d->block.append(p, len);
    while (d->length > 0 && d->block.size() >= kBlock) {
      std::string rest = d->block.substr(kBlock);
      d->block.resize(kBlock);
      if (!d->flush()) return 0;
      d->block = std::move(rest);
    }
    if (d->length <= 0 && d->block.size() >= kBlock && !d->flush()) return 0;
    return len;
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Download*>(self)->ctx->Done() ? 1 : 0;
  }
};

}  // namespace

common::Status downloadFile(const common::Context& ctx, const std::string& url,
                            const std::string& target, const Progress& progress,
                            uint64_t maxBytes) {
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
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Download::onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Download::onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &d);
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining(std::chrono::hours(24)));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  CURLcode rc = curl_easy_perform(curl);
  common::Status result = common::Ok();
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
    result = common::Fail(*d.err);
  }
  if (d.fd >= 0 && ::close(d.fd) != 0 && result)
    result = common::Fail(common::Error::FromErrno(errno, "close", target));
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
  const std::string name = st.name;
  const std::string root = cleanPathForGuard(dest);
  // An absolute name would otherwise be joined below the folder; it is refused outright, as is
  // any name that climbs out of it.
  const std::string target = cleanPathForGuard(dest + "/" + name);
  if (name.empty() || name.front() == '/' || !target.starts_with(root + "/"))
    return common::Fail(common::Errorf("illegal file path: %s", target));

  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  mode_t mode = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX)
    mode = static_cast<mode_t>(attr >> 16);
  if (S_ISLNK(mode))
    return common::Fail(common::Errorf("symbolic link entry not allowed: %s", name));
  if (mode & (S_ISUID | S_ISGID))
    return common::Fail(common::Errorf("set-user-id or set-group-id entry not allowed: %s", name));

  if (name.back() == '/' || S_ISDIR(mode)) return common::MkdirAll(target, 0755);

  if (auto mk = common::MkdirAll(common::DirName(target), 0755); !mk) return mk;
  mode_t perm = (mode & 0777) ? (mode & 0777) : 0644;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", target));
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) {
    ::close(fd);
    return common::Fail(common::Errorf("open entry %s: %s", name, zip_strerror(za)));
  }
  std::vector<char> buf(kBlock);
  common::Status result = common::Ok();
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      result = common::Fail(common::Errorf("read entry %s: %s", name, zip_file_strerror(zf)));
      break;
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > budget) {
      result = common::Fail("unpacked update is too large");
      break;
    }
    budget -= static_cast<uint64_t>(n);
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = common::Fail(common::Error::FromErrno(errno, "write", target));
        break;
      }
      off += w;
    }
    if (!result) break;
  }
  zip_fclose(zf);
  ::fchmod(fd, perm);
  if (::close(fd) != 0 && result)
    result = common::Fail(common::Error::FromErrno(errno, "close", target));
  return result;
}

}  // namespace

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
      zip_discard(za);
      return st;
    }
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
  if (local.empty()) local = "0.0.0-dev";
  if (v.empty() || u.empty() || version::compareVersions(v, local) <= 0)
    return std::optional<PreparedUpdate>();
  auto dctx = common::Context::WithTimeout(ctx, deadline);

  std::string pattern = platform::TempDir() + "/awg-update-XXXXXX";
  if (!::mkdtemp(pattern.data()))
    return common::Fail(common::Errorf("failed to create staging dir: %w",
                                       common::Error::FromErrno(errno, "mkdtemp", pattern)));
  const std::string staging = pattern;
  auto failWith = [&](common::Error e) -> common::Result<std::optional<PreparedUpdate>> {
    removeAll(staging);
    return common::Fail(std::move(e));
  };
  if (auto st = downloadFile(dctx, u, staging + "/update.zip", progress); !st)
    return failWith(common::Errorf("failed to download update: %w", st.error()));
  const std::string payload = staging + "/payload";
  if (::mkdir(payload.c_str(), 0700) != 0)
    return failWith(common::Errorf("failed to create payload dir: %w",
                                   common::Error::FromErrno(errno, "mkdir", payload)));
  if (auto st = unzip(staging + "/update.zip", payload, progress); !st)
    return failWith(common::Errorf("failed to unzip update: %w", st.error()));
  if (dctx.Done()) return failWith(common::Errorf("failed to unzip update: %s", dctx.Err()));
  return std::optional<PreparedUpdate>(PreparedUpdate{local, v, u, payload, config.ProductName});
}

common::Result<std::optional<PreparedUpdate>> Prepare(const common::Context& ctx,
                                                      const std::string& remoteVersion,
                                                      const std::string& url,
                                                      const Progress& progress,
                                                      const Config& config) {
  return prepareFrom(ctx, std::string(version::BuildVersion), remoteVersion, url, progress, config);
}

// ---- choosing and checking the executable ----

common::Result<std::string> chooseExeName(const std::string& dir, const std::string& runningName) {
  if (!runningName.empty() && isRegular(dir + "/" + runningName, false)) return runningName;
  std::string plain = installedExeName(runningName);
  if (plain != runningName && isRegular(dir + "/" + plain, false)) return plain;
  auto names = listDir(dir);
  if (!names) return common::Fail(names.error());
  for (const auto& n : *names)
    if (isRegular(dir + "/" + n, true)) return n;
  return common::Fail("no executable found in update payload");
}

common::Result<FoundExe> findExe(const std::string& payload, const std::string& runningName) {
  if (auto n = chooseExeName(payload, runningName)) return FoundExe{payload, *n};
  auto names = listDir(payload);
  if (!names) return common::Fail(names.error());
  for (const auto& sub : *names) {
    std::string dir = payload + "/" + sub;
    if (!isDir(dir)) continue;
    if (auto n = chooseExeName(dir, runningName)) return FoundExe{dir, *n};
  }
  return common::Fail("no executable found in update payload");
}

std::string_view waitFunctionShell() {
  return R"SH(# True while one of this user's processes runs the installed executable (matched by exact path).
running() {
  LC_ALL=C ls -l /proc/[0-9]*/exe 2>"$TEMP_DIR/.unreadable" | awk -v exe="$EXE" '
    { i = index($0, " -> "); t = substr($0, i + 4) }
    i && (t == exe || t == exe " (deleted)") { found = 1 }
    END { exit !found }' && return 0
  # A copy that holds file capabilities hides its exe link; it is started by its full path,
  # which its first argument shows.
  for p in $(sed -n "s|.*'/proc/\([0-9]*\)/exe': Permission denied|\1|p" "$TEMP_DIR/.unreadable"); do
    [ -O "/proc/$p" ] || continue
    [ "$(tr '\000' '\n' < "/proc/$p/cmdline" 2>/dev/null | head -n 1)" = "$EXE" ] && return 0
  done
  return 1
}
)SH";
}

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

std::vector<std::string> shellArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t pos = all.find('\0');
  while (pos != std::string::npos && pos + 1 < all.size()) {
    size_t end = all.find('\0', pos + 1);
    std::string a =
        all.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    if (a == "--shell=browser") out.push_back(a);
    pos = end;
  }
  return out;
}

namespace {

struct ScriptExtras {
  bool grantCaps = false;
  std::vector<std::string> relaunch;
};

common::Status writeScript(const std::string& scriptPath, const std::string& source,
                           const std::string& appName, const std::string& exeName,
                           const std::string& tempDir, const ScriptExtras& extras) {
  auto installDir = InstallDir(appName);
  if (!installDir) return common::Fail(installDir.error());
  const std::string exe = *installDir + "/" + exeName;
  std::string launchers;
  std::string entry = platform::DesktopEntryText(appName, exe);
  std::string printfArgs;
  size_t pos = 0;
  while (pos < entry.size()) {
    size_t nl = entry.find('\n', pos);
    printfArgs += " " + shellQuote(entry.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (auto path : {platform::DesktopLauncherPath(appName), platform::MenuEntryPath(appName)}) {
    if (!path) continue;
    launchers += "mkdir -p " + shellQuote(common::DirName(*path)) + " && printf '%s\\n'" +
                 printfArgs + " > " + shellQuote(*path) + " && chmod 755 " + shellQuote(*path) +
                 "\n";
  }
  std::string relaunch;
  for (const auto& a : extras.relaunch) relaunch += " " + shellQuote(a);

  std::string s;
  s += "#!/bin/sh\n";
  s += "# Puts a downloaded update in place once the running program has ended.\n";
  s += "SRC=" + shellQuote(source) + "\n";
  s += "APP_NAME=" + shellQuote(appName) + "\n";
  s += "EXE_NAME=" + shellQuote(exeName) + "\n";
  s += "TEMP_DIR=" + shellQuote(tempDir) + "\n";
  s += "DEST=\"${APPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}/$APP_NAME\"\n";
  s += "EXE=\"$DEST/$EXE_NAME\"\n";
  s += "RETRY_MS=500\n";
  s += R"SH(
)SH" + std::string(waitFunctionShell()) +
       R"SH(while running; do
  sleep "$(awk "BEGIN { print $RETRY_MS / 1000 }")" 2>/dev/null || sleep 1
done

mkdir -p "$DEST"

# An executable under another name (a former development build's) goes, with its signature.
for f in "$DEST"/*; do
  [ -f "$f" ] && [ ! -L "$f" ] && [ -x "$f" ] || continue
  [ "${f##*/}" = "$EXE_NAME" ] && continue
  rm -f "$f" "$f.sig"
done

# Unlinked first, so that a copy still running keeps its file and the copy never writes into it.
rm -f "$EXE"
cp -R "$SRC"/. "$DEST"/
)SH";
  if (extras.grantCaps) s += "setcap cap_net_admin,cap_net_raw=ep \"$EXE\" 2>/dev/null || true\n";
  s += launchers;
  s += "\"$EXE\"" + relaunch + " </dev/null &\n";
  s += "(sleep 3; rm -rf \"$TEMP_DIR\") </dev/null >/dev/null 2>&1 &\n";
  s += "rm -f \"$0\"\n";
  return common::WriteFileAtomic(scriptPath, s, 0700);
}

}  // namespace

common::Status writeUpdateScript(const std::string& scriptPath, const std::string& source,
                                 const std::string& appName, const std::string& exeName,
                                 const std::string& tempDir) {
  return writeScript(scriptPath, source, appName, exeName, tempDir, {});
}

common::Status LaunchReplacement(const PreparedUpdate& update, const LaunchEnv& env) {
  if (update.StagingDir.empty()) return common::Fail("prepared update is empty");
  std::string running = env.runningExe;
  if (running.empty()) {
    auto exe = platform::ExecutablePath();
    if (!exe) return common::Fail(common::Errorf("cannot locate executable: %w", exe.error()));
    running = *exe;
  }
  auto found = findExe(update.StagingDir, common::BaseName(running));
  if (!found) return common::Fail(found.error());

  const PublicKey key = env.key ? *env.key : PublisherKey();
  const std::string newExe = found->dir + "/" + found->name;
  if (auto st = VerifyFileSignature(newExe, key); !st)
    return common::Fail(common::Errorf("update is not trusted: %w", st.error()));
  if (auto st = VerifyFileSignature(running, key); !st)
    return common::Fail(common::Errorf(
        "update is not trusted: the running program has another signer: %w", st.error()));
  if (!plainFileName(found->name))
    return common::Fail(common::Errorf("update is not trusted: file name %q", found->name));

  std::string appName = update.AppName;
  if (appName.empty()) {
    appName = found->name;
    if (size_t dot = appName.rfind('.'); dot != std::string::npos && dot > 0) appName.resize(dot);
  }
  const std::string stagingRoot = common::DirName(update.StagingDir);
  const std::string script = stagingRoot + "/" + kUpdateScriptName;
  ScriptExtras extras;
  extras.grantCaps = platform::MaySetFileCapabilities();
  extras.relaunch = shellArgs();
  if (auto st = writeScript(script, found->dir, appName, found->name, stagingRoot, extras); !st)
    return common::Fail(common::Errorf("failed to write update script: %w", st.error()));
  common::Status started = env.start ? env.start(script) : [&]() -> common::Status {
    auto pid = platform::StartDetached({"/bin/sh", script});
    if (!pid) return common::Fail(pid.error());
    return common::Ok();
  }();
  if (!started)
    return common::Fail(common::Errorf("failed to start update script: %w", started.error()));
  return common::Ok();
}

}  // namespace updater

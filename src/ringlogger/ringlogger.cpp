#include "ringlogger/ringlogger.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/paths.h"

#ifndef OSTREL_PRODUCT_ID
#define OSTREL_PRODUCT_ID "ostrel"
#endif

namespace ringlogger {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

uint32_t loadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string formatLine(std::string_view tag, std::string_view message) {
  message = trimSpace(message);
  if (message.empty()) return {};
  std::string line;
  line.reserve(kMaxLineLength);
  line += '[';
  line += tag.substr(0, kMaxTagLength);
  line += "] ";
  line += message;
  if (line.size() > kMaxLineLength - 1) line.resize(kMaxLineLength - 1);
  return line;
}

common::Result<std::unique_ptr<Ringlogger>> Ringlogger::NewRinglogger(const std::string& path,
                                                                      std::string_view tag) {
  if (tag.size() > kMaxTagLength) return common::Fail("ringlogger tag is too long");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  // The log carries the tunnel's diagnostics: a file someone else planted (and could read) is
  // refused, and one of ours that others could read is narrowed.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return common::Fail(common::Sprintf("%s is not a file of this user", path));
  }
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return common::Fail(common::Error::FromErrno(err, "chmod", path));
  }
  if (::ftruncate(fd, off_t(kFileSize)) != 0) {
    int err = errno;
    ::close(fd);
    return common::Fail(common::Error::FromErrno(err, "truncate", path));
  }
  void* m = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    int err = errno;
    ::close(fd);
    return common::Fail(common::Error::FromErrno(err, "mmap", path));
  }
  auto* map = static_cast<uint8_t*>(m);
  // The file layout is little-endian; so is every machine this builds for.
  static_assert(std::endian::native == std::endian::little);
  if (loadLE32(map) != kMagic) {
    std::memset(map, 0, kFileSize);
    uint32_t magic = kMagic;
    std::memcpy(map, &magic, 4);
    ::msync(map, kFileSize, MS_SYNC);
  }
  return std::unique_ptr<Ringlogger>(new Ringlogger(path, std::string(tag), map, fd));
}

Ringlogger::~Ringlogger() {
  ::munmap(map_, kFileSize);
  ::close(fd_);
}

void Ringlogger::WriteLine(std::string_view message) {
  std::string line = formatLine(tag_, message);
  if (line.empty()) return;
  std::atomic_ref<uint32_t> next(*reinterpret_cast<uint32_t*>(map_ + 4));
  uint32_t index = next.fetch_add(1) % kMaxLines;
  uint8_t* slot = map_ + kHeaderSize + size_t(index) * kSlotSize;
  std::atomic_ref<int64_t> ts(*reinterpret_cast<int64_t*>(slot));
  ts.store(0);
  std::memset(slot + 8, 0, kMaxLineLength);
  std::memcpy(slot + 8, line.data(), line.size());
  ts.store(nowNs());
}

common::Result<size_t> Ringlogger::Write(std::string_view data) {
  WriteLine(data);
  return data.size();
}

namespace {

// The lines of a mapped ring log, oldest first. A slot being written (timestamp 0, or changed
// while its text was copied) is left out.
std::vector<Line> readLines(const uint8_t* map) {
  std::atomic_ref<uint32_t> next(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(map) + 4));
  uint32_t end = next.load();
  std::vector<Line> out;
  // Walk the ring from the oldest slot that can still hold a line.
  for (size_t k = 0; k < kMaxLines; ++k) {
    uint32_t index = uint32_t(end + k) % kMaxLines;
    const uint8_t* slot = map + kHeaderSize + size_t(index) * kSlotSize;
    std::atomic_ref<int64_t> ts(*reinterpret_cast<int64_t*>(const_cast<uint8_t*>(slot)));
    int64_t t = ts.load();
    if (t == 0) continue;
    const char* text = reinterpret_cast<const char*>(slot + 8);
    std::string line(text, strnlen(text, kMaxLineLength));
    if (ts.load() != t) continue;
    out.push_back({t, std::move(line)});
  }
  return out;
}

}  // namespace

std::vector<Line> Ringlogger::Lines() const {
  return readLines(map_);
}

common::Status Dump(const std::string& path, std::ostream& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) != kFileSize) {
    ::close(fd);
    return common::Fail(common::Sprintf("%s is not a ring log: wrong size", path));
  }
  void* m = ::mmap(nullptr, kFileSize, PROT_READ, MAP_SHARED, fd, 0);
  int err = errno;
  ::close(fd);
  if (m == MAP_FAILED) return common::Fail(common::Error::FromErrno(err, "mmap", path));
  const auto* map = static_cast<const uint8_t*>(m);
  if (loadLE32(map) != kMagic) {
    ::munmap(m, kFileSize);
    return common::Fail(common::Sprintf("%s is not a ring log: bad magic", path));
  }
  std::vector<Line> lines = readLines(map);
  ::munmap(m, kFileSize);
  for (const Line& l : lines) {
    time_t secs = time_t(l.timestampNs / 1'000'000'000);
    long micros = long(l.timestampNs % 1'000'000'000 / 1000);
    if (micros < 0) {
      secs -= 1;
      micros += 1'000'000;
    }
    tm local{};
    ::localtime_r(&secs, &local);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06ld", micros);
    out << when << frac << ": " << l.text << '\n';
  }
  out.flush();
  if (!out) return common::Fail("cannot write the log lines");
  return common::Ok();
}

namespace internal {

common::Result<std::string> prepareDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return common::Fail(common::Error::FromErrno(errno, "mkdir", dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return common::Fail(common::Error::FromErrno(errno, "lstat", dir));
  if (S_ISLNK(st.st_mode)) return common::Fail("Data directory is reparse point");
  if (!S_ISDIR(st.st_mode)) return common::Fail("Data directory is actually a file");
  // Nobody else may read the log or plant files beside it.
  if (st.st_uid != ::geteuid()) return common::Fail("Data directory belongs to another user");
  char real[PATH_MAX];
  if (!::realpath(dir.c_str(), real))
    return common::Fail(common::Error::FromErrno(errno, "realpath", dir));
  std::string expected = dir;
  while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
  if (expected != real) return common::Fail("Data directory jumped to unexpected location");
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return common::Fail(common::Error::FromErrno(errno, "chmod", dir));
  return expected;
}

}  // namespace internal

namespace {
std::mutex rootMu;
std::string rootCached;
}  // namespace

void internal::setRootDirectoryForTest(std::string dir) {
  std::lock_guard lk(rootMu);
  rootCached = std::move(dir);
}

namespace {

// Where the folder is for this process's user: root's under /var/lib (administrators only),
// anyone else's in their own state folder, where a program with only network capabilities
// can write too.
common::Result<std::string> rootBase() {
  if (::geteuid() == 0) return std::string("/var/lib/" OSTREL_PRODUCT_ID);
  auto state = platform::LocalAppData();
  if (!state) return common::Fail(state.error());
  return *state + "/" OSTREL_PRODUCT_ID;
}

}  // namespace

common::Result<std::string> RootDirectory() {
  std::lock_guard lk(rootMu);
  std::string& cached = rootCached;
  if (!cached.empty()) return cached;
  auto baseOr = rootBase();
  if (!baseOr) return common::Fail(baseOr.error());
  std::string base = *baseOr;
  std::string parent = base.substr(0, base.rfind('/'));
  // The user's state folder may not exist yet (~/.local/state on a fresh account).
  for (size_t at = 1; ::geteuid() != 0 && at <= parent.size(); at++) {
    at = std::min(parent.find('/', at), parent.size());
    std::string part = parent.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return common::Fail(common::Error::FromErrno(errno, "mkdir", part));
  }
  char real[PATH_MAX];
  // Resolve the parents once, so that the final check compares like with like.
  if (!parent.empty() && ::realpath(parent.c_str(), real))
    base = std::string(real) + base.substr(base.rfind('/'));
  auto dir = internal::prepareDirectory(base);
  if (!dir) return dir;
  cached = *dir;
  return cached;
}

std::string DefaultPath() {
  {
    std::lock_guard lk(rootMu);
    if (!rootCached.empty()) return rootCached + "/log.bin";
  }
  auto base = rootBase();
  return base ? *base + "/log.bin" : std::string("log.bin");
}

namespace {
std::mutex globalMu;
bool globalDone = false;
common::Status globalResult;
std::shared_ptr<Ringlogger> globalLogger;
}  // namespace

common::Status InitGlobalLogger(std::string_view tag) {
  std::lock_guard lk(globalMu);
  if (globalDone) return globalResult;
  globalDone = true;
  auto root = RootDirectory();
  if (!root) return globalResult = common::Fail(root.error());
  auto rl = Ringlogger::NewRinglogger(*root + "/log.bin", tag);
  if (!rl) return globalResult = common::Fail(rl.error());
  globalLogger = std::move(*rl);
  // The last line of the old output (console, "logs" folder) says where the lines go now.
  logger::Printf("[awg] further log lines go to the tunnel's ring log %s; read it with \"%s\"",
                 globalLogger->Path(), OSTREL_PRODUCT_ID " --dump-log");
  logger::SetOutput(globalLogger);
  logger::SetDateTime(false);
  return globalResult = common::Ok();
}

void internal::resetGlobalForTest() {
  std::lock_guard lk(globalMu);
  globalDone = false;
  globalResult = common::Ok();
  globalLogger.reset();
}

Ringlogger* Global() {
  std::lock_guard lk(globalMu);
  return globalLogger.get();
}

}  // namespace ringlogger

#include "ringlogger/ringlogger.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/linux/tunnelhost.h"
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

std::vector<Line> Ringlogger::Lines() const {
  std::atomic_ref<uint32_t> next(*reinterpret_cast<uint32_t*>(map_ + 4));
  uint32_t end = next.load();
  std::vector<Line> out;
  // Walk the ring from the oldest slot that can still hold a line.
  for (size_t k = 0; k < kMaxLines; ++k) {
    uint32_t index = uint32_t(end + k) % kMaxLines;
    const uint8_t* slot = map_ + kHeaderSize + size_t(index) * kSlotSize;
    int64_t t =
        std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(const_cast<uint8_t*>(slot))).load();
    if (t == 0) continue;
    const char* text = reinterpret_cast<const char*>(slot + 8);
    out.push_back({t, std::string(text, strnlen(text, kMaxLineLength))});
  }
  return out;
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
  char real[PATH_MAX];
  if (!::realpath(dir.c_str(), real))
    return common::Fail(common::Error::FromErrno(errno, "realpath", dir));
  std::string expected = dir;
  while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
  if (expected != real) return common::Fail("Data directory jumped to unexpected location");
  // The log is the tunnel's diagnostics; nobody else may read or plant files there.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0077) != 0) ::chmod(dir.c_str(), 0700);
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

common::Result<std::string> RootDirectory() {
  std::lock_guard lk(rootMu);
  std::string& cached = rootCached;
  if (!cached.empty()) return cached;
  std::string base;
  if (platform::IsElevated()) {
    base = "/var/lib/" OSTREL_PRODUCT_ID;
  } else {
    auto state = platform::LocalAppData();
    if (!state) return common::Fail(state.error());
    if (::mkdir(state->c_str(), 0700) != 0 && errno != EEXIST)
      return common::Fail(common::Error::FromErrno(errno, "mkdir", *state));
    base = *state + "/" OSTREL_PRODUCT_ID;
  }
  char real[PATH_MAX];
  // Resolve the parents once, so that the final check compares like with like.
  std::string parent = base.substr(0, base.rfind('/'));
  if (!parent.empty() && ::realpath(parent.c_str(), real))
    base = std::string(real) + base.substr(base.rfind('/'));
  auto dir = internal::prepareDirectory(base);
  if (!dir) return dir;
  cached = *dir;
  return cached;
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

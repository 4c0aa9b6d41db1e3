/*
 * Keeps log lines in a fixed-size memory-mapped file used as a ring: a header with a magic number
 * and a running line counter, then fixed slots, each a timestamp followed by NUL-padded text. A
 * writer claims a slot by atomically bumping the counter, holds its timestamp at 0 while writing
 * and stamps it last; readers skip slots whose stamp is 0 or changes during the copy. The global
 * logger is made once per process under the data directory, takes over the logger output and also
 * gets standard error through a tap. Dump reads a ring file read-only and prints its lines with
 * local times.
 */
#include "ringlogger/ringlogger.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/files.h"
#include "platform/datadir.h"
#include "platform/fileio.h"
#include "platform/filemap.h"
#include "platform/stderr_tap.h"

#ifndef OSTREL_PRODUCT_ID
// Used for the data directory and for the dump hint when the build defines no product ID.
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

// Reads little-endian whatever the host order.
uint32_t loadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Trims the message, drops empty ones and prefixes "[tag] " with the tag cut to kMaxTagLength. The
// result is cut to kMaxLineLength - 1 so the zeroed slot always keeps a terminating NUL.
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
  // A longer tag is refused here, not cut as in formatLine.
  if (tag.size() > kMaxTagLength) return common::Fail("ringlogger tag is too long");
  auto file = platform::SharedFileMapping::OpenReadWrite(path, kFileSize);
  if (!file) return common::Fail(file.error());
  uint8_t* map = (*file)->Data();
  // The file layout is little-endian; so is every machine this builds for.
  static_assert(std::endian::native == std::endian::little);
  // A mapping without the magic is zeroed and stamped; one with it keeps its lines.
  if (loadLE32(map) != kMagic) {
    std::memset(map, 0, kFileSize);
    uint32_t magic = kMagic;
    std::memcpy(map, &magic, 4);
    (*file)->Flush();
  }
  return std::unique_ptr<Ringlogger>(new Ringlogger(path, std::string(tag), std::move(*file)));
}

Ringlogger::~Ringlogger() = default;

void Ringlogger::WriteLine(std::string_view message) {
  std::string line = formatLine(tag_, message);
  if (line.empty()) return;
  // The counter at offset 4 is shared with every other mapping of the file, the tap helper's
  // included; fetch_add gives each line its own slot. In a ring of N slots, counter value N + 3
  // lands in slot 3, overwriting the oldest line.
  std::atomic_ref<uint32_t> next(*reinterpret_cast<uint32_t*>(map_ + 4));
  uint32_t index = next.fetch_add(1) % kMaxLines;
  uint8_t* slot = map_ + kHeaderSize + size_t(index) * kSlotSize;
  std::atomic_ref<int64_t> ts(*reinterpret_cast<int64_t*>(slot));
  // Zeroing the stamp first and setting it last lets readLines tell a slot being written from a
  // finished one.
  ts.store(0);
  std::memset(slot + 8, 0, kMaxLineLength);
  std::memcpy(slot + 8, line.data(), line.size());
  ts.store(nowNs());
}

// Reports all of data as written even when the line was empty or cut.
common::Result<size_t> Ringlogger::Write(std::string_view data) {
  WriteLine(data);
  return data.size();
}

namespace {

// The lines of a mapped ring log, oldest first. A slot being written (timestamp 0, or changed
// while its text was copied) is left out.
std::vector<Line> readLines(const uint8_t* map) {
  std::atomic_ref<uint32_t> next(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(map) + 4));
  // The counter names the next slot to fill, which holds the oldest line, so starting there lists
  // lines oldest first.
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
    // A changed stamp after the copy means the slot was rewritten meanwhile.
    if (ts.load() != t) continue;
    out.push_back({t, std::move(line)});
  }
  return out;
}

}  // namespace

std::vector<Line> Ringlogger::Lines() const {
  return readLines(map_);
}

// Read-only, so dumping does not disturb the ring; a wrong size gets its own message.
common::Status Dump(const std::string& path, std::ostream& out) {
  auto file = platform::SharedFileMapping::OpenReadOnly(path, kFileSize);
  if (!file) {
    if (file.error().As<platform::WrongFileSize>())
      return common::Fail(common::Sprintf("%s is not a ring log: wrong size", path));
    return common::Fail(file.error());
  }
  const uint8_t* map = (*file)->Data();
  if (loadLE32(map) != kMagic)
    return common::Fail(common::Sprintf("%s is not a ring log: bad magic", path));
  std::vector<Line> lines = readLines(map);
  // The mapping is released once the lines are copied.
  file->reset();
  for (const Line& l : lines) {
    time_t secs = time_t(l.timestampNs / 1'000'000'000);
    long micros = long(l.timestampNs % 1'000'000'000 / 1000);
    // Times before the epoch leave a negative remainder, so a second is borrowed: -1500 ns gives 0
    // s and -1 µs, then -1 s and 999999 µs.
    if (micros < 0) {
      secs -= 1;
      micros += 1'000'000;
    }
    tm local = platform::LocalTime(secs);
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
  return platform::PreparePrivateDirectory(dir);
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

// Caches only success; after a failure the next call tries again. Tests can preset the value.
common::Result<std::string> RootDirectory() {
  std::lock_guard lk(rootMu);
  std::string& cached = rootCached;
  if (!cached.empty()) return cached;
  auto base = platform::DataDirectoryBase(OSTREL_PRODUCT_ID);
  if (!base) return common::Fail(base.error());
  auto dir = platform::CreateDataDirectory(*base);
  if (!dir) return dir;
  cached = *dir;
  return cached;
}

// Builds the path without creating any directory, falling back to a bare "log.bin" when the base
// is unknown.
std::string DefaultPath() {
  {
    std::lock_guard lk(rootMu);
    if (!rootCached.empty()) return common::JoinPath(rootCached, "log.bin");
  }
  auto base = platform::DataDirectoryBase(OSTREL_PRODUCT_ID);
  return base ? common::JoinPath(*base, "log.bin") : std::string("log.bin");
}

namespace {
std::mutex globalMu;
bool globalDone = false;
common::Status globalResult;
std::shared_ptr<Ringlogger> globalLogger;
}  // namespace

common::Status InitGlobalLogger(std::string_view tag) {
  std::lock_guard lk(globalMu);
  // Runs once: later calls return the first result, failures included.
  if (globalDone) return globalResult;
  globalDone = true;
  auto root = RootDirectory();
  if (!root) return globalResult = common::Fail(root.error());
  auto rl = Ringlogger::NewRinglogger(common::JoinPath(*root, "log.bin"), tag);
  if (!rl) return globalResult = common::Fail(rl.error());
  globalLogger = std::move(*rl);
  // The last line of the old output (console, "logs" folder) says where the lines go now.
  logger::Printf("[awg] further log lines go to the tunnel's ring log %s; read it with \"%s\"",
                 globalLogger->Path(), OSTREL_PRODUCT_ID " --dump-log");
  // The notice above goes to the old output before the switch, so it is the last line there.
  logger::SetOutput(globalLogger);
  logger::SetDateTime(false);
  // What the runtime writes to standard error as the process dies (std::terminate, abort,
  // sanitizer reports) bypasses the logger; the tap copies it into the ring too. The tap's
  // helper process writes through its own copy of this mapping, which shares the file.
  Ringlogger* ring = globalLogger.get();
  // The raw pointer stays valid while globalLogger holds the logger; resetGlobalForTest removes
  // the tap before releasing it.
  auto tapped = platform::TapStandardError([ring](std::string_view line) { ring->WriteLine(line); },
                                           kMaxFatalLineLength);
  if (!tapped)
    logger::Printf("[awg] fatal runtime output stays on standard error only: %v", tapped.error());
  return globalResult = common::Ok();
}

void internal::resetGlobalForTest() {
  // Untapped before the lock and the reset, so the callback cannot reach a logger being released.
  platform::UntapStandardError();
  std::lock_guard lk(globalMu);
  globalDone = false;
  globalResult = common::Ok();
  globalLogger.reset();
}

// Null until InitGlobalLogger succeeds.
Ringlogger* Global() {
  std::lock_guard lk(globalMu);
  return globalLogger.get();
}

}  // namespace ringlogger

/*
 * Implements the line logger and the writer chain behind it. Before Init, a Logger writes to
 * standard error. setUp builds lineFilter → teeWriter → (standard output, file FdWriter) and swaps
 * it into out_ under mu_, together with the header flag and prefix. Init runs setUp at most once,
 * guarded by initMu_, and caches its status. Output assembles header, prefix and message into one
 * string and gives it to the current writer in a single Write under mu_.
 */
#include "core/logger/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/files.h"
#include "platform/fileio.h"

namespace logger {

namespace {

// The number of earlier log files prune keeps. The new file is opened after pruning, so up to six
// exist afterwards.
constexpr size_t kKeepOld = 5;

// A standard stream the process does not have.
class missingWriter : public Writer {
 public:
  explicit missingWriter(std::string name) : name_(std::move(name)) {}
  common::Result<size_t> Write(std::string_view) override {
    // Fails with EBADF without touching any descriptor, so the unused number can later belong to
    // another file safely.
    return common::Fail(common::Error::FromErrno(EBADF, "write", name_));
  }

 private:
  std::string name_;
};

// Appends the last two decimal digits of v, zero-padded: 7 gives "07" and 2024 gives "24". v must
// be non-negative.
void appendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// "2006/01/02 15:04:05 " in local time.
void appendHeader(std::string& out) {
  std::tm tm = platform::LocalTime(std::time(nullptr));
  char buf[32];
  // The year gets four digits; every other field gets exactly two through appendTwo.
  std::snprintf(buf, sizeof buf, "%04d/", tm.tm_year + 1900);
  out += buf;
  appendTwo(out, tm.tm_mon + 1);
  out += '/';
  appendTwo(out, tm.tm_mday);
  out += ' ';
  appendTwo(out, tm.tm_hour);
  out += ':';
  appendTwo(out, tm.tm_min);
  out += ':';
  appendTwo(out, tm.tm_sec);
  out += ' ';
}

}  // namespace

// ---- writers ----

FdWriter::FdWriter(int fd, std::string name, bool owns)
    : fd_(fd), name_(std::move(name)), owns_(owns) {}

FdWriter::~FdWriter() {
  if (owns_ && fd_ >= 0) platform::CloseFd(fd_);
}

// Loops until every byte is written, resuming after a short write. A negative result fails with
// errno, and a zero result fails as EIO so the loop cannot spin. On success it returns
// data.size().
common::Result<size_t> FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    long long r = platform::WriteFd(fd_, data.data() + done, data.size() - done);
    if (r < 0) return common::Fail(common::Error::FromErrno(errno, "write", name_));
    if (r == 0) return common::Fail(common::Error::FromErrno(EIO, "write", name_));
    done += static_cast<size_t>(r);
  }
  return done;
}

std::shared_ptr<Writer> StandardStream(int fd) {
  // The name appears only in error texts: fd 1 and 2 get device names, any other fd gets
  // "/dev/fd/N".
  std::string name = fd == 1   ? "/dev/stdout"
                     : fd == 2 ? "/dev/stderr"
                               : "/dev/fd/" + std::to_string(fd);
  if (!platform::FdIsOpen(fd)) return std::make_shared<missingWriter>(name);
  // Non-owning, so the standard descriptor stays open when the writer is destroyed.
  return std::make_shared<FdWriter>(fd, name, false);
}

common::Result<size_t> teeWriter::Write(std::string_view data) {
  // The standard-output result is discarded; only the file's result reaches the caller.
  if (out_) (void)out_->Write(data);
  return file_->Write(data);
}

// ---- lineFilter ----

const std::vector<std::string> kDropList = {
    "UAPI: Adding allowedip",
    "UAPI: Removing allowedip",
    "IPv4 packet with disallowed source address",
    "IPv6 packet with disallowed source address",
};

bool lineFilter::shouldDrop(std::string_view line) const {
  for (const auto& d : drop_) {
    // A plain substring match anywhere in the line; the trailing newline is part of the line.
    if (line.find(d) != std::string_view::npos) return true;
  }
  return false;
}

// Reports data.size() even when lines were dropped or held back. Example: "a\nb" passes "a\n" and
// keeps "b"; a later "c\n" passes "bc\n".
common::Result<size_t> lineFilter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  size_t start = 0;
  common::Result<size_t> result = data.size();
  for (;;) {
    size_t nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(buf_.data() + start, nl + 1 - start);
    // start moves past the line before it is written, so a failing line is erased with the rest.
    // Whole lines after it stay in buf_ for the next Write.
    start = nl + 1;
    if (shouldDrop(line)) continue;
    auto w = inner_->Write(line);
    if (!w) {
      result = common::Fail(w.error());
      break;
    }
  }
  buf_.erase(0, start);
  return result;
}

// ---- Logger ----

Logger::Logger() : out_(StandardStream(2)) {}

void Logger::Output(std::string_view msg) {
  std::lock_guard lock(mu_);
  std::string line;
  // The extra 24 bytes cover the 20-byte date header and the added newline.
  line.reserve(msg.size() + prefix_.size() + 24);
  if (dateTime_) appendHeader(line);
  line += prefix_;
  line += msg;
  // An empty message still produces a line: the header and prefix followed by "\n".
  if (line.empty() || line.back() != '\n') line += '\n';
  // A null out_ silently drops the line.
  if (out_) (void)out_->Write(line);
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

std::shared_ptr<Writer> Logger::GetOutput() const {
  std::lock_guard lock(mu_);
  return out_;
}

void Logger::SetDateTime(bool on) {
  std::lock_guard lock(mu_);
  dateTime_ = on;
}

void Logger::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

std::string Logger::Prefix() const {
  std::lock_guard lock(mu_);
  return prefix_;
}

// initMu_ is separate from mu_, so Output keeps working while setUp runs, and setUp can take mu_
// without deadlock. A failed result is cached as well and never retried.
common::Status Logger::Init(const common::Result<std::string>& exePath) {
  std::lock_guard lock(initMu_);
  if (!initDone_) {
    initResult_ = setUp(exePath);
    initDone_ = true;
  }
  return initResult_;
}

common::Status Logger::setUp(const common::Result<std::string>& exePath) {
  if (!exePath) return common::Fail(exePath.error());
  std::string dir = common::JoinPath(common::DirName(*exePath), "logs");

  // Log lines carry the account's request id: the folder is private to the user, also when an
  // earlier version made it 0755. (The files keep their own modes.) Parents are ordinary.
  auto made = common::MkdirAll(common::DirName(dir), 0755);
  if (made) made = common::MkdirAll(dir, 0700);
  if (!made) return made;
  if (auto own = platform::RestrictToOwner(dir); !own) return own;
  // Pruning runs before the new file is opened, so the new file never counts against kKeepOld.
  auto pruned = internal::prune(dir, kKeepOld);
  if (!pruned) return pruned;

  std::string path = common::JoinPath(dir, internal::logFileName(std::time(nullptr)));
  auto opened = platform::OpenForAppend(path, 0644);
  if (!opened) return common::Fail(opened.error());
  int fd = *opened;
  auto file = std::make_shared<FdWriter>(fd, path, true);
  // The filter sits before the tee, so dropped lines reach neither standard output nor the file.
  auto filter =
      std::make_shared<lineFilter>(std::make_shared<teeWriter>(StandardStream(1), file), kDropList);
  // Nothing is installed until every step has succeeded; each earlier failure returns before this
  // point.
  std::lock_guard lock(mu_);
  out_ = std::move(filter);
  dateTime_ = true;
  prefix_ = "[app] ";
  return common::Ok();
}

Logger& Default() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* const logger = new Logger();
  return *logger;
}

common::Status Init() {
  return Default().Init(internal::executablePath());
}

// ---- helpers ----

namespace internal {

common::Result<std::string> executablePath() {
  return platform::RunningExecutablePath();
}

common::Status prune(const std::string& dir, size_t keep) {
  auto entries = platform::ListDir(dir);
  if (!entries) return common::Fail(entries.error());
  std::vector<platform::DirEntry> logs;
  for (auto& e : *entries) {
    if (!e.name.starts_with("logs-") || !e.name.ends_with(".txt") || e.isDir) continue;
    logs.push_back(std::move(e));
  }
  if (logs.size() <= keep) return common::Ok();
  // Newest first: entries with a known time sort before those without, then by descending mtime.
  // Everything from index keep onward is removed, and failed removals are ignored.
  auto newer = [](const platform::DirEntry& a, const platform::DirEntry& b) {
    if (a.haveTime != b.haveTime) return a.haveTime;
    return a.mtimeNs > b.mtimeNs;
  };
  std::sort(logs.begin(), logs.end(), newer);
  for (size_t i = keep; i < logs.size(); ++i)
    (void)common::RemoveFile(common::JoinPath(dir, logs[i].name));
  return common::Ok();
}

std::string logFileName(long long unixSeconds) {
  std::tm tm = platform::LocalTime(static_cast<std::time_t>(unixSeconds));
  char buf[64];
  // Every field is zero-padded, so all names share the same fixed layout.
  std::snprintf(buf, sizeof buf, "logs-%04d%02d%02d-%02d%02d%02d.txt", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace internal

}  // namespace logger

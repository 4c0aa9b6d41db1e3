#include "core/logger/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace logger {

namespace {

constexpr size_t kKeepOld = 5;

// A standard stream the process does not have.
class missingWriter : public Writer {
 public:
  explicit missingWriter(std::string name) : name_(std::move(name)) {}
  common::Result<size_t> Write(std::string_view) override {
    return common::Fail(common::Error::FromErrno(EBADF, "write", name_));
  }

 private:
  std::string name_;
};

// write(2) with SIGPIPE held back on this thread, so that a closed pipe gives EPIPE instead of
// ending the process. A SIGPIPE raised by this write is consumed; one already pending is kept.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t r;
  do {
    r = ::write(fd, p, n);
  } while (r < 0 && errno == EINTR);
  int err = errno;
  if (r < 0 && err == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

void appendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// "2006/01/02 15:04:05 " in local time.
void appendHeader(std::string& out) {
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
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

// Creates dir (with `mode`) and its missing parents (0755).
common::Status mkdirAll(const std::string& dir, mode_t mode = 0755) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return common::Ok();
    return common::Fail(common::Error::FromErrno(ENOTDIR, "mkdir", dir));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = mkdirAll(dir.substr(0, slash));
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return common::Fail(common::Error::FromErrno(errno, "mkdir", dir));
  }
  return common::Ok();
}

}  // namespace

// ---- writers ----

FdWriter::FdWriter(int fd, std::string name, bool owns)
    : fd_(fd), name_(std::move(name)), owns_(owns) {}

FdWriter::~FdWriter() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

common::Result<size_t> FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t r = writeNoSigpipe(fd_, data.data() + done, data.size() - done);
    if (r < 0) return common::Fail(common::Error::FromErrno(errno, "write", name_));
    if (r == 0) return common::Fail(common::Error::FromErrno(EIO, "write", name_));
    done += static_cast<size_t>(r);
  }
  return done;
}

std::shared_ptr<Writer> StandardStream(int fd) {
  std::string name = fd == 1   ? "/dev/stdout"
                     : fd == 2 ? "/dev/stderr"
                               : "/dev/fd/" + std::to_string(fd);
  if (::fcntl(fd, F_GETFD) < 0) return std::make_shared<missingWriter>(name);
  return std::make_shared<FdWriter>(fd, name, false);
}

common::Result<size_t> teeWriter::Write(std::string_view data) {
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
    if (line.find(d) != std::string_view::npos) return true;
  }
  return false;
}

common::Result<size_t> lineFilter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
  size_t start = 0;
  common::Result<size_t> result = data.size();
  for (;;) {
    size_t nl = buf_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(buf_.data() + start, nl + 1 - start);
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
  line.reserve(msg.size() + prefix_.size() + 24);
  if (dateTime_) appendHeader(line);
  line += prefix_;
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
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
  std::string exe = *exePath;
  size_t slash = exe.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "" : exe.substr(0, slash);
  dir += "/logs";

  auto made = mkdirAll(dir, 0700);
  if (!made) return made;
  // Log lines carry the account's request id: the folder is private to the user, also when an
  // earlier version made it 0755. (The files keep their own modes.)
  if (struct stat st{}; ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
                        (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return common::Fail(common::Error::FromErrno(errno, "chmod", dir));
  auto pruned = internal::prune(dir, kKeepOld);
  if (!pruned) return pruned;

  std::string path = dir + "/" + internal::logFileName(::time(nullptr));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  // Keep the file off the standard descriptor numbers: a process started without standard
  // output would otherwise get the log file as its standard output and every line twice.
  if (fd <= 2) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    if (moved < 0) return common::Fail(common::Error::FromErrno(err, "open", path));
    fd = moved;
  }
  auto file = std::make_shared<FdWriter>(fd, path, true);
  auto filter =
      std::make_shared<lineFilter>(std::make_shared<teeWriter>(StandardStream(1), file), kDropList);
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
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return common::Fail(common::Error::FromErrno(errno, "readlink", "/proc/self/exe"));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

common::Status prune(const std::string& dir, size_t keep) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return common::Fail(common::Error::FromErrno(errno, "open", dir));
  struct entry {
    std::string path;
    bool haveTime;
    struct timespec mtime;
  };
  std::vector<entry> logs;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      int err = errno;
      if (err != 0) {
        ::closedir(d);
        return common::Fail(common::Error::FromErrno(err, "readdirent", dir));
      }
      break;
    }
    std::string_view name = de->d_name;
    if (!name.starts_with("logs-") || !name.ends_with(".txt")) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st;
    bool haveTime = ::lstat(path.c_str(), &st) == 0;
    if (haveTime && S_ISDIR(st.st_mode)) continue;
    if (!haveTime && de->d_type == DT_DIR) continue;
    logs.push_back({std::move(path), haveTime, haveTime ? st.st_mtim : timespec{0, 0}});
  }
  ::closedir(d);
  if (logs.size() <= keep) return common::Ok();
  auto newer = [](const entry& a, const entry& b) {
    if (a.haveTime != b.haveTime) return a.haveTime;
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  };
  std::sort(logs.begin(), logs.end(), newer);
  for (size_t i = keep; i < logs.size(); ++i) ::unlink(logs[i].path.c_str());
  return common::Ok();
}

std::string logFileName(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "logs-%04d%02d%02d-%02d%02d%02d.txt", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace internal

}  // namespace logger

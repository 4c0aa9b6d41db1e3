#pragma once
// The process-wide line logger. Every module logs through logger::Printf; until Init runs the
// lines go to standard error with a date and time header. Init adds a per-start file in a "logs"
// folder beside the executable, keeps standard output as a second copy and filters out the
// high-volume device engine lines. The in-process tunnel service later takes the logger over
// through SetOutput, SetDateTime and SetPrefix.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"

namespace logger {

// A destination for log bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  // Takes the bytes; gives how many were taken, or the failure.
  virtual common::Result<size_t> Write(std::string_view data) = 0;
};

// Writes to a file descriptor, retrying short writes. A broken pipe fails the write instead of
// ending the process. An owning writer closes the descriptor when destroyed.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name, bool owns);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  common::Result<size_t> Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
  bool owns_;
};

// Standard output or standard error as they are now. A stream the process was started without
// gets a writer that always fails, so that log lines never land in whatever file later takes
// that descriptor number.
std::shared_ptr<Writer> StandardStream(int fd);

// Gives every kept line to `out` and `file` independently: the result is the file's, so a
// missing or broken standard output never keeps a line from the file.
class teeWriter : public Writer {
 public:
  teeWriter(std::shared_ptr<Writer> out, std::shared_ptr<Writer> file)
      : out_(std::move(out)), file_(std::move(file)) {}
  common::Result<size_t> Write(std::string_view data) override;

 private:
  std::shared_ptr<Writer> out_;
  std::shared_ptr<Writer> file_;
};

// The lines a line contains any of is discarded (the device engine's per-peer-update and
// per-rejected-packet lines).
extern const std::vector<std::string> kDropList;

// Splits what it receives into lines and passes on every whole line that is not on the drop
// list; a trailing incomplete line waits for the rest.
class lineFilter : public Writer {
 public:
  lineFilter(std::shared_ptr<Writer> inner, std::vector<std::string> drop)
      : inner_(std::move(inner)), drop_(std::move(drop)) {}
  common::Result<size_t> Write(std::string_view data) override;
  bool shouldDrop(std::string_view line) const;

 private:
  std::shared_ptr<Writer> inner_;
  std::vector<std::string> drop_;
  std::mutex mu_;
  std::string buf_;
};

// One line logger: a writer, an optional local date and time header and a prefix placed after
// the header, before the message. Whole lines are written under one lock, so lines from
// different threads never interleave.
class Logger {
 public:
  // The platform default: standard error, date and time header, no prefix.
  Logger();
  explicit Logger(std::shared_ptr<Writer> out) : out_(std::move(out)) {}

  // Writes one line; a line break is added when the message lacks one. Write errors are
  // ignored: there is nowhere left to report them.
  void Output(std::string_view msg);

  template <class... Args>
  void Printf(std::string_view fmt, const Args&... args) {
    Output(common::Sprintf(fmt, args...));
  }

  // Sets the logging up for the executable at exePath: the "logs" folder beside it, pruning,
  // the new file, the filter. Runs once per logger; later calls give the first call's result.
  // A failure (including a failed executable lookup) leaves the logger as it was.
  common::Status Init(const common::Result<std::string>& exePath);

  void SetOutput(std::shared_ptr<Writer> out);
  std::shared_ptr<Writer> GetOutput() const;
  void SetDateTime(bool on);
  void SetPrefix(std::string prefix);
  std::string Prefix() const;

 private:
  common::Status setUp(const common::Result<std::string>& exePath);

  mutable std::mutex mu_;
  std::shared_ptr<Writer> out_;
  bool dateTime_ = true;
  std::string prefix_;

  std::mutex initMu_;
  bool initDone_ = false;
  common::Status initResult_;
};

// The process-wide logger.
Logger& Default();

template <class... Args>
void Printf(std::string_view fmt, const Args&... args) {
  Default().Output(common::Sprintf(fmt, args...));
}

// Sets the process-wide logger up beside the running executable, once per process.
common::Status Init();

// Hooks for the tunnel service's hand-over.
inline void SetOutput(std::shared_ptr<Writer> out) {
  Default().SetOutput(std::move(out));
}
inline void SetDateTime(bool on) {
  Default().SetDateTime(on);
}
inline void SetPrefix(std::string prefix) {
  Default().SetPrefix(std::move(prefix));
}

namespace internal {

// The running executable's full path.
common::Result<std::string> executablePath();

// Removes all but the `keep` newest "logs-*.txt" files of dir.
common::Status prune(const std::string& dir, size_t keep);

// "logs-YYYYMMDD-HHMMSS.txt" for the local time t.
std::string logFileName(long long unixSeconds);

}  // namespace internal

}  // namespace logger

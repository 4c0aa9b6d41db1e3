#pragma once
// The ring log: a memory-mapped file of 2048 line slots that any number of threads (and
// processes) write without a lock. Layout, little-endian, exactly kFileSize bytes:
//
//   offset 0   u32 magic 0xBADBABE
//   offset 4   u32 next line number (the slot is this number modulo 2048)
//   offset 8   2048 slots of 520 bytes: i64 timestamp (ns since the Unix epoch, 0 = empty),
//              then 512 bytes of NUL-terminated text "[TAG] message"
//
// Once the tunnel service starts, the process-wide logger writes here instead of its file; the
// last line of the old output names this file. The file and its folder are the owner's alone.
// `ostrel --dump-log` prints it (Dump).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "core/logger/logger.h"
#include "platform/filemap.h"

namespace ringlogger {

constexpr uint32_t kMagic = 0xBADBABE;
constexpr size_t kMaxLines = 2048;
constexpr size_t kMaxLineLength = 512;
constexpr size_t kSlotSize = 8 + kMaxLineLength;
constexpr size_t kHeaderSize = 8;
constexpr size_t kFileSize = kHeaderSize + kMaxLines * kSlotSize;  // 1064968
constexpr size_t kMaxTagLength = 5;
// Standard error's lines reach the ring in pieces of at most this many bytes, so that a piece
// and the tag fit in one slot.
constexpr size_t kMaxFatalLineLength = 503;

// The text a slot receives for one line: "[tag] " and the trimmed message, cut so that the text
// and its NUL fit in the slot. Empty when the trimmed message is empty (nothing is written).
std::string formatLine(std::string_view tag, std::string_view message);

struct Line {
  int64_t timestampNs = 0;
  std::string text;
};

class Ringlogger : public logger::Writer {
 public:
  // Opens or creates the file, sets its length and maps it; a file without the magic is
  // cleared. The tag is at most 5 characters.
  static common::Result<std::unique_ptr<Ringlogger>> NewRinglogger(const std::string& path,
                                                                   std::string_view tag);
  ~Ringlogger() override;
  Ringlogger(const Ringlogger&) = delete;
  Ringlogger& operator=(const Ringlogger&) = delete;

  // Writes the bytes as one line (trimmed; nothing for blank input). Never fails.
  common::Result<size_t> Write(std::string_view data) override;
  void WriteLine(std::string_view message);

  // The written lines, oldest first.
  std::vector<Line> Lines() const;
  const std::string& Path() const { return path_; }

 private:
  Ringlogger(std::string path, std::string tag, std::unique_ptr<platform::SharedFileMapping> file)
      : path_(std::move(path)), tag_(std::move(tag)), file_(std::move(file)), map_(file_->Data()) {}
  std::string path_;
  std::string tag_;
  std::unique_ptr<platform::SharedFileMapping> file_;
  uint8_t* map_;
};

// The folder of the ring log (platform::DataDirectoryBase): "<Program Files>\AmneziaWG\Data"
// for an elevated process on Windows, /var/lib/<product> for root on Linux, else the product's
// folder under the user's local state folder. Created on first use, remembered after the first
// success. It must be a real folder of its owner, not a link (platform::CreateDataDirectory).
common::Result<std::string> RootDirectory();

// The ring log file of this process's user: RootDirectory's "log.bin", found without creating
// anything.
std::string DefaultPath();

// Prints the lines of a ring log file, oldest first, one per line: local time with
// microseconds, ": ", the text. Reads the file without changing it; a file that is not a ring
// log gives an error and prints nothing.
common::Status Dump(const std::string& path, std::ostream& out);

// Once per process: opens "log.bin" in RootDirectory() and makes it the output of the
// process-wide logger, without the logger's date and time header, and taps standard error so
// that fatal runtime output reaches the ring as well (platform::TapStandardError). Later calls
// give the first call's result and change nothing.
common::Status InitGlobalLogger(std::string_view tag);

// The ring log installed by InitGlobalLogger, or nullptr.
Ringlogger* Global();

namespace internal {
// RootDirectory for a given base folder (tests): platform::PreparePrivateDirectory.
common::Result<std::string> prepareDirectory(const std::string& dir);
// Makes RootDirectory give this folder (tests keep the ring log out of the system's folders).
void setRootDirectoryForTest(std::string dir);
// Forgets the logger installed by InitGlobalLogger (and gives standard error back) so that a
// test can install another.
void resetGlobalForTest();
}  // namespace internal

}  // namespace ringlogger

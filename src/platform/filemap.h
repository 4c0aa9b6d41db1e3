#pragma once
// A file mapped into memory and shared with every process that maps the same file: the ring
// log's storage. Writes through the mapping reach the file without further calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace platform {

// Payload of the error of OpenReadOnly for a file that is no regular file of the asked size.
struct WrongFileSize {};

class SharedFileMapping {
 public:
  // Opens or creates the file for reading and writing, sets its length to `size` bytes and maps
  // all of it. A link or anything but a regular file is refused, and so is (Linux) a file of
  // another user: "<path> is not a file of this user". Linux: created 0600, and a file of ours
  // that others could read is narrowed to 0600. Windows: the file has its folder's access.
  static common::Result<std::unique_ptr<SharedFileMapping>> OpenReadWrite(const std::string& path,
                                                                          size_t size);
  // Maps an existing file for reading without changing it. A file that is not a regular file
  // of exactly `size` bytes fails with a WrongFileSize payload (and a text naming the path).
  static common::Result<std::unique_ptr<SharedFileMapping>> OpenReadOnly(const std::string& path,
                                                                         size_t size);
  ~SharedFileMapping();
  SharedFileMapping(const SharedFileMapping&) = delete;
  SharedFileMapping& operator=(const SharedFileMapping&) = delete;

  uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  // Writes the mapped pages to the file now (they get there anyway; this is for a fresh
  // header that must be on disk before anyone relies on it).
  void Flush();

 private:
  SharedFileMapping(uint8_t* data, size_t size, intptr_t file, intptr_t mapping)
      : data_(data), size_(size), file_(file), mapping_(mapping) {}
  uint8_t* data_;
  size_t size_;
  intptr_t file_;                      // the open file (a descriptor or a handle)
  [[maybe_unused]] intptr_t mapping_;  // the mapping object where the system has one
};

}  // namespace platform

/*
 * Maps a file into memory, shared with other processes that map it. OpenReadWrite opens or creates
 * the file, checks that it is a regular file owned by this user, narrows its mode, sets its size
 * and keeps the descriptor until destruction. OpenReadOnly requires the file to have exactly the
 * given size, maps it read-only and closes the descriptor at once. The destructor unmaps the
 * memory and closes any kept descriptor, and Flush writes the pages back synchronously.
 */
#include "platform/filemap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/format.h"

namespace platform {

common::Result<std::unique_ptr<SharedFileMapping>> SharedFileMapping::OpenReadWrite(
    const std::string& path, size_t size) {
  // O_NOFOLLOW refuses a link as the last path component; mode 0600 applies only when the file is
  // created.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  // The ring log carries the tunnel's diagnostics: a file someone else planted (and could read)
  // is refused, and one of ours that others could read is narrowed.
  struct stat st {};
  // fstat on the opened descriptor checks the same file that will be mapped, not a path that could
  // change in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return common::Fail(common::Sprintf("%s is not a file of this user", path));
  }
  // Group or other bits are narrowed on the open descriptor.
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return common::Fail(common::Error::FromErrno(err, "chmod", path));
  }
  // The file is grown or cut to exactly size; bytes added by growing read as zero.
  if (::ftruncate(fd, off_t(size)) != 0) {
    int err = errno;
    ::close(fd);
    return common::Fail(common::Error::FromErrno(err, "truncate", path));
  }
  // MAP_SHARED makes writes reach the file and every other process mapping it.
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    int err = errno;
    ::close(fd);
    return common::Fail(common::Error::FromErrno(err, "mmap", path));
  }
  // This mapping keeps its descriptor open until the destructor closes it.
  return std::unique_ptr<SharedFileMapping>(
      new SharedFileMapping(static_cast<uint8_t*>(m), size, fd, -1));
}

common::Result<std::unique_ptr<SharedFileMapping>> SharedFileMapping::OpenReadOnly(
    const std::string& path, size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", path));
  struct stat st {};
  // A failed fstat, a non-regular file or a wrong size all carry the WrongFileSize payload instead
  // of an errno.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) != size) {
    ::close(fd);
    return common::Fail(
        common::Error::WithPayload(path + ": not a file of the expected size", WrongFileSize{}));
  }
  void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  // errno is saved before close can overwrite it.
  int err = errno;
  // The mapping keeps the file's pages; the descriptor is no longer needed.
  ::close(fd);
  if (m == MAP_FAILED) return common::Fail(common::Error::FromErrno(err, "mmap", path));
  return std::unique_ptr<SharedFileMapping>(
      new SharedFileMapping(static_cast<uint8_t*>(m), size, -1, -1));
}

SharedFileMapping::~SharedFileMapping() {
  ::munmap(data_, size_);
  // Only a mapping opened read-write holds a descriptor here.
  if (file_ >= 0) ::close(static_cast<int>(file_));
}

// MS_SYNC returns only after the mapped pages have been written to the file.
void SharedFileMapping::Flush() {
  ::msync(data_, size_, MS_SYNC);
}

}  // namespace platform

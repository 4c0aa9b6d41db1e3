// Archive bytes and entry names from the outside: the unpacking must never write outside its
// folder, never make a symbolic link or a set-user/group-id file, and never crash.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/updater/updater.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string root;
  if (root.empty()) {
    std::string t = "/tmp/updater-zip-fuzz-XXXXXX";
    if (!::mkdtemp(t.data())) std::abort();
    root = t;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
  }
  const std::string archive = root + "/in.zip";
  const std::string dest = root + "/payload";
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::create_directories(dest);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)updater::unzip(archive, dest, nullptr, 1 << 20);

  for (const auto& e : fs::directory_iterator(root))
    if (e.path() != archive && e.path() != dest) std::abort();  // something landed beside it
  for (auto it = fs::recursive_directory_iterator(dest, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) || (st.st_mode & (S_ISUID | S_ISGID))) std::abort();
  }
  return 0;
}

#pragma once
// What the updater's tests share: files with modes, zip archives made in memory, Ed25519 key
// pairs and a small HTTP server on loopback.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <zip.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/updater/updater.h"
#include "core/version/version.h"
#include "platform/test_env.h"

namespace updater_test {

namespace fs = std::filesystem;
using testenv::TempDir;

// Writes a file with the given permission bits (Windows keeps only the read-only one).
inline void writeFile(const std::string& path, const std::string& data, unsigned mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  fs::permissions(path, static_cast<fs::perms>(mode & 07777), fs::perm_options::replace);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Entry {
  std::string name;
  std::string data;
  uint32_t mode = 0100755;  // unix mode bits as a zip tool stores them
};

// A zip archive in memory, with unix modes in the external attributes.
inline std::string makeZip(const std::vector<Entry>& entries) {
  TempDir tmp;
  std::string path = tmp / "a.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with("/")) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      char* copy = static_cast<char*>(malloc(e.data.size() + 1));
      memcpy(copy, e.data.data(), e.data.size());
      zip_source_t* src = zip_source_buffer(za, copy, e.data.size(), 1);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     e.mode << 16);
  }
  EXPECT_EQ(zip_close(za), 0);
  return readFile(path);
}

// Program bytes that carry version v in a version slot, as a build stamps it.
inline std::string programWithVersion(const std::string& v) {
  std::string slot = std::string(OSTREL_VERSION_SLOT_MARKER) + v;
  slot.resize(version::kVersionSlotSize, '\0');
  return "program bytes " + slot + " more bytes";
}

struct KeyPair {
  updater::PublicKey pub{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sec{};
  KeyPair() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pub.data(), sec.data());
  }
  std::string sign(const std::string& data) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         sec.data());
    return sig;
  }
};

// A tiny HTTP server on loopback with a few routes.
class Server {
 public:
  Server() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Server() {
    srv_.stop();
    th_.join();
  }
  httplib::Server& srv() { return srv_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

inline int stagingFolders(const std::string& tmp) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("awg-update-")) ++n;
  return n;
}

}  // namespace updater_test

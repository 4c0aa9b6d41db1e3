#pragma once
// Small helpers for tests that touch the file system and the environment, on both systems.

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "platform/environment.h"

namespace testenv {

// A fresh folder in the system's temporary folder, removed with everything in it at the end
// of the scope. Named at random: test programs of one run share the temporary folder.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      std::filesystem::path p = tmp / ("ostrel-test-" + std::to_string(rd() % 1000000000u));
      if (std::filesystem::create_directory(p, ec)) path_ = utf8(p);
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(std::u8string(path_.begin(), path_.end())),
                                ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  static std::string utf8(const std::filesystem::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
  }
  std::string path_;
};

// Sets (or, with nullopt, removes) an environment variable and restores it at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(platform::GetEnv(name_)) {
    platform::SetEnv(name_, value);
  }
  ~ScopedEnv() { platform::SetEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testenv

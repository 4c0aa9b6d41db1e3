/*
 * Gives each ring log test its own temporary folder: SetUp makes it and copies its path into dir_,
 * and TearDown drops it. readFile returns a file's bytes whole, building the path from UTF-8 so
 * non-ASCII names open alike on both systems.
 */
#pragma once
// A scratch folder for each ring log test, on both systems.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/test_env.h"

namespace ringlogger {

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<testenv::TempDir>();
    ASSERT_FALSE(tmp_->path().empty());
    dir_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }

  static std::string readFile(const std::string& p) {
    std::ifstream f(std::filesystem::path(std::u8string(p.begin(), p.end())), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::unique_ptr<testenv::TempDir> tmp_;
  std::string dir_;
};

}  // namespace ringlogger

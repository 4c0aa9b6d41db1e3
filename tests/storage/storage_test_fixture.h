/*
 * Gives each test a storage named ostrel inside a fresh temporary folder that is set as APPDATA.
 * TearDown restores the variable, and tmp_ removes the folder when the fixture is destroyed.
 */
#pragma once
// A storage in a fresh application-data folder (APPDATA pointed at a scratch folder).

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/storage/storage.h"
#include "platform/test_env.h"

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    appData_.emplace("APPDATA", root_);
    auto s = storage::NewFileStorage("ostrel");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    s_ = *s;
  }
  void TearDown() override { appData_.reset(); }
  // Reads the whole file in binary mode, so the bytes compare exactly with no line-ending
  // translation.
  static std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  testenv::TempDir tmp_;
  std::optional<testenv::ScopedEnv> appData_;
  std::string root_;
  std::shared_ptr<storage::FileStorage> s_;
};

#pragma once
// A private registry store for one test: a file in a scratch folder on Linux, a volatile subtree
// of the current user's hive on Windows. Its keys are deleted before the folder goes.

#include <string>

#include "platform/registry.h"
#include "platform/test_env.h"

namespace testreg {

class Store {
 public:
  Store() : file_(dir_ / "reg/registry.json") {}
  ~Store() {
    platform::Registry reg(file_);
    (void)reg.DeleteTree("HKCU");
    (void)reg.DeleteTree("HKLM");
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  const std::string& file() const { return file_; }
  const testenv::TempDir& dir() const { return dir_; }

 private:
  testenv::TempDir dir_;
  std::string file_;
};

}  // namespace testreg

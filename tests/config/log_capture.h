/*
 * Swaps the logger's output for an in-memory sink on construction and restores the previous writer
 * on destruction, so overlapping captures must end in reverse order; the sink's mutex lets Text
 * read while other threads write.
 */
#pragma once
// Captures the process-wide log for the scope of a test.

#include <memory>
#include <mutex>
#include <string>

#include "core/logger/logger.h"

namespace testlog {

class Capture {
 public:
  Capture() : sink_(std::make_shared<Sink>()) {
    old_ = logger::Default().GetOutput();
    logger::SetOutput(sink_);
  }
  ~Capture() { logger::SetOutput(old_); }
  std::string Text() const {
    std::lock_guard lk(sink_->mu);
    return sink_->text;
  }
  bool Has(const std::string& needle) const { return Text().find(needle) != std::string::npos; }

 private:
  struct Sink : logger::Writer {
    std::mutex mu;
    std::string text;
    // Keeps every byte and reports the whole length as written.
    common::Result<size_t> Write(std::string_view data) override {
      std::lock_guard lk(mu);
      text.append(data);
      return data.size();
    }
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<logger::Writer> old_;
};

}  // namespace testlog

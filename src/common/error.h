#pragma once
// Errors are values: a text, an optional wrapped cause and an optional typed payload
// (an APIError, an errno), so that callers can find a service error inside a wrapped one.

#include <any>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "common/expected.h"

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error carrying a typed value that callers can recover with As<T>().
  template <class T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.payload_ = std::make_shared<const std::any>(std::move(payload));
    return e;
  }

  // An error whose text already renders the cause (as "%w" does) and that keeps the cause
  // reachable for As<T>() and Is().
  static Error Wrap(std::string text, Error cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // An error from a system call's errno: the text is "<op> <path>: <strerror>" as the
  // system's own file errors read; Errno() gives the code back.
  static Error FromErrno(int err, const std::string& op, const std::string& path);

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }

  // The first payload of type T along the chain of causes, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e; e = e->cause_.get()) {
      if (e->payload_) {
        if (const T* p = std::any_cast<T>(e->payload_.get())) return p;
      }
    }
    return nullptr;
  }

  // The errno of a system error along the chain, or 0.
  int Errno() const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> payload_;
};

// The errno payload of Error::FromErrno.
struct SysErrno {
  int code = 0;
};

template <class T>
using Result = expected<T, Error>;

// For operations that produce nothing but may fail.
using Status = expected<void, Error>;

// Write failures as `return Fail(...)` (not std::unexpected) so that the code also builds where
// the standard library lacks std::expected.
inline unexpected<Error> Fail(std::string text) {
  return unexpected<Error>(Error(std::move(text)));
}
inline unexpected<Error> Fail(Error e) {
  return unexpected<Error>(std::move(e));
}

inline Status Ok() {
  return {};
}

}  // namespace common

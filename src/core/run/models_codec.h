#pragma once
// The bridge's JSON codec: arguments and results cross through the record layer, with its rules
// for records and plain values (strict kinds, case-insensitive keys, null handling).

#include <string>
#include <string_view>

#include "common/error.h"
#include "core/models/json.h"
#include "core/models/record.h"

namespace run {

struct ModelsCodec {
  template <class T>
  static common::Result<T> Decode(std::string_view text) {
    return models::Unmarshal<T>(text);
  }
  template <class T>
  static std::string Encode(const T& value) {
    return models::Marshal(value);
  }
};

}  // namespace run

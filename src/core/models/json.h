#pragma once
// JSON reading and writing with the rules every service record follows:
// keys matched without regard to letter case with a later duplicate winning, strict kinds,
// null versus absent, omitted-when-empty, declared key order, HTML-safe escaping.
//
//   models::Unmarshal<T>(text) -> common::Result<T>
//   models::Marshal(value)       compact text
//   models::MarshalIndent(value) two-space indented text (the stored file format)
//
// T is a record declared with OSTREL_RECORD (core/models/record.h) or a plain value: std::string,
// bool, int64_t, double, FlexFloat64, std::vector, std::map<std::string, T>, std::optional.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace models {

struct JsonMember;

// A parsed JSON document that keeps object members in document order, duplicates included,
// so that the record reader can apply "later duplicate wins" across letter case.
struct JsonValue {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Number kinds: integer literal (no fraction or exponent) fits int64 / uint64.
  bool isInt = false;
  bool isUint = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string str;  // string value, or the literal text of a number
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Deepest nesting accepted; deeper documents are refused instead of exhausting the stack.
inline constexpr int kMaxDepth = 1000;

common::Result<JsonValue> ParseJSON(std::string_view text);

// The kind name used in error texts ("string", "number", "object", ...).
const char* KindName(JsonValue::Kind k);

namespace internal {
// Appends s as a JSON string with Go's HTML-safe escaping (<, >, & and U+2028/U+2029 escaped,
// invalid UTF-8 replaced by U+FFFD).
void appendString(std::string& out, std::string_view s);
// Appends a float the way Go's encoder does ('f' form, 'e' form below 1e-6 or from 1e21).
void appendFloat(std::string& out, double v);
// Case-insensitive key comparison with Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
}  // namespace internal

}  // namespace models

#include "core/models/record.h"

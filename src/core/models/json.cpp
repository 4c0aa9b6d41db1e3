/*
 * Parses JSON text into the JsonValue tree and supplies the encoding and decoding helpers the
 * model records use. ParseJSON drives the nlohmann SAX parser into Builder, which keeps an
 * explicit stack of open containers, so depth is capped at kMaxDepth instead of resting on the
 * call stack. Object members keep document order, and repeated keys are all kept. The internal
 * helpers write strings and floats in a fixed escaped form, compare text case-insensitively rune
 * by rune, and turn mismatches into error texts.
 */
#include "core/models/json.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/format.h"
#include "core/models/records.h"

namespace models {

namespace {

// Builds a JsonValue from parser events without recursion; members keep document order.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonValue root;
  std::string error;
  // Set before parsing; parse_error uses it to tell a truncated input from a bad token.
  size_t inputSize = 0;

  bool null() override { return put(JsonValue{}); }
  bool boolean(bool v) override {
    JsonValue j;
    j.kind = JsonValue::Kind::Bool;
    j.boolean = v;
    return put(std::move(j));
  }
  // Every view of the number is filled: a negative value gets isUint false and u 0. str holds the
  // decimal text that typeError quotes.
  bool number_integer(number_integer_t v) override {
    JsonValue j;
    j.kind = JsonValue::Kind::Number;
    j.isInt = true;
    j.i = v;
    j.isUint = v >= 0;
    j.u = v >= 0 ? static_cast<uint64_t>(v) : 0;
    j.d = static_cast<double>(v);
    j.str = std::to_string(v);
    return put(std::move(j));
  }
  // A value above INT64_MAX, such as 18446744073709551615, gets isUint true, isInt false and i 0;
  // d is the nearest double.
  bool number_unsigned(number_unsigned_t v) override {
    JsonValue j;
    j.kind = JsonValue::Kind::Number;
    j.isUint = true;
    j.u = v;
    j.isInt = v <= static_cast<uint64_t>(INT64_MAX);
    j.i = j.isInt ? static_cast<int64_t>(v) : 0;
    j.d = static_cast<double>(v);
    j.str = std::to_string(v);
    return put(std::move(j));
  }
  // isInt and isUint stay false. str keeps the number as written, so "1.50" stays "1.50" instead
  // of being reformatted.
  bool number_float(number_float_t v, const string_t& raw) override {
    JsonValue j;
    j.kind = JsonValue::Kind::Number;
    j.d = v;
    j.str = raw;
    return put(std::move(j));
  }
  bool string(string_t& v) override {
    JsonValue j;
    j.kind = JsonValue::Kind::String;
    j.str = std::move(v);
    return put(std::move(j));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    JsonValue j;
    j.kind = JsonValue::Kind::Object;
    return open(std::move(j));
  }
  // The key waits in pendingKey_ until its value arrives. put consumes it for a scalar, and open
  // saves it on keys_ for a container.
  bool key(string_t& k) override {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    JsonValue j;
    j.kind = JsonValue::Kind::Array;
    return open(std::move(j));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& ex) override {
    (void)token;
    // The library's bracketed identifier is cut off so that only the readable message remains.
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    // An error positioned at or past the last byte is reported as truncated input instead of as a
    // syntax error.
    if (pos >= inputSize) {
      error = "unexpected end of JSON input";
    } else {
      error = "invalid JSON: " + what;
    }
    return false;
  }

 private:
  // Open containers, innermost last; a value is built in place and moved up when closed.
  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
  std::string pendingKey_;
  bool haveRoot_ = false;

  // With no open container the value becomes root. Inside an array it is appended; inside an
  // object it is paired with the pending key.
  bool put(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      haveRoot_ = true;
      return true;
    }
    JsonValue& top = stack_.back();
    if (top.kind == JsonValue::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.push_back(JsonMember{std::move(pendingKey_), std::move(v)});
      pendingKey_.clear();
    }
    return true;
  }
  bool open(JsonValue v) {
    // The check comes before the push, so at most kMaxDepth containers are ever open at once.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error = "invalid JSON: exceeded max depth";
      return false;
    }
    // The key that named this container is saved, so close can attach the finished container to
    // its parent under that key.
    keys_.push_back(std::move(pendingKey_));
    pendingKey_.clear();
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    // The container's own key is restored first, because put reads pendingKey_ when the parent is
    // an object.
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    pendingKey_ = std::move(keys_.back());
    keys_.pop_back();
    return put(std::move(v));
  }
};

int32_t foldRune(int32_t c) {
  // Two runes fold equal when their lower (or upper) forms match.
  return utf8proc_tolower(c);
}

}  // namespace

const char* KindName(JsonValue::Kind k) {
  switch (k) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return "bool";
    case JsonValue::Kind::Number:
      return "number";
    case JsonValue::Kind::String:
      return "string";
    case JsonValue::Kind::Array:
      return "array";
    case JsonValue::Kind::Object:
      return "object";
  }
  return "value";
}

common::Result<JsonValue> ParseJSON(std::string_view text) {
  Builder b;
  b.inputSize = text.size();
  bool ok = false;
  try {
    // Strict mode makes any text after the first value an error. Exceptions thrown by the library
    // are caught, and a message already set by parse_error takes precedence.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    if (b.error.empty()) b.error = std::string("invalid JSON: ") + e.what();
  }
  if (!ok) {
    // A failure without any recorded message, for example from an empty input, becomes "unexpected
    // end of JSON input".
    return common::Fail(b.error.empty() ? "unexpected end of JSON input" : b.error);
  }
  return std::move(b.root);
}

namespace internal {

void appendString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    int32_t cp = 0;
    size_t n = common::DecodeRune(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // Not representable in JSON; readers refuse such values, so this is never reached in
    // practice. null keeps the output well-formed.
    out += "null";
    return;
  }
  char buf[400];
  double a = std::fabs(v);
  // Exponent form applies only to nonzero values below 1e-6 or from 1e21 up. Example: 1e21 gives
  // "1e+21", while 0.5 and 1e20 are written in full.
  bool expForm = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         expForm ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (expForm) {
    // e-07 -> e-7, as the reference encoder writes it.
    auto e = s.find('e');
    // Applies only when exactly two exponent digits follow the sign and the first is '0':
    // "1.5e-07" becomes "1.5e-7", while "1e+21" and "1e-100" are untouched.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4) {
      s.erase(e + 2, 1);
    }
  }
  out += s;
}

// i and j advance separately, so runes whose folded forms differ in byte length can still match.
// Undecodable bytes must be identical, and both strings must end together.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int32_t ca = 0, cb = 0;
    size_t na = common::DecodeRune(a, i, &ca);
    size_t nb = common::DecodeRune(b, j, &cb);
    if (na == 0 || nb == 0) {
      if (a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    // Runes match when they are identical, share a lowercase form or share an uppercase form.
    if (ca != cb && foldRune(ca) != foldRune(cb) && utf8proc_toupper(ca) != utf8proc_toupper(cb))
      return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

// Example: the number 3 at top "Config" and path "port" gives "json: cannot unmarshal number 3
// into field Config.port of type uint16".
common::Error typeError(const JsonValue& v, const ReadCtx& ctx, std::string_view typeName) {
  std::string what = KindName(v.kind);
  if (v.kind == JsonValue::Kind::Number) what = "number " + v.str;
  std::string where = ctx.path.empty() ? "value" : "field " + ctx.top + "." + ctx.path;
  return common::Error("json: cannot unmarshal " + what + " into " + where + " of type " +
                       std::string(typeName));
}

// Reads a number or the text of a string. Any other kind is turned into its literal or kind name,
// which then fails to parse.
common::Status readFlexFloat(const JsonValue& v, FlexFloat64& out, const ReadCtx& ctx) {
  std::string text;
  switch (v.kind) {
    case JsonValue::Kind::String:
      text = v.str;
      break;
    case JsonValue::Kind::Number:
      text = v.str;
      break;
    case JsonValue::Kind::Null:
      text = "null";
      break;
    case JsonValue::Kind::Bool:
      text = v.boolean ? "true" : "false";
      break;
    default:
      text = KindName(v.kind);
      break;
  }
  std::string_view t = text;
  std::string_view body = t;
  // from_chars rejects a leading '+', so one is dropped here: "+2.5" reads as 2.5, while "+",
  // "++1" and "-+1" are refused.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  bool ok = !body.empty() && r.ec == std::errc() && r.ptr == body.data() + body.size() &&
            !(body.size() > 1 && body[0] == '-' && body[1] == '+');
  // Infinities and NaN cannot be written back as JSON: they are refused like any other
  // unreadable number.
  if (!ok || !std::isfinite(d)) {
    std::string where = ctx.path.empty() ? "" : " (field " + ctx.top + "." + ctx.path + ")";
    return common::Fail(
        common::Errorf("strconv.ParseFloat: parsing %q: invalid syntax%s", text, where));
  }
  // out is changed only on success; a refused value leaves the previous Value in place.
  out.Value = d;
  return {};
}

}  // namespace internal

void FormatValue(std::string& out, const FlexFloat64& v, const common::FmtSpec& opts) {
  // The inner double is formatted with the same specification as a plain double.
  common::FormatValue(out, v.Value, opts);
}

std::string ErrorText(const APIError& e) {
  return common::Sprintf("API Error [%s]: %s", e.Code, e.LocalizedMessage);
}

std::string ErrorText(const std::optional<APIError>& e) {
  // An absent error gives an empty text, not a formatted one.
  return e ? ErrorText(*e) : "";
}

common::Error AsError(const APIError& e) {
  // The message is the ErrorText form, and the APIError travels with it as the payload.
  return common::Error::WithPayload(ErrorText(e), e);
}

}  // namespace models

/*
 * Derives JSON reading, JSON writing and %v text for each record from its one field table.
 * OSTREL_RECORD puts a name function and a constexpr tuple of Field entries in the record's
 * namespace. The templates here reach them by an unqualified call on a null const R*, which
 * argument-dependent lookup resolves, and walk the tuple with std::apply. Reading goes through
 * Unmarshal, UnmarshalInto or FromJSONValue into readValue, which picks a rule per type at compile
 * time and carries a ReadCtx for error paths. Writing goes through Marshal or MarshalIndent into
 * one Writer whose depth sets indentation, with keys in table order.
 */
#pragma once
// The declarative record layer: a record is a plain struct plus one field table,
//
//   struct User { std::string Email; };
//   OSTREL_RECORD(User, OSTREL_FIELD(Email, "email"))
//
// written in the record's own namespace. OSTREL_FIELD_OMIT marks "omitted when empty"; a field of
// type std::optional<T> is "may be null". The table drives reading, writing and %v/%+v texts.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "core/models/json.h"

namespace models {

// Only kOmitEmpty exists, and only writeRecord tests it, so reading treats omit-empty fields like
// any other.
enum FieldFlags : unsigned { kNoFlags = 0, kOmitEmpty = 1 };

// One table entry: name is the C++ member name printed by %+v, key is the JSON key matched and
// written, ptr selects the member and flags holds FieldFlags bits.
template <class R, class M>
struct Field {
  const char* name;
  const char* key;
  M R::*ptr;
  unsigned flags;
};

template <class R, class M>
constexpr Field<R, M> makeField(const char* name, const char* key, M R::*ptr, unsigned flags) {
  return Field<R, M>{name, key, ptr, flags};
}

// Must stand in the record's own namespace, since callers find these functions only by
// argument-dependent lookup on const Type*. Self lets OSTREL_FIELD write &Self::Member, and the
// generated FormatValue routes printing to FormatRecord.
#define OSTREL_RECORD(Type, ...)                                                         \
  inline constexpr const char* ostrelRecordName(const Type*) {                           \
    return #Type;                                                                        \
  }                                                                                      \
  inline constexpr auto ostrelRecordFields(const Type*) {                                \
    using Self = Type;                                                                   \
    return std::make_tuple(__VA_ARGS__);                                                 \
  }                                                                                      \
  inline void FormatValue(std::string& out, const Type& v, const ::common::FmtSpec& s) { \
    ::models::FormatRecord(out, v, s);                                                   \
  }

#define OSTREL_FIELD(Member, Key) \
  ::models::makeField(#Member, Key, &Self::Member, ::models::kNoFlags)
#define OSTREL_FIELD_OMIT(Member, Key) \
  ::models::makeField(#Member, Key, &Self::Member, ::models::kOmitEmpty)

template <class T>
concept Record = requires(const T* p) {
  ostrelRecordFields(p);
  ostrelRecordName(p);
};

// A number the service sends either as a JSON number or as a JSON text holding a number.
struct FlexFloat64 {
  // Whatever form it was read in, writeValue writes it back as a JSON number through appendFloat,
  // and isEmptyValue counts 0 as empty.
  double Value = 0;
  bool operator==(const FlexFloat64&) const = default;
};

void FormatValue(std::string& out, const FlexFloat64& v, const common::FmtSpec& opts);

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isStringMap : std::false_type {};
template <class V, class C, class A>
struct isStringMap<std::map<std::string, V, C, A>> : std::true_type {};

namespace internal {

// Where a read is in the document, for error texts.
struct ReadCtx {
  std::string top;   // record type at the top
  std::string path;  // dotted key path below it
};

common::Error typeError(const JsonValue& v, const ReadCtx& ctx, std::string_view typeName);
common::Status readFlexFloat(const JsonValue& v, FlexFloat64& out, const ReadCtx& ctx);

// Names the expected type in Go's spelling for error texts: std::optional<std::vector<int64_t>>
// gives "*[]int64", and every signed integer type is called "int64".
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, FlexFloat64>)
    return "FlexFloat64";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else if constexpr (std::is_integral_v<T>)
    return std::is_signed_v<T> ? "int64" : "uint64";
  else if constexpr (isOptional<T>::value)
    return "*" + typeName<typename T::value_type>();
  else if constexpr (isVector<T>::value)
    return "[]" + typeName<typename T::value_type>();
  else if constexpr (isStringMap<T>::value)
    return "map[string]" + typeName<typename T::mapped_type>();
  else if constexpr (Record<T>)
    return ostrelRecordName(static_cast<const T*>(nullptr));
  else
    return "value";
}

template <class T>
common::Status readValue(const JsonValue& v, T& out, const ReadCtx& ctx);

// Members are taken in document order, so when two keys reach the same field the later one is read
// last and its value stays. Members matching no field are skipped without error. A failing member
// ends the read, and fields read before it stay changed.
template <Record R>
common::Status readRecord(const JsonValue& v, R& out, const ReadCtx& ctx) {
  if (v.kind == JsonValue::Kind::Null) return {};  // null leaves a record as it is
  if (v.kind != JsonValue::Kind::Object) return common::Fail(typeError(v, ctx, typeName<R>()));
  constexpr auto fields = ostrelRecordFields(static_cast<const R*>(nullptr));
  for (const JsonMember& m : v.members) {
    const std::string& key = m.key;
    const JsonValue& val = m.value;
    // An exact match wins over a case-insensitive one, as in the reference decoder.
    bool exact = false;
    // If any field key equals this key byte for byte, only that field may take it. Otherwise the
    // first field in table order whose key matches under equalFold takes it, so "EMAIL" fills the
    // field keyed "email". The done flag keeps one member from feeding two fields.
    std::apply([&](const auto&... f) { exact = ((key == f.key) || ...); }, fields);
    common::Status st;
    bool done = false;
    auto tryField = [&](const auto& f) {
      if (done) return;
      if (exact ? key != f.key : !equalFold(key, f.key)) return;
      done = true;
      // The Request field User, keyed "user", reading its "email" gives the path "user.email"; at
      // the top the path is just the key.
      ReadCtx sub{ctx.top, ctx.path.empty() ? std::string(f.key) : ctx.path + "." + f.key};
      st = readValue(val, out.*(f.ptr), sub);
    };
    std::apply([&](const auto&... f) { (tryField(f), ...); }, fields);
    if (!st) return st;
  }
  return {};
}

template <class T>
common::Status readValue(const JsonValue& v, T& out, const ReadCtx& ctx) {
  using K = JsonValue::Kind;
  if constexpr (isOptional<T>::value) {
    if (v.kind == K::Null) {
      out.reset();
      return {};
    }
    // An optional already holding a value is read into in place, so with UnmarshalInto a nested
    // record keeps the fields the text leaves out; only an empty optional is default-built first.
    if (!out) out.emplace();
    return readValue(v, *out, ctx);
  } else if constexpr (std::is_same_v<T, FlexFloat64>) {
    return readFlexFloat(v, out, ctx);
  } else if constexpr (Record<T>) {
    return readRecord(v, out, ctx);
  } else {
    // null changes nothing for strings, numbers and bools, so the default or the value already
    // there stays.
    if (v.kind == K::Null) {
      // null empties lists and maps and leaves other values as they are.
      if constexpr (isVector<T>::value || isStringMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.kind != K::String) return common::Fail(typeError(v, ctx, typeName<T>()));
      out = v.str;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.kind != K::Bool) return common::Fail(typeError(v, ctx, typeName<T>()));
      out = v.boolean;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.kind != K::Number) return common::Fail(typeError(v, ctx, typeName<T>()));
      out = static_cast<T>(v.d);
    } else if constexpr (std::is_integral_v<T>) {
      if (v.kind != K::Number) return common::Fail(typeError(v, ctx, typeName<T>()));
      if constexpr (std::is_signed_v<T>) {
        // Signed targets need an integer literal within int64, so 1.0, 1e3 and 9223372036854775808
        // are type errors; unsigned targets need one within uint64, so -1 fails.
        if (!v.isInt) return common::Fail(typeError(v, ctx, typeName<T>()));
        out = static_cast<T>(v.i);
      } else {
        if (!v.isUint) return common::Fail(typeError(v, ctx, typeName<T>()));
        out = static_cast<T>(v.u);
      }
    } else if constexpr (isVector<T>::value) {
      if (v.kind != K::Array) return common::Fail(typeError(v, ctx, typeName<T>()));
      // Elements go into a fresh list that replaces out only after every element succeeds. A
      // failing element leaves out as it was, and a successful read replaces earlier elements
      // instead of merging.
      T list;
      list.resize(v.items.size());
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (auto st = readValue(v.items[i], list[i], ctx); !st) return st;
      }
      out = std::move(list);
    } else if constexpr (isStringMap<T>::value) {
      if (v.kind != K::Object) return common::Fail(typeError(v, ctx, typeName<T>()));
      // Maps merge: each key in the text is read on top of its current value, or on a
      // value-initialized one, and keys absent from the text stay. An error keeps the keys stored
      // before it.
      for (const JsonMember& m : v.members) {
        typename T::mapped_type item{};
        if (auto it = out.find(m.key); it != out.end()) item = it->second;
        if (auto st = readValue(m.value, item, ctx); !st) return st;
        out[m.key] = std::move(item);
      }
    } else {
      static_assert(sizeof(T) == 0, "type without a JSON reading rule");
    }
    return {};
  }
}

// ---- writing ----

struct Writer {
  std::string out;
  bool indent = false;
  int depth = 0;
  void newline() {
    if (!indent) return;
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }
};

// The omit-empty test: nullopt, empty text, false, zero, FlexFloat64 zero and empty lists or maps
// count as empty. An optional holding "" or 0 does not, and a record never does.
template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (isOptional<T>::value)
    return !v.has_value();
  else if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (std::is_same_v<T, FlexFloat64>)
    return v.Value == 0;
  else if constexpr (isVector<T>::value || isStringMap<T>::value)
    return v.empty();
  else
    return false;  // records are never empty
}

template <class T>
void writeValue(Writer& w, const T& v);

template <Record R>
void writeRecord(Writer& w, const R& r) {
  constexpr auto fields = ostrelRecordFields(static_cast<const R*>(nullptr));
  w.out += '{';
  // depth rises before the members so each newline indents them one step, and drops before the
  // closing newline so the brace returns to the parent's column. One field gives {, newline, two
  // spaces, "email": "a", newline, }. With no member written, the record is just {}.
  ++w.depth;
  bool any = false;
  auto one = [&](const auto& f) {
    const auto& val = r.*(f.ptr);
    if ((f.flags & kOmitEmpty) && isEmptyValue(val)) return;
    if (any) w.out += ',';
    any = true;
    w.newline();
    appendString(w.out, f.key);
    w.out += w.indent ? ": " : ":";
    writeValue(w, val);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, fields);
  --w.depth;
  if (any) w.newline();
  w.out += '}';
}

template <class T>
void writeValue(Writer& w, const T& v) {
  if constexpr (isOptional<T>::value) {
    // nullopt is written as null, so an optional field without OMIT always appears, as "key":null.
    if (!v)
      w.out += "null";
    else
      writeValue(w, *v);
  } else if constexpr (Record<T>) {
    writeRecord(w, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    appendString(w.out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, FlexFloat64>) {
    appendFloat(w.out, v.Value);
  } else if constexpr (std::is_floating_point_v<T>) {
    appendFloat(w.out, static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.out += std::to_string(v);
  } else if constexpr (isVector<T>::value) {
    w.out += '[';
    ++w.depth;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) w.out += ',';
      w.newline();
      writeValue(w, v[i]);
    }
    --w.depth;
    if (!v.empty()) w.newline();
    w.out += ']';
  } else if constexpr (isStringMap<T>::value) {
    // std::map iterates in byte order: keys come out sorted.
    w.out += '{';
    ++w.depth;
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) w.out += ',';
      first = false;
      w.newline();
      appendString(w.out, k);
      w.out += w.indent ? ": " : ":";
      writeValue(w, val);
    }
    --w.depth;
    if (!v.empty()) w.newline();
    w.out += '}';
  } else {
    static_assert(sizeof(T) == 0, "type without a JSON writing rule");
  }
}

}  // namespace internal

template <class T>
common::Result<T> Unmarshal(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return common::Fail(doc.error());
  // Starts from a value-initialized T, so keys absent from the text keep their defaults.
  // typeName<T>() becomes the top of every error context.
  T out{};
  internal::ReadCtx ctx{internal::typeName<T>(), ""};
  if (auto st = internal::readValue(*doc, out, ctx); !st) return common::Fail(st.error());
  return out;
}

// Reads into an existing value, as the reference decoder does (fields absent from the text keep
// their values).
template <class T>
common::Status UnmarshalInto(std::string_view text, T& out) {
  auto doc = ParseJSON(text);
  if (!doc) return common::Fail(doc.error());
  internal::ReadCtx ctx{internal::typeName<T>(), ""};
  return internal::readValue(*doc, out, ctx);
}

template <class T>
common::Result<T> FromJSONValue(const JsonValue& v) {
  T out{};
  internal::ReadCtx ctx{internal::typeName<T>(), ""};
  if (auto st = internal::readValue(v, out, ctx); !st) return common::Fail(st.error());
  return out;
}

template <class T>
std::string Marshal(const T& v) {
  internal::Writer w;
  internal::writeValue(w, v);
  return std::move(w.out);
}

template <class T>
std::string MarshalIndent(const T& v) {
  internal::Writer w;
  w.indent = true;
  internal::writeValue(w, v);
  return std::move(w.out);
}

// %v prints {v1 v2}, %+v prints {Name:v1 Other:v2}.
template <class R>
void FormatRecord(std::string& out, const R& r, const common::FmtSpec& opts) {
  constexpr auto fields = ostrelRecordFields(static_cast<const R*>(nullptr));
  out += '{';
  bool first = true;
  auto one = [&](const auto& f) {
    if (!first) out += ' ';
    first = false;
    if (opts.plus) {
      out += f.name;
      out += ':';
    }
    using common::FormatValue;
    // The using-declaration plus argument-dependent lookup lets each field use common's
    // FormatValue or a record's own, so nested records print as nested braces. User{"a@b"} prints
    // {a@b} under %v and {Email:a@b} under %+v, using member names, not keys.
    FormatValue(out, r.*(f.ptr), opts);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, fields);
  out += '}';
}

}  // namespace models

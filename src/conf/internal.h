#pragma once
// Helpers shared by the parser, the writer and their tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace conf::internal {

std::string Base64Encode(const uint8_t* p, size_t n);
// Standard alphabet with padding; errors read "illegal base64 data at input byte N".
common::Result<std::vector<uint8_t>> Base64Decode(std::string_view s);

// Decimal integer with an optional sign; errors read
// `strconv.Atoi: parsing "<text>": invalid syntax` (or "value out of range").
common::Result<int64_t> ParseInt(std::string_view s);
// Unsigned decimal integer of at most `bits` bits; errors read
// `strconv.ParseUint: parsing "<text>": invalid syntax` (or "value out of range").
common::Result<uint64_t> ParseUint(std::string_view s, int bits);

// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Lower-cases every character (simple case mapping); invalid UTF-8 bytes become U+FFFD.
std::string ToLower(std::string_view s);

// Re-encodings tried for texts of unknown encoding.
std::string DecodeUTF8Lossy(std::string_view s);
enum class ByteOrder { kBig, kLittle };
// UTF-16 of the given byte order; with honourBOM a leading mark picks the order and is removed.
std::string DecodeUTF16(std::string_view s, ByteOrder order, bool honourBOM);

}  // namespace conf::internal

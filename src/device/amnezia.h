#pragma once
// The AmneziaWG extensions on top of WireGuard's messages: junk datagrams before an initiation,
// random prefixes per message type, replaced message type fields (single values or ranges) and
// "special" datagrams built from templates. All at their defaults this is plain WireGuard.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace device {

// Limits of the settings, kept together so that they are easy to correct.
namespace awglimits {
constexpr size_t kMaxSize = 1280;        // jmin, jmax, s1..s4
constexpr uint32_t kMaxJunkCount = 128;  // jc
constexpr size_t kMaxTagLen = 1000;      // N of <r N>, <rc N>, <rd N>
constexpr size_t kMaxSpecialLen = 1024;  // a whole special datagram
}  // namespace awglimits

enum class MsgType { kInitiation = 0, kResponse = 1, kCookie = 2, kTransport = 3, kNone = 4 };

constexpr size_t kInitiationLen = 148;
constexpr size_t kResponseLen = 92;
constexpr size_t kCookieLen = 64;
constexpr size_t kTransportMinLen = 32;

struct HeaderRange {
  uint32_t min = 0;
  uint32_t max = 0;
  bool Contains(uint32_t v) const { return v >= min && v <= max; }
  bool operator==(const HeaderRange&) const = default;
};

// Parses "5" or "5-10".
common::Result<HeaderRange> ParseHeaderRange(std::string_view text);
std::string FormatHeaderRange(const HeaderRange& r);

// One special datagram template: a list of tags.
class SpecialTemplate {
 public:
  struct Tag {
    enum Kind { kBytes, kRandom, kRandomLetters, kRandomDigits, kTimestamp } kind = kBytes;
    std::string bytes;  // kBytes
    size_t n = 0;       // random kinds
  };
  // Parses "<b 0x…><r N><rc N><rd N><t>" written back to back; refuses anything else.
  static common::Result<SpecialTemplate> Parse(std::string_view text);
  // A fresh datagram; `unixTime` feeds <t>.
  std::string Generate(uint32_t unixTime) const;
  const std::string& Text() const { return text_; }
  size_t Size() const { return size_; }

 private:
  std::string text_;
  std::vector<Tag> tags_;
  size_t size_ = 0;
};

struct AwgSettings {
  uint32_t jc = 0, jmin = 0, jmax = 0;
  uint32_t s[4] = {0, 0, 0, 0};
  HeaderRange h[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  std::optional<SpecialTemplate> i[5];

  // The combination is refused when the message types could not be told apart.
  common::Status Validate() const;
  bool IsDefault() const;

  // The message type of a received (unwrapped) datagram, with its prefix length; kNone drops it.
  MsgType Classify(std::span<const uint8_t> d) const;
  // A header value for an outgoing message of type t.
  uint32_t DrawHeader(MsgType t) const;
};

// Little-endian helpers for the wire format.
inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32;
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, uint32_t(v));
  StoreLE32(p + 4, uint32_t(v >> 32));
}

}  // namespace device

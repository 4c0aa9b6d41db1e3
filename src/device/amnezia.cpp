/*
 * Implements the AmneziaWG helpers: header ranges are parsed and printed, and special datagram
 * templates are checked once into a list of tags and a byte count that Generate then replays.
 * AwgSettings validates a combination, classifies received datagrams and draws outgoing headers.
 * Classify and DrawHeader both index s and h by the numeric value of MsgType, so that enum's order
 * must match the arrays and kBaseLen.
 */
#include "device/amnezia.h"

#include <charconv>

#include "common/format.h"
#include "device/crypto.h"

namespace device {
namespace {

// Accepts only a whole decimal string. Empty text, trailing characters such as "5x" and values
// above 4294967295 all fail.
common::Result<uint32_t> ParseU32(std::string_view t) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size())
    return common::Fail(common::Sprintf("invalid number %q", t));
  return v;
}

// Indexed by MsgType 0 to 2 as exact lengths; entry 3 is only the minimum transport length.
const size_t kBaseLen[4] = {kInitiationLen, kResponseLen, kCookieLen, kTransportMinLen};

// Uniform over all 32-bit values because all four bytes are random.
uint32_t RandomU32() {
  uint8_t b[4];
  crypto::RandomBytes(b, 4);
  return LoadLE32(b);
}

}  // namespace

// For example, "7" gives {7,7} and "10-20" gives {10,20}. "20-10" fails, and so does "-5" because
// its start is empty. Both halves are parsed before either is checked, so the start's error is the
// one reported.
common::Result<HeaderRange> ParseHeaderRange(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto v = ParseU32(text);
    if (!v) return common::Fail(v.error());
    return HeaderRange{*v, *v};
  }
  auto a = ParseU32(text.substr(0, dash));
  auto b = ParseU32(text.substr(dash + 1));
  if (!a) return common::Fail(a.error());
  if (!b) return common::Fail(b.error());
  if (*a > *b) return common::Fail(common::Sprintf("invalid range %q: start above end", text));
  return HeaderRange{*a, *b};
}

// Inverse of ParseHeaderRange: {7,7} prints as "7".
std::string FormatHeaderRange(const HeaderRange& r) {
  if (r.min == r.max) return std::to_string(r.min);
  return std::to_string(r.min) + "-" + std::to_string(r.max);
}

// For example, "<b 0xAB01><r 4>" gives a two-byte kBytes tag and a kRandom tag of 4, so size_ is
// 6. A tag's name ends at its first space, and everything after that space is its argument.
common::Result<SpecialTemplate> SpecialTemplate::Parse(std::string_view text) {
  SpecialTemplate t;
  t.text_ = std::string(text);
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != '<')
      return common::Fail(
          common::Sprintf("invalid special packet template: expected '<' at %d", pos));
    size_t end = text.find('>', pos);
    if (end == std::string_view::npos)
      return common::Fail("invalid special packet template: missing '>'");
    std::string_view body = text.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    auto sp = body.find(' ');
    std::string_view name = body.substr(0, sp);
    // A tag without a space gets an empty argument, so "<t>" passes and "<t 1>" falls through to
    // the unknown-tag error.
    std::string_view arg = sp == std::string_view::npos ? std::string_view() : body.substr(sp + 1);
    Tag tag;
    if (name == "b") {
      if (arg.size() < 2 || arg[0] != '0' || (arg[1] != 'x' && arg[1] != 'X'))
        return common::Fail("invalid special packet template: <b> needs a 0x… hex value");
      arg.remove_prefix(2);
      if (arg.empty() || arg.size() % 2 != 0)
        return common::Fail("invalid special packet template: odd or empty hex in <b>");
      for (size_t i = 0; i < arg.size(); i += 2) {
        uint8_t v = 0;
        auto [p, ec] = std::from_chars(arg.data() + i, arg.data() + i + 2, v, 16);
        if (ec != std::errc() || p != arg.data() + i + 2)
          return common::Fail("invalid special packet template: bad hex in <b>");
        tag.bytes.push_back(char(v));
      }
      tag.kind = Tag::kBytes;
      t.size_ += tag.bytes.size();
    } else if (name == "r" || name == "rc" || name == "rd") {
      auto n = ParseU32(arg);
      // An empty argument, as in "<r>", fails the parse and is rejected here.
      if (!n || *n < 1 || *n > awglimits::kMaxTagLen)
        return common::Fail(
            common::Sprintf("invalid special packet template: <%s> needs a length from 1 to %d",
                            name, awglimits::kMaxTagLen));
      tag.kind = name == "r"    ? Tag::kRandom
                 : name == "rc" ? Tag::kRandomLetters
                                : Tag::kRandomDigits;
      tag.n = *n;
      t.size_ += *n;
    } else if (name == "t" && arg.empty()) {
      tag.kind = Tag::kTimestamp;
      t.size_ += 4;
    } else if (name == "c") {
      return common::Fail("invalid special packet template: the <c> counter tag is not supported");
    } else {
      return common::Fail(common::Sprintf("invalid special packet template: unknown tag %q", body));
    }
    t.tags_.push_back(std::move(tag));
    // The size is checked after every tag, so an oversized template fails as soon as the running
    // total passes the limit.
    if (t.size_ > awglimits::kMaxSpecialLen)
      return common::Fail(common::Sprintf("invalid special packet template: longer than %d bytes",
                                          awglimits::kMaxSpecialLen));
  }
  // Reached for empty text, since the loop never runs.
  if (t.tags_.empty()) return common::Fail("invalid special packet template: empty");
  return t;
}

// Each tag appends exactly the bytes Parse counted, so the result is always Size() long.
std::string SpecialTemplate::Generate(uint32_t unixTime) const {
  std::string out;
  out.reserve(size_);
  for (const Tag& tag : tags_) {
    switch (tag.kind) {
      case Tag::kBytes:
        out += tag.bytes;
        break;
      case Tag::kRandom: {
        size_t at = out.size();
        out.resize(at + tag.n);
        crypto::RandomBytes(reinterpret_cast<uint8_t*>(out.data() + at), tag.n);
        break;
      }
      case Tag::kRandomLetters:
      case Tag::kRandomDigits: {
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        for (size_t k = 0; k < tag.n; k++) {
          uint8_t b;
          crypto::RandomBytes(&b, 1);
          // 52 and 10 leave a small bias that does not matter for cover traffic.
          out += tag.kind == Tag::kRandomLetters ? letters[b % 52] : char('0' + b % 10);
        }
        break;
      }
      case Tag::kTimestamp:
        // Written big-endian, unlike the little-endian helpers used for headers.
        out += char(unixTime >> 24);
        out += char(unixTime >> 16);
        out += char(unixTime >> 8);
        out += char(unixTime);
        break;
    }
  }
  return out;
}

common::Status AwgSettings::Validate() const {
  if (jmin > jmax)
    return common::Fail(common::Sprintf("jmin (%d) must not exceed jmax (%d)", jmin, jmax));
  if (jc > awglimits::kMaxJunkCount)
    return common::Fail(
        common::Sprintf("jc (%d) must not exceed %d", jc, awglimits::kMaxJunkCount));
  if (jmax > awglimits::kMaxSize)
    return common::Fail(common::Sprintf("jmax (%d) must not exceed %d", jmax, awglimits::kMaxSize));
  for (int k = 0; k < 4; k++) {
    if (s[k] > awglimits::kMaxSize)
      return common::Fail(
          common::Sprintf("s%d (%d) must not exceed %d", k + 1, s[k], awglimits::kMaxSize));
  }
  // For example, s1=0 with s2=56 gives 148 on both sides and is refused.
  if (s[0] + kInitiationLen == s[1] + kResponseLen)
    return common::Fail(
        "s1 + 148 must differ from s2 + 92: initiations and responses would look alike");
  for (int a = 0; a < 4; a++) {
    for (int b = a + 1; b < 4; b++) {
      // Two ranges intersect when each starts no later than the other ends, so {1,5} and {5,9}
      // count as overlapping.
      if (h[a].min <= h[b].max && h[b].min <= h[a].max)
        return common::Fail(common::Sprintf("h%d and h%d overlap", a + 1, b + 1));
    }
  }
  return common::Ok();
}

// Only i, s, h and jc are compared; jmin and jmax are ignored.
bool AwgSettings::IsDefault() const {
  AwgSettings d;
  for (int k = 0; k < 5; k++) {
    if (i[k]) return false;
  }
  for (int k = 0; k < 4; k++) {
    if (s[k] != 0 || !(h[k] == d.h[k])) return false;
  }
  return jc == 0;
}

MsgType AwgSettings::Classify(std::span<const uint8_t> d) const {
  for (int k = 0; k < 3; k++) {
    // With s1=10, only a 158-byte datagram whose bytes 10 to 13 fall in h[0] counts as an
    // initiation. The size test comes first, so the header read stays inside d.
    if (d.size() == s[k] + kBaseLen[k] && h[k].Contains(LoadLE32(d.data() + s[k])))
      return MsgType(k);
  }
  // Transport datagrams vary in length, so only a minimum length is required.
  if (d.size() >= s[3] + kTransportMinLen && h[3].Contains(LoadLE32(d.data() + s[3])))
    return MsgType::kTransport;
  return MsgType::kNone;
}

uint32_t AwgSettings::DrawHeader(MsgType t) const {
  // t must be one of the four real types, because h has no entry for kNone.
  const HeaderRange& r = h[int(t)];
  if (r.min == r.max) return r.min;
  uint64_t span = uint64_t(r.max) - r.min + 1;
  // Rejection sampling keeps the draw uniform over wide ranges.
  uint64_t limit = (uint64_t(1) << 32) - ((uint64_t(1) << 32) % span);
  for (;;) {
    uint64_t v = RandomU32();
    if (v < limit) return uint32_t(r.min + v % span);
  }
}

}  // namespace device

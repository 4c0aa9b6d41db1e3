#include "device/obfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "device/crypto.h"

namespace device {
namespace {

Obfuscator::Key KeyOf(uint8_t fill) {
  Obfuscator::Key k;
  k.fill(fill);
  return k;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  // A deterministic pattern that wraps mod 256. Different seeds give different contents for
  // different sizes.
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7);
  return v;
}

// Copies the wire bytes into a mutable buffer because UnwrapInPlace rewrites them. A refused
// datagram and an empty inner datagram both return an empty vector, so callers tell them apart by
// *ok.
std::vector<uint8_t> Unwrap(const Obfuscator& o, const std::string& wire, bool* ok) {
  std::vector<uint8_t> buf(wire.begin(), wire.end());
  auto inner = Obfuscator::UnwrapInPlace(o.Snapshot(), buf.data(), buf.size());
  *ok = inner.has_value();
  if (!inner) return {};
  return std::vector<uint8_t>(inner->begin(), inner->end());
}

TEST(Obfuscator, RoundTripsEverySizeAndKeepsWireSizesInRange) {
  Obfuscator o;
  o.SetKey(KeyOf(0x5a));
  // The sizes straddle the 800-byte threshold. 789 + 10 = 799 takes the small-datagram branch,
  // while 790 + 10 = 800 does not.
  for (size_t n : {0, 1, 32, 92, 148, 789, 790, 791, 1000, 1400, 1490, 4000}) {
    auto d = Bytes(n, uint8_t(n));
    for (int rep = 0; rep < 50; rep++) {
      auto w = o.Wrap(d);
      ASSERT_TRUE(w.has_value());
      size_t len = w->size();
      // The 10 bytes are the 8-byte salt plus the 2-byte padding length.
      if (n + 10 < 800) {
        // Small datagrams are padded up to a target of 800..1500 bytes.
        EXPECT_GE(len, 800u) << n;
        EXPECT_LE(len, 1500u) << n;
      } else {
        // Either the drawn target (above the datagram) or 0..50 bytes of extra padding.
        EXPECT_GE(len, n + 10) << n;
        // The upper bound is whichever is larger: a drawn target of at most 1500, or the bare size
        // plus at most 50. For 4000 bytes that gives 4060.
        EXPECT_LE(len, std::max<size_t>(1500, n + 10 + 50)) << n;
      }
      bool ok = false;
      EXPECT_EQ(Unwrap(o, *w, &ok), d);
      EXPECT_TRUE(ok);
    }
  }
}

TEST(Obfuscator, LargeDatagramGetsOnlySmallPaddingWhenTargetIsBelow) {
  Obfuscator o;
  o.SetKey(KeyOf(1));
  auto d = Bytes(1400);
  std::set<size_t> sizes;
  for (int rep = 0; rep < 2000; rep++) sizes.insert(o.Wrap(d)->size());
  // Targets 800..1410 give 0..50 bytes of padding (1410..1460); higher targets give the target.
  EXPECT_EQ(*sizes.begin(), 1410u);
  EXPECT_LE(*sizes.rbegin(), 1500u);
  // The top of the 0..50 extra-padding range, or one below it, must show up among the draws.
  EXPECT_TRUE(sizes.count(1460) || sizes.count(1459));
}

TEST(Obfuscator, InitiationSizedDatagramHasFreshSaltEveryTime) {
  Obfuscator o;
  o.SetKey(KeyOf(2));
  auto d = Bytes(148);
  std::set<std::string> salts;
  for (int rep = 0; rep < 100; rep++) {
    auto w = o.Wrap(d);
    ASSERT_GE(w->size(), 800u);
    ASSERT_LE(w->size(), 1500u);
    // The first 8 wire bytes are the salt, and 100 wraps must give 100 distinct salts.
    salts.insert(w->substr(0, 8));
  }
  EXPECT_EQ(salts.size(), 100u);
}

TEST(Obfuscator, MaskIsBlake2sOfKeyAndSalt) {
  // Decode one wrapped datagram by hand from the wire format's definition.
  Obfuscator o;
  Obfuscator::Key key = KeyOf(0x33);
  o.SetKey(key);
  auto d = Bytes(60);
  std::string w = *o.Wrap(d);
  auto mask =
      crypto::Hash({key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(w.data()), 8)});
  std::vector<uint8_t> plain(w.size() - 8);
  // The mask index counts from the first byte after the salt and restarts every 32 bytes.
  for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(w[8 + i]) ^ mask[i % 32];
  size_t pad = plain[0] | (plain[1] << 8);
  // For example, a 60-byte datagram wrapped to 900 bytes must carry a padding length of 900 - 10 -
  // 60 = 830.
  EXPECT_EQ(pad, w.size() - 10 - d.size());
  EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 2, plain.begin() + 2 + 60), d);
}

TEST(Obfuscator, UnwrapMatchesTheByteWiseMaskAtEveryLength) {
  // Datagrams masked by hand, byte by byte as the format defines it, with no padding: every
  // length around the mask's 32-byte period and the word size must come back exactly.
  Obfuscator o;
  Obfuscator::Key key = KeyOf(0x6c);
  o.SetKey(key);
  // The lengths fall on and around multiples of the 32-byte mask period past the salt (40, 72) and
  // run beyond 1500 bytes, with 11 as the shortest acceptable datagram.
  for (size_t len : {11, 17, 18, 39, 40, 41, 42, 49, 73, 74, 1459, 1500, 1520}) {
    std::vector<uint8_t> w = Bytes(len, uint8_t(len));
    // A padding length of zero makes everything after the 10-byte header the inner datagram.
    w[8] = 0;
    w[9] = 0;
    std::vector<uint8_t> inner(w.begin() + 10, w.end());
    auto mask = crypto::Hash({key, std::span<const uint8_t>(w.data(), 8)});
    for (size_t i = 8; i < len; i++) w[i] ^= mask[(i - 8) % 32];
    auto got = Obfuscator::UnwrapInPlace(o.Snapshot(), w.data(), w.size());
    ASSERT_TRUE(got.has_value()) << len;
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), inner) << len;
  }
}

TEST(Obfuscator, DisabledWithZeroKeyPassesBytesUnchanged) {
  Obfuscator o;
  EXPECT_FALSE(o.Enabled());
  o.SetKey(KeyOf(9));
  EXPECT_TRUE(o.Enabled());
  o.SetKey(KeyOf(0));
  EXPECT_FALSE(o.Enabled());
  EXPECT_EQ(o.KeyHex(), "");
  auto d = Bytes(148);
  auto w = o.Wrap(d);
  // While disabled, Wrap returns the input bytes as they are, and Unwrap hands them back.
  EXPECT_EQ(*w, std::string(d.begin(), d.end()));
  bool ok = false;
  EXPECT_EQ(Unwrap(o, *w, &ok), d);
}

TEST(Obfuscator, ShortAndInconsistentDatagramsAreDropped) {
  Obfuscator o;
  Obfuscator::Key key = KeyOf(7);
  o.SetKey(key);
  bool ok = true;
  // Inputs of 10 bytes or fewer are refused, even though a salt and a length field with nothing
  // after them could look like an empty datagram.
  Unwrap(o, std::string(10, 'x'), &ok);
  EXPECT_FALSE(ok) << "10 bytes";
  Unwrap(o, std::string(3, 'x'), &ok);
  EXPECT_FALSE(ok) << "3 bytes";

  // 11 bytes whose decoded padding length is 1: an empty datagram.
  auto craft = [&](size_t len, uint16_t pad) {
    std::string w(len, '\0');
    for (int i = 0; i < 8; i++) w[i] = char(i + 1);
    auto mask = crypto::Hash(
        {key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(w.data()), 8)});
    w[8] = char(pad & 0xff);
    w[9] = char(pad >> 8);
    for (size_t i = 8; i < len; i++) w[i] = char(uint8_t(w[i]) ^ mask[(i - 8) % 32]);
    return w;
  };
  // One byte follows the header and it is all padding, so the result is an accepted empty
  // datagram.
  auto inner = Unwrap(o, craft(11, 1), &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(inner.empty());
  // A padding length of 2 exceeds the single byte left after the header.
  Unwrap(o, craft(11, 2), &ok);
  EXPECT_FALSE(ok) << "padding longer than the rest";
  // A padding length of 0xffff far exceeds the 90 bytes left.
  Unwrap(o, craft(100, 0xffff), &ok);
  EXPECT_FALSE(ok);
}

TEST(Obfuscator, WrongKeyNeverYieldsTheOriginal) {
  Obfuscator a, b;
  a.SetKey(KeyOf(1));
  b.SetKey(KeyOf(2));
  auto d = Bytes(148);
  for (int rep = 0; rep < 200; rep++) {
    bool ok = false;
    auto got = Unwrap(b, *a.Wrap(d), &ok);
    // Only the output is checked, not ok: whether or not the other key's mask passes the length
    // check, the original bytes must never come back.
    EXPECT_NE(got, d);
  }
}

TEST(Obfuscator, RandomBelowStaysInRange) {
  std::set<int> seen;
  for (int i = 0; i < 5000; i++) {
    // RandomBelow(k) returns 0..k-1. All 51 values must appear in 5000 draws, and a bound of 1
    // allows only 0.
    int v = Obfuscator::RandomBelow(51);
    ASSERT_LT(v, 51);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 51u);
  EXPECT_EQ(Obfuscator::RandomBelow(1), 0);
}

}  // namespace
}  // namespace device

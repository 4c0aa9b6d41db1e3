/*
 * Checks the text-level pieces of the configuration code: IP address parsing and printing, CIDR
 * prefixes and their masks, endpoint formatting, key encodings and public-key derivation, base64
 * decode errors, and whitespace trimming and lowercasing. Each test builds values directly and
 * compares their string forms, so a change to any printer's canonical form shows up here as a
 * string mismatch.
 */
#include <gtest/gtest.h>

#include "conf/config.h"
#include "conf/internal.h"

namespace {

TEST(IPAddr, TextForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an address
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::1%3", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const Case& c : cases) {
    auto a = conf::IPAddr::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    // ASSERT stops this case before a->String() would dereference an empty result.
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->String(), c.out) << c.in;
  }
}

TEST(IPCidr, Operations) {
  auto a = conf::IPAddr::Parse("10.1.2.3");
  // To4 gives the 4-byte form, so Bits() is 32. A /20 mask is 8+8+4 bits: two full bytes, then
  // 0xf0, then 0.
  conf::IPCidr v4{*a->To4(), 20};
  EXPECT_EQ(v4.Bits(), 32);
  EXPECT_EQ(v4.IPNet().Mask, (std::vector<uint8_t>{0xff, 0xff, 0xf0, 0}));
  v4.MaskSelf();
  EXPECT_EQ(v4.String(), "10.1.0.0/20");

  conf::IPCidr mapped{*a, 8};  // 16-byte IPv4-mapped form counts as IPv4
  EXPECT_EQ(mapped.Bits(), 32);
  mapped.MaskSelf();
  EXPECT_EQ(mapped.String(), "10.0.0.0/8");

  conf::IPCidr v6{*conf::IPAddr::Parse("fd00:1234::ff"), 17};
  EXPECT_EQ(v6.Bits(), 128);
  v6.MaskSelf();
  EXPECT_EQ(v6.String(), "fd00::/17");

  // A prefix longer than the address width yields an empty mask, and MaskSelf then leaves both
  // address and prefix as given.
  conf::IPCidr wide{*a->To4(), 40};
  EXPECT_TRUE(wide.IPNet().Mask.empty());
  wide.MaskSelf();
  EXPECT_EQ(wide.String(), "10.1.2.3/40");
}

TEST(Endpoint, Text) {
  // A zoned IPv6 literal is bracketed before the port even though IPAddr::Parse rejects it, while
  // ":x" is printed as-is, so a colon alone does not trigger brackets.
  EXPECT_EQ((conf::Endpoint{"192.0.2.1", 51820}).String(), "192.0.2.1:51820");
  EXPECT_EQ((conf::Endpoint{"fe80::1%3", 1}).String(), "[fe80::1%3]:1");
  EXPECT_EQ((conf::Endpoint{"vpn.example", 443}).String(), "vpn.example:443");
  EXPECT_EQ((conf::Endpoint{":x", 2}).String(), ":x:2");
}

TEST(Key, FormsAndPublic) {
  conf::Key k;
  // Bytes 0 through 31 in order; the hex form is two lowercase digits per byte, 64 characters in
  // all.
  for (int i = 0; i < 32; ++i) k.Bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(k.String(), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  EXPECT_EQ(k.HexString(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_TRUE(conf::Key{}.IsZero());
  EXPECT_FALSE(k.IsZero());
  // RFC 7748 test vector: Alice's private key and public key.
  conf::Key alice;
  const char* hex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  // Reads the hex text two characters at a time into the 32 key bytes.
  for (int i = 0; i < 32; ++i)
    alice.Bytes[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  EXPECT_EQ(alice.Public().HexString(),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Base64, DecodeErrors) {
  struct Case {
    const char* in;
    const char* err;  // nullptr: decodes
    size_t len;
  };
  // The error names the byte offset where decoding stopped. A lone character fails at 0, and a
  // padded group cut short fails at its end (3). Data after padding fails at its position (2, or 4
  // after a complete padded group), and a character outside the alphabet fails at its own index. A
  // newline between full groups is skipped.
  const Case cases[] = {
      {"", nullptr, 0},
      {"QQ==", nullptr, 1},
      {"QUI=", nullptr, 2},
      {"QUJD", nullptr, 3},
      {"QUJD\nREVG", nullptr, 6},
      {"Q", "illegal base64 data at input byte 0", 0},
      {"QQ=", "illegal base64 data at input byte 3", 0},
      {"QQ=A", "illegal base64 data at input byte 2", 0},
      {"Q===", "illegal base64 data at input byte 1", 0},
      {"QUI=QUJD", "illegal base64 data at input byte 4", 0},
      {"QU-D", "illegal base64 data at input byte 2", 0},
  };
  for (const Case& c : cases) {
    auto r = conf::internal::Base64Decode(c.in);
    if (!c.err) {
      // Printing the error text on failure shows why a valid input was rejected.
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->size(), c.len) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
}

TEST(Text, TrimAndLower) {
  // Multi-byte space sequences at both ends are trimmed together with tab and carriage return,
  // while the leading sequence in the second case is not treated as space and stays.
  EXPECT_EQ(conf::internal::TrimSpace("\xC2\xA0 a b\t\r\xE3\x80\x80"), "a b");
  EXPECT_EQ(conf::internal::TrimSpace("\xEF\xBB\xBF"
                                      "a"),
            "\xEF\xBB\xBF"
            "a");
  EXPECT_EQ(conf::internal::ToLower("PrivateKEY"), "privatekey");
  // Lowercasing covers Cyrillic letters, not only ASCII.
  EXPECT_EQ(conf::internal::ToLower("ТУННЕЛЬ"), "туннель");
}

}  // namespace

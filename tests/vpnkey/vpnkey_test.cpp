#include "core/vpnkey/vpnkey.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/format.h"

namespace {

// Each three bytes become four characters; one leftover byte gives two and two give three, with no
// '=' padding. For "f" (0x66) v is 0x660000, so the indices are 25 and 32, giving "Zg" as in the
// decoder table.
std::string base64URL(std::string_view in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16 |
                 static_cast<unsigned char>(in[i + 1]) << 8 | static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1])
                                                               << 8;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
  }
  return out;
}

std::string zlibOf(std::string_view content) {
  // compressBound gives the worst-case size and compress2 writes the real length back into n for
  // the resize; 9 is the highest compression level.
  uLongf n = compressBound(static_cast<uLong>(content.size()));
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                      reinterpret_cast<const Bytef*>(content.data()),
                      static_cast<uLong>(content.size()), 9),
            Z_OK);
  out.resize(n);
  return out;
}

// The most significant byte comes first.
std::string word(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The payload the service hands out: length word, zlib stream.
std::string packed(std::string_view content) {
  return word(static_cast<uint32_t>(content.size())) + zlibOf(content);
}

// A zero length word marks content stored without compression.
std::string stored(std::string_view content) {
  return word(0) + std::string(content);
}

std::string key(std::string_view payload) {
  return "vpn://" + base64URL(payload);
}

const std::string kFull =
    R"({"api_endpoint":"https://api.example.test/","api_key":"req-123","config_version":2,)"
    R"("description":"Main key","protocol":"awg","extra":{"x":[1,2]}})";

std::string text(const vpnkey::DecodedKey& k) {
  return common::Sprintf("%+v", k);
}

}  // namespace

TEST(Decode, Keys) {
  const std::string full =
      "{APIEndpoint:https://api.example.test/ APIKey:req-123 ConfigVersion:2 "
      "Description:Main key Protocol:awg}";
  const std::string onlyKey = "{APIEndpoint: APIKey:req-1 ConfigVersion:0 Description: Protocol:}";
  std::string b64 = base64URL(packed(kFull));
  std::string atLimit = R"({"api_key":"req-1","protocol":")";
  // The filler makes the prefix, the run of a's and the closing two characters add up to exactly
  // kMaxContent.
  atLimit += std::string(vpnkey::kMaxContent - atLimit.size() - 2, 'a') + "\"}";
  ASSERT_EQ(atLimit.size(), vpnkey::kMaxContent);
  std::string wrapped;  // line breaks every 20 characters, both kinds
  // i % 40 is zero on every other chunk, so the breaks alternate between \n and \r\n.
  for (size_t i = 0; i < b64.size(); i += 20)
    wrapped += b64.substr(i, 20) + (i % 40 ? "\r\n" : "\n");

  struct tc {
    const char* name;
    std::string key;
    std::string want;
  };
  // The length word is not compared with the inflated size (word(7) still decodes), and bytes
  // after the end of the zlib stream are ignored.
  const std::vector<tc> cases = {
      {"with prefix", "vpn://" + b64, full},
      {"without prefix", b64, full},
      {"white space around", " \t\n vpn://" + b64 + " \r\n", full},
      {"unicode white space around", "\xc2\xa0vpn://" + b64 + "\xe3\x80\x80", full},
      {"line breaks inside", "vpn://" + wrapped, full},
      {"stored without compression", key(stored(kFull)), full},
      {"only api_key", key(packed(R"({"api_key":"req-1"})")), onlyKey},
      {"keys in any letter case", key(stored(R"({"API_KEY":"req-1","Api_Endpoint":""})")), onlyKey},
      {"stated length not checked", key(word(7) + zlibOf(R"({"api_key":"req-1"})")), onlyKey},
      {"trailing bytes after the stream ignored", key(packed(R"({"api_key":"req-1"})") + "junk"),
       onlyKey},
      {"content at the size limit", key(packed(atLimit)), ""},
  };
  for (const auto& c : cases) {
    auto got = vpnkey::Decode(c.key);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    // An empty want skips the text check, so the at-limit case only has to decode.
    if (!c.want.empty()) {
      EXPECT_EQ(text(*got), c.want) << c.name;
    }
  }
}

TEST(Decode, Failures) {
  std::string b64 = base64URL(packed(kFull));
  std::string truncated = packed(kFull);
  // Dropping eight bytes removes the four-byte checksum and part of the compressed data, so the
  // stream ends early.
  truncated.resize(truncated.size() - 8);
  std::string badSum = packed(kFull);
  // Flipping a bit of the last byte damages the stream's trailing Adler-32 checksum.
  badSum.back() ^= 1;
  std::string corrupt = packed(kFull);
  corrupt[6] = '\xff';  // the first block header: reserved block type
  // A header asking for a preset dictionary is not a stream this reader can open.
  std::string dict = word(9) + "\x78\xbb" + word(1) + "xxxx";

  struct tc {
    const char* name;
    std::string key;
    std::string want;  // the whole text, or a prefix when it ends in "..."
  };
  const std::vector<tc> cases = {
      {"nothing", "", "empty key"},
      {"prefix alone", "vpn://", "empty key"},
      {"prefix and white space", "  vpn://  \n", "empty key"},
      {"prefix in other case is payload", "VPN://",
       "base64 decode: illegal base64 data at input byte 3"},
      {"padding",
       "vpn://" + base64URL("{}1") + "e30=", "base64 decode: illegal base64 data at input byte 7"},
      {"plus", "vpn://ab+d", "base64 decode: illegal base64 data at input byte 2"},
      {"slash", "vpn://abc/", "base64 decode: illegal base64 data at input byte 3"},
      {"inner space", "vpn://abcd efgh", "base64 decode: illegal base64 data at input byte 4"},
      {"lone last character", "vpn://abcde", "base64 decode: illegal base64 data at input byte 4"},
      {"double prefix", "vpn://vpn://" + b64, "base64 decode: illegal base64 data at input byte 3"},
      {"non-zlib after non-zero word", key(word(5) + R"({"api_key":"x"})"), "json parse: ..."},
      {"dictionary header", key(dict), "json parse: ..."},
      {"truncated stream", key(truncated), "decompress: unexpected EOF"},
      {"stream cut after header", key(packed(kFull).substr(0, 6)), "decompress: unexpected EOF"},
      {"bad checksum", key(badSum), "decompress: zlib: invalid checksum"},
      {"corrupt block", key(corrupt), "decompress: flate: corrupt input: ..."},
      {"inflates beyond the limit", key(packed(std::string(vpnkey::kMaxContent + 1, ' '))),
       "decompress: inflated content exceeds the limit of 1048576 bytes"},
      {"missing api_key", key(packed(R"({"api_endpoint":"https://x/","protocol":"awg"})")),
       "api_key is missing in key"},
      {"empty api_key", key(stored(R"({"api_key":""})")), "api_key is missing in key"},
      {"null document", key(stored("null")), "api_key is missing in key"},
      {"short payload is content", key("{}"), "api_key is missing in key"},
      {"short payload not json", key("ab"), "json parse: ..."},
      {"zero word and nothing", key(word(0)), "json parse: ..."},
      {"wrong type", key(stored(R"({"api_key":5})")), "json parse: ..."},
      {"fractional version", key(stored(R"({"api_key":"k","config_version":1.5})")),
       "json parse: ..."},
      {"array", key(stored(R"([{"api_key":"k"}])")), "json parse: ..."},
  };
  for (const auto& c : cases) {
    auto got = vpnkey::Decode(c.key);
    // The streamed message is built only when the assertion fails, that is when got holds a value,
    // so *got then has something to format.
    ASSERT_FALSE(got.has_value()) << c.name << ": " << text(*got);
    const std::string& t = got.error().Text();
    if (c.want.ends_with("...")) {
      std::string prefix = c.want.substr(0, c.want.size() - 3);
      EXPECT_TRUE(t.starts_with(prefix) && t.size() > prefix.size()) << c.name << ": " << t;
    } else {
      EXPECT_EQ(t, c.want) << c.name;
    }
  }
}

// The base64 decoder's own error is kept as the Cause, and "a=" fails at byte 1 of the payload.
TEST(Decode, WrapsCause) {
  auto got = vpnkey::Decode("vpn://a=");
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Cause()->Text(), "illegal base64 data at input byte 1");
}

// \r and \n are skipped anywhere but still count in offsets, so "Zm9vY" fails at byte 4 and the
// same text with a trailing newline at byte 5; '=', '+', NUL and non-ASCII bytes are each rejected
// at their own offset.
TEST(Base64URL, Decoder) {
  struct tc {
    std::string in;
    std::string want;  // decoded bytes, or the error text when wantErr
    bool wantErr;
  };
  const std::vector<tc> cases = {
      {"", "", false},
      {"Zg", "f", false},
      {"Zm8", "fo", false},
      {"Zm9v", "foo", false},
      {"Zm9vYg", "foob", false},
      {"Zm9v\nYmFy", "foobar", false},
      {"\r\nZm\r\n9v\n", "foo", false},
      {"_-8", "\xff\xef", false},
      {"Zh", "f", false},  // stray low bits are tolerated
      {"Z", "illegal base64 data at input byte 0", true},
      {"Zm9vY", "illegal base64 data at input byte 4", true},
      {"Zm9vY\n", "illegal base64 data at input byte 5", true},
      {"Zg==", "illegal base64 data at input byte 2", true},
      {"Zm9v+", "illegal base64 data at input byte 4", true},
      {std::string("Zm\0v", 4), "illegal base64 data at input byte 2", true},
      {"Zm9\xc3\xa9", "illegal base64 data at input byte 3", true},
  };
  for (const auto& c : cases) {
    auto got = vpnkey::internal::decodeBase64URL(c.in);
    if (c.wantErr) {
      ASSERT_FALSE(got.has_value()) << common::Quote(c.in);
      EXPECT_EQ(got.error().Text(), c.want) << common::Quote(c.in);
    } else {
      ASSERT_TRUE(got.has_value()) << common::Quote(c.in) << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << common::Quote(c.in);
    }
  }
}

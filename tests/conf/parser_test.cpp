/*
 * Tests conf::FromWgQuick, which turns wg-quick style text and a tunnel name into a conf::Config,
 * or into an error whose exact text and ParseError payload are asserted. A parameterized table
 * covers the failure messages. Further tests check a full configuration field by field, repeated
 * sections and keys, single value forms, tunnel name rules, the encoding guess of
 * FromWgQuickWithUnknownEncoding over UTF-16 input, and DeduplicateNetworkEntries. Most inputs
 * come from configWith, a valid configuration that each case extends by a line.
 */
#include <gtest/gtest.h>

#include "conf/config.h"
#include "conf/internal.h"

namespace {

// A key with every byte set to v, so keyOf(1), keyOf(2) and so on are distinct and compare equal
// to what the parser decodes from their String() text.
conf::Key keyOf(uint8_t v) {
  conf::Key k;
  k.Bytes.fill(v);
  return k;
}

// Text forms built once at static initialization and spliced into every configuration.
const std::string kPriv = keyOf(1).String();
const std::string kPub = keyOf(2).String();

// A complete configuration with extra lines in each section.
std::string configWith(const std::string& ifaceExtra, const std::string& peerExtra = "") {
  return "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2/32\n" + ifaceExtra +
         "\n[Peer]\nPublicKey = " + kPub + "\nAllowedIPs = 0.0.0.0/0\n" + peerExtra + "\n";
}

// One failing input: label names the test, want is the whole error text, and name is the tunnel
// name passed alongside, "wg0" unless the case tests names.
struct ErrorCase {
  const char* label;
  std::string text;
  std::string want;
  std::string name = "wg0";
};

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrors, FailsWithExactMessage) {
  const ErrorCase& c = GetParam();
  // The name is checked together with the text, so a bad name fails even on a valid configuration.
  auto r = conf::FromWgQuick(c.text, c.name);
  ASSERT_FALSE(r) << c.label;
  EXPECT_EQ(r.error().Text(), c.want) << c.label;
}

// Messages quote the offending line or value. Comments and surrounding blanks are stripped first,
// so "MTU = #1400" counts as empty, and unknown keys are shown lower-cased. A trailing comma
// counts as two in a row. Number errors keep strconv-style wording, H1 to H4 messages name the
// packet header each one sets, an itime failure is wrapped with its own prefix, and a missing
// private or public key is reported as "[none specified]".
INSTANTIATE_TEST_SUITE_P(
    Table, ParseErrors,
    ::testing::Values(
        ErrorCase{"reserved name", configWith(""), "Tunnel name is not valid: \"com1\"", "com1"},
        ErrorCase{"name with blank", configWith(""), "Tunnel name is not valid: \"my tun\"",
                  "my tun"},
        ErrorCase{"33 characters", configWith(""),
                  "Tunnel name is not valid: \"" + std::string(33, 'a') + "\"",
                  std::string(33, 'a')},
        ErrorCase{"header with blanks", "[ Interface ]\nPrivateKey = " + kPriv,
                  "Line must occur in a section: \"[ Interface ]\""},
        ErrorCase{"line before section", "  Address = 10.0.0.1 # c\n[Interface]",
                  "Line must occur in a section: \"Address = 10.0.0.1\""},
        ErrorCase{"no equals", configWith("NoEquals"),
                  "Config key is missing an equals separator: \"NoEquals\""},
        ErrorCase{"empty value", configWith("jc ="), "Key must have a value: \"jc =\""},
        ErrorCase{"comment empties value", configWith("MTU = #1400"),
                  "Key must have a value: \"MTU =\""},
        ErrorCase{"unknown interface key", configWith("Foo = bar"),
                  "Invalid key for [Interface] section: \"foo\""},
        ErrorCase{"unknown peer key", configWith("", "Address = 10.0.0.1"),
                  "Invalid key for [Peer] section: \"address\""},
        ErrorCase{"mtu low", configWith("MTU = 575"), "Invalid MTU: \"575\""},
        ErrorCase{"mtu not a number", configWith("MTU = 1o00"),
                  "strconv.Atoi: parsing \"1o00\": invalid syntax"},
        ErrorCase{"mtu huge", configWith("MTU = 99999999999999999999"),
                  "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
        ErrorCase{"listen port", configWith("ListenPort = 65536"), "Invalid port: \"65536\""},
        ErrorCase{"prefix 33", configWith("Address = 10.0.0.2/33"),
                  "Invalid network prefix length: \"10.0.0.2/33\""},
        ErrorCase{"prefix 129", configWith("Address = fd00::2/129"),
                  "Invalid network prefix length: \"fd00::2/129\""},
        ErrorCase{"prefix negative", configWith("Address = fd00::2/-1"),
                  "Invalid network prefix length: \"fd00::2/-1\""},
        ErrorCase{"bad address", configWith("Address = 10.0.0.300/32"),
                  "Invalid IP address: \"10.0.0.300/32\""},
        ErrorCase{"two commas", configWith("DNS = 1.1.1.1,,example.com"),
                  "Two commas in a row: \"1.1.1.1,,example.com\""},
        ErrorCase{"trailing comma", configWith("Address = 10.0.0.3,"),
                  "Two commas in a row: \"10.0.0.3,\""},
        ErrorCase{"h1 range reversed", configWith("H1 = 6-5"),
                  "Invalid initPacketMagicHeader range: min > max: \"6-5\""},
        ErrorCase{"h1 too large", configWith("H1 = 4294967296"),
                  "Invalid initPacketMagicHeader: \"4294967296\""},
        ErrorCase{"h2 bad min", configWith("H2 = x-5"),
                  "Invalid responsePacketMagicHeader min value: \"x-5\""},
        ErrorCase{"h3 bad max", configWith("H3 = 5-4294967296"),
                  "Invalid underloadPacketMagicHeader max value: \"5-4294967296\""},
        ErrorCase{"h4 not number", configWith("H4 = abc"),
                  "Invalid transportPacketMagicHeader: \"abc\""},
        ErrorCase{"jc too large", configWith("Jc = 65536"), "Invalid junkPacketCount: \"65536\""},
        ErrorCase{"s4 negative", configWith("S4 = -1"), "Invalid transportPacketJunkSize: \"-1\""},
        ErrorCase{"jmin not number", configWith("Jmin = ten"),
                  "strconv.Atoi: parsing \"ten\": invalid syntax"},
        ErrorCase{"itime range", configWith("ITime = 4294967296"),
                  "itime parse uint32: Invalid itime: \"4294967296\""},
        ErrorCase{"itime syntax", configWith("ITime = x"),
                  "itime parse uint32: strconv.Atoi: parsing \"x\": invalid syntax"},
        ErrorCase{"table case-sensitive", configWith("Table = Off"),
                  "strconv.ParseUint: parsing \"Off\": invalid syntax"},
        ErrorCase{"table too large", configWith("Table = 4294967296"),
                  "strconv.ParseUint: parsing \"4294967296\": value out of range"},
        ErrorCase{"key not base64", configWith("ObfsPsk = abc"),
                  "Invalid key: illegal base64 data at input byte 0: \"abc\""},
        ErrorCase{"key bad char", configWith("ObfsPsk = AA*A"),
                  "Invalid key: illegal base64 data at input byte 2: \"AA*A\""},
        ErrorCase{"key short", configWith("ObfsPsk = AAAA"),
                  "Keys must decode to exactly 32 bytes: \"AAAA\""},
        ErrorCase{"endpoint without port", configWith("", "Endpoint = 192.0.2.1"),
                  "Missing port from endpoint: \"192.0.2.1\""},
        ErrorCase{"endpoint without host", configWith("", "Endpoint = :51820"),
                  "Invalid endpoint host: \"\""},
        ErrorCase{"endpoint bad port", configWith("", "Endpoint = vpn.example:99999"),
                  "Invalid port: \"99999\""},
        ErrorCase{"unbracketed IPv6", configWith("", "Endpoint = fe80::1:51820"),
                  "Brackets must contain an IPv6 address: \"fe80::1\""},
        ErrorCase{"IPv4 in brackets", configWith("", "Endpoint = [1.2.3.4]:5"),
                  "Brackets must contain an IPv6 address: \"[1.2.3.4]\""},
        ErrorCase{"half bracket", configWith("", "Endpoint = [::1:5"),
                  "Brackets must contain an IPv6 address: \"[::1\""},
        ErrorCase{"keepalive", configWith("", "PersistentKeepalive = 65536"),
                  "Invalid persistent keepalive: \"65536\""},
        ErrorCase{"no private key", "[Interface]\nAddress = 10.0.0.2\n",
                  "An interface must have a private key: \"[none specified]\""},
        ErrorCase{"peer without public key", configWith("") + "[Peer]\nAllowedIPs = 10.0.0.0/8\n",
                  "All peers must have public keys: \"[none specified]\""}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) {
      std::string n;
      // gtest accepts only letters, digits and underscores in test names, so "mtu low" becomes
      // mtu_low; labels must stay unique after this mapping.
      for (char c : std::string(info.param.label)) n += std::isalnum((unsigned char)c) ? c : '_';
      return n;
    });

TEST(ParseErrors, CarryParseErrorPayload) {
  auto r = conf::FromWgQuick(configWith("MTU = 575"), "wg0");
  ASSERT_FALSE(r);
  // The error carries a conf::ParseError whose why and offender are the two halves of the message.
  const conf::ParseError* pe = r.error().As<conf::ParseError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->why, "Invalid MTU");
  EXPECT_EQ(pe->offender, "575");
  // A wrapped itime failure keeps its cause reachable.
  auto w = conf::FromWgQuick(configWith("ITime = 4294967296"), "wg0");
  ASSERT_FALSE(w);
  // The itime prefix wraps the inner error, which stays reachable through Cause.
  ASSERT_NE(w.error().Cause(), nullptr);
  EXPECT_EQ(w.error().Cause()->Text(), "Invalid itime: \"4294967296\"");
}

TEST(Parse, FullConfiguration) {
  // Mixes CRLF and LF endings, headers in any letter case, comments, empty I3 and itime values and
  // both endpoint forms in one text.
  std::string text =
      "# leading comment\r\n"
      "[INTERFACE]\r\n"
      "PrivateKey = " +
      kPriv +
      "\r\n"
      "Address = 10.0.0.2, fd00::2, 10.1.0.0/16\r\n"
      "ListenPort = 51820\n"
      "DNS = 1.1.1.1, example.com, 2606:4700::1111, corp.local\n"
      "PreUp = echo up # trailing comment\n"
      "Table = off\n"
      "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 10\nS2 = 20\nS3 = 30\nS4 = 5\n"
      "H1 = 5-5\nH2 = 100-200\nH3 = 7\nH4 = 0\n"
      "I1 = <b 0x01>\nI3 =\nJ2 = <r 5>\nitime = \nObfsPsk = " +
      keyOf(9).String() +
      "\n"
      "[peer]\n"
      "PublicKey = " +
      kPub +
      "\n"
      "PresharedKey = " +
      keyOf(3).String() +
      "\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\n"
      "Endpoint = [fe80::1%3]:51820\n"
      "PersistentKeepalive = off\n"
      "[Peer]\n"
      "PublicKey = " +
      keyOf(4).String() +
      "\n"
      "Endpoint = vpn.example.com:443\n"
      "PersistentKeepalive = 25\n";
  auto r = conf::FromWgQuick(text, "ostrel-1");
  ASSERT_TRUE(r) << r.error().Text();
  const conf::Config& c = *r;
  EXPECT_EQ(c.Name, "ostrel-1");
  const conf::Interface& i = c.Interface;
  EXPECT_EQ(i.PrivateKey, keyOf(1));
  ASSERT_EQ(i.Addresses.size(), 3u);
  EXPECT_EQ(i.Addresses[0].String(), "10.0.0.2/32");
  // An IPv4 Address keeps its 4-byte length, while the IPv4 DNS server checked further down
  // reports 16.
  EXPECT_EQ(i.Addresses[0].IP.Len(), 4u);
  EXPECT_EQ(i.Addresses[1].String(), "fd00::2/128");
  EXPECT_EQ(i.Addresses[2].String(), "10.1.0.0/16");
  EXPECT_EQ(i.ListenPort, 51820);
  // No MTU line was given, so this is the default.
  EXPECT_EQ(i.MTU, 1420);
  ASSERT_EQ(i.DNS.size(), 2u);
  EXPECT_EQ(i.DNS[0].String(), "1.1.1.1");
  EXPECT_EQ(i.DNS[0].Len(), 16u);
  EXPECT_EQ(i.DNS[1].String(), "2606:4700::1111");
  // DNS entries that are not IP addresses become search domains, in their listed order.
  EXPECT_EQ(i.DNSSearch, (std::vector<std::string>{"example.com", "corp.local"}));
  // The trailing comment and the blank before it are cut from the command.
  EXPECT_EQ(i.PreUp, "echo up");
  // Lower-case "off" sets TableOff; the error table shows that "Off" is refused.
  EXPECT_TRUE(i.TableOff);
  EXPECT_EQ(i.JunkPacketCount, 4);
  EXPECT_EQ(i.JunkPacketMinSize, 40);
  EXPECT_EQ(i.JunkPacketMaxSize, 70);
  EXPECT_EQ(i.InitPacketJunkSize, 10);
  EXPECT_EQ(i.ResponsePacketJunkSize, 20);
  EXPECT_EQ(i.CookieReplyPacketJunkSize, 30);
  EXPECT_EQ(i.TransportPacketJunkSize, 5);
  EXPECT_EQ(i.InitPacketMagicHeader, "5-5");
  EXPECT_EQ(i.ResponsePacketMagicHeader, "100-200");
  EXPECT_EQ(i.UnderloadPacketMagicHeader, "7");
  EXPECT_EQ(i.TransportPacketMagicHeader, "0");
  ASSERT_TRUE(i.IPackets);
  // Keys are stored lower-cased, and I3 with an empty value leaves no entry.
  EXPECT_EQ(*i.IPackets, (std::map<std::string, std::string>{{"i1", "<b 0x01>"}}));
  ASSERT_TRUE(i.JPackets);
  EXPECT_EQ(*i.JPackets, (std::map<std::string, std::string>{{"j2", "<r 5>"}}));
  // An empty itime value is accepted and leaves 0.
  EXPECT_EQ(i.ITime, 0u);
  EXPECT_EQ(i.ObfsPsk, keyOf(9));
  ASSERT_EQ(c.Peers.size(), 2u);
  EXPECT_EQ(c.Peers[0].PublicKey, keyOf(2));
  EXPECT_EQ(c.Peers[0].PresharedKey, keyOf(3));
  ASSERT_EQ(c.Peers[0].AllowedIPs.size(), 2u);
  EXPECT_EQ(c.Peers[0].AllowedIPs[1].String(), "::/0");
  // The zone after % stays part of the host, without the brackets.
  EXPECT_EQ(c.Peers[0].Endpoint.Host, "fe80::1%3");
  EXPECT_EQ(c.Peers[0].Endpoint.Port, 51820);
  // "off" reads as 0.
  EXPECT_EQ(c.Peers[0].PersistentKeepalive, 0);
  EXPECT_EQ(c.Peers[1].Endpoint.Host, "vpn.example.com");
  EXPECT_EQ(c.Peers[1].Endpoint.Port, 443);
  EXPECT_EQ(c.Peers[1].PersistentKeepalive, 25);
  // A peer without AllowedIPs still parses, with an empty list.
  EXPECT_TRUE(c.Peers[1].AllowedIPs.empty());
}

TEST(Parse, SectionsAndRepeats) {
  // A peer before the interface is kept once; a second [Interface] continues the first;
  // single-valued keys are overwritten, list keys appended.
  std::string text =
      "[Peer]\nPublicKey = " + kPub + "\nAllowedIPs = 10.0.0.0/8\n" +
      "[Interface]\nMTU = 1300\nAddress = 10.0.0.2\n[Interface]\nPrivateKey = " + kPriv +
      "\nMTU = 1280\nAddress = 10.0.0.3\n";
  auto r = conf::FromWgQuick(text, "wg0");
  ASSERT_TRUE(r) << r.error().Text();
  // The leading peer is counted once even though [Interface] comes after it.
  ASSERT_EQ(r->Peers.size(), 1u);
  EXPECT_EQ(r->Peers[0].AllowedIPs[0].String(), "10.0.0.0/8");
  // The later MTU wins while both Address lines are kept.
  EXPECT_EQ(r->Interface.MTU, 1280);
  EXPECT_EQ(r->Interface.Addresses.size(), 2u);

  // No trailing newline and no blanks around = are both accepted.
  auto nopeers = conf::FromWgQuick("[Interface]\nPrivateKey=" + kPriv, "wg0");
  ASSERT_TRUE(nopeers);
  EXPECT_TRUE(nopeers->Peers.empty());
  EXPECT_FALSE(nopeers->Interface.IPackets);
}

TEST(Parse, ValueForms) {
  struct Case {
    std::string line;
    std::function<void(const conf::Config&)> check;
  };
  std::vector<Case> cases = {
      {"Address = ::ffff:10.0.0.9",
       [](const conf::Config& c) { EXPECT_EQ(c.Interface.Addresses[1].String(), "10.0.0.9/32"); }},
      {"Address = fd00::2/64",
       [](const conf::Config& c) { EXPECT_EQ(c.Interface.Addresses[1].Cidr, 64); }},
      {"Table = auto", [](const conf::Config& c) { EXPECT_FALSE(c.Interface.TableOff); }},
      {"Table = 1234", [](const conf::Config& c) { EXPECT_FALSE(c.Interface.TableOff); }},
      {"MTU = 65535", [](const conf::Config& c) { EXPECT_EQ(c.Interface.MTU, 65535); }},
      {"MTU = +576", [](const conf::Config& c) { EXPECT_EQ(c.Interface.MTU, 576); }},
      {"ITime = 4294967295",
       [](const conf::Config& c) { EXPECT_EQ(c.Interface.ITime, 4294967295u); }},
      {"H1 = 0-4294967295",
       [](const conf::Config& c) { EXPECT_EQ(c.Interface.InitPacketMagicHeader, "0-4294967295"); }},
      {"PostDown = a=b = c",
       [](const conf::Config& c) { EXPECT_EQ(c.Interface.PostDown, "a=b = c"); }},
      {"DNS = example.com",
       [](const conf::Config& c) {
         EXPECT_TRUE(c.Interface.DNS.empty());
         EXPECT_EQ(c.Interface.DNSSearch.size(), 1u);
       }},
  };
  for (const Case& k : cases) {
    auto r = conf::FromWgQuick(configWith(k.line), "wg0");
    ASSERT_TRUE(r) << k.line << ": " << r.error().Text();
    k.check(*r);
  }
}

TEST(TunnelName, Validity) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Names run from 1 to 32 characters of letters, digits and _=+.-; the device names CON, NUL and
  // LPT9 are refused in any case, but COM0, com10 and con.txt pass, and blanks, slashes, $, tabs,
  // colons and non-ASCII letters are refused.
  const Case cases[] = {
      {"wg0", true},         {"a", true},
      {"A_b=c+d.e-f", true}, {std::string(32, 'x'), true},
      {"", false},           {std::string(33, 'x'), false},
      {"CON", false},        {"nul", false},
      {"Lpt9", false},       {"com10", true},
      {"COM0", true},        {"a b", false},
      {"a/b", false},        {"a$b", false},
      {"a\tb", false},       {"тест", false},
      {"a:b", false},        {"con.txt", true},
  };
  for (const Case& c : cases) EXPECT_EQ(conf::TunnelNameIsValid(c.name), c.valid) << c.name;
}

// Widens each byte of an ASCII string to a UTF-16 unit in the chosen byte order, with the matching
// byte-order mark in front when bom is set.
std::string toUTF16(const std::string& ascii, bool little, bool bom) {
  std::string out;
  if (bom) out += little ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    if (little) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

TEST(UnknownEncoding, UTF16Variants) {
  const std::string text = configWith("DNS = 9.9.9.9");
  struct Case {
    const char* label;
    std::string bytes;
  };
  // Without a mark both byte orders must still be recognized.
  const Case cases[] = {
      {"plain", text},
      {"LE with mark", toUTF16(text, true, true)},
      {"BE with mark", toUTF16(text, false, true)},
      {"BE without mark", toUTF16(text, false, false)},
      {"LE without mark", toUTF16(text, true, false)},
  };
  for (const Case& c : cases) {
    auto r = conf::FromWgQuickWithUnknownEncoding(c.bytes, "wg0");
    ASSERT_TRUE(r) << c.label << ": " << r.error().Text();
    EXPECT_EQ(r->Interface.DNS.at(0).String(), "9.9.9.9") << c.label;
    EXPECT_EQ(r->Peers.size(), 1u) << c.label;
  }
}

TEST(UnknownEncoding, NonASCIIInUTF16) {
  // A comment in Cyrillic and a surrogate pair survive the UTF-16 re-decoding.
  std::u16string u = u"# туннель \U0001F600\n";
  // Little-endian mark, then each UTF-16 unit low byte first; the emoji takes two surrogate units.
  std::string bytes = "\xFF\xFE";
  for (char16_t ch : u) {
    bytes += static_cast<char>(ch & 0xff);
    bytes += static_cast<char>(ch >> 8);
  }
  // The rest of the configuration follows in the same byte order without a second mark.
  bytes += toUTF16(configWith(""), true, false);
  auto r = conf::FromWgQuickWithUnknownEncoding(bytes, "wg0");
  ASSERT_TRUE(r) << r.error().Text();
  // Given the little-endian mark and "#", DecodeUTF16 returns "#" even though kBig is passed, so
  // the mark is dropped and decides the order.
  EXPECT_EQ(conf::internal::DecodeUTF16(bytes.substr(0, 4), conf::internal::ByteOrder::kBig, true),
            "#");
}

TEST(UnknownEncoding, AllFailGivesFirstError) {
  // Valid plain text with a bad value yields the plain reading's error rather than one from a
  // UTF-16 reading.
  auto r = conf::FromWgQuickWithUnknownEncoding(configWith("MTU = 100"), "wg0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Invalid MTU: \"100\"");
  // An odd byte count; the error quotes the raw bytes with \x escapes, as the plain reading saw
  // them.
  auto bad = conf::FromWgQuickWithUnknownEncoding(std::string("\xff\xfe\x00", 3), "wg0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Line must occur in a section: \"\\xff\\xfe\\x00\"");
}

TEST(Deduplicate, KeepsFirstInOrder) {
  // Repeats include the same address with and without /32 and in IPv4-mapped form, the mapped form
  // of a DNS server, a repeated search domain and a repeated default route, on top of the Address
  // and AllowedIPs that configWith already holds.
  auto r =
      conf::FromWgQuick(configWith("Address = 10.0.0.2, fd00::2, 10.0.0.2/32, ::ffff:10.0.0.2\n"
                                   "DNS = 1.1.1.1, ::ffff:1.1.1.1, 8.8.8.8, a.example, a.example",
                                   "AllowedIPs = 0.0.0.0/0, ::/0, 0.0.0.0/0"),
                        "wg0");
  ASSERT_TRUE(r) << r.error().Text();
  conf::Config c = *r;
  c.DeduplicateNetworkEntries();
  ASSERT_EQ(c.Interface.Addresses.size(), 2u);
  EXPECT_EQ(c.Interface.Addresses[0].String(), "10.0.0.2/32");
  EXPECT_EQ(c.Interface.Addresses[1].String(), "fd00::2/128");
  ASSERT_EQ(c.Interface.DNS.size(), 2u);
  EXPECT_EQ(c.Interface.DNS[1].String(), "8.8.8.8");
  // Search domains are left as listed, so the repeated a.example still counts twice.
  EXPECT_EQ(c.Interface.DNSSearch.size(), 2u);
  ASSERT_EQ(c.Peers[0].AllowedIPs.size(), 2u);
  EXPECT_EQ(c.Peers[0].AllowedIPs[0].String(), "0.0.0.0/0");
  EXPECT_EQ(c.Peers[0].AllowedIPs[1].String(), "::/0");
}

}  // namespace

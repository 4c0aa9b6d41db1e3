/*
 * Tests of ParseConfig, which reads a JSON document into a Config or refuses it with one error
 * text that starts with "config: ". A full document is checked field by field, and the info lines
 * the parser logs through a sink are gathered by Lines and counted. Other tests cover the defaults
 * of an empty document, fake-IP with the default adapter address, a table of refusals whose whole
 * error text must match, malformed or oversized documents, and brackets inside strings. Proxy
 * builds the one-proxy documents that most refusal cases vary.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "proxycore/config.h"

namespace proxycore {
namespace {

// Gathers each line the parser logs, with its level, so a test can count how many lines mention a
// text.
struct Lines {
  std::vector<std::pair<LogLevel, std::string>> lines;
  std::mutex mu;
  // The sink captures this, so the Lines object must outlive every call of it; the lock orders the
  // appends of any caller.
  LogSink Sink() {
    return [this](LogLevel l, std::string_view t) {
      std::lock_guard lk(mu);
      lines.emplace_back(l, std::string(t));
    };
  }
  // Counts matching lines, not matches: a line holding the needle twice adds one.
  int Count(std::string_view needle) {
    int n = 0;
    for (auto& [l, t] : lines) n += t.find(needle) != std::string::npos;
    return n;
  }
};

// A well-formed UUID, so that in Proxy documents only the keys a case adds can cause the refusal.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A server-written document: numbers as text, booleans as text, keys we do not know.
TEST(ParseConfig, ReadsAFullDocument) {
  // Values come both as numbers and as text ("port": "8443", "tls": "true", "interval": "60"), so
  // the parser must take either form. Unknown keys sit at the top level and inside a proxy, a
  // group, dns and tun.
  std::string doc = R"({
    "mode": "Rule", "log-level": "warning", "ipv6": "false", "mixed-port": 7890,
    "proxies": [{
      "name": "nl-1", "type": "vless", "server": "vpn.example.net", "port": "8443",
      "udp": true, "uuid": "B831381D-6324-4D53-AD4F-8CDA48B30811", "flow": "",
      "encryption": "none", "tls": "true", "servername": "cdn.example.net",
      "alpn": ["h2", "http/1.1"], "skip-cert-verify": false,
      "fingerprint": "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff",
      "client-fingerprint": "chrome", "network": "ws", "smux": {"enabled": false},
      "ws-opts": {"path": "/ws?ed=2048", "headers": {"Host": "cdn.example.net", "X-A": "1"},
                  "max-early-data": 2048, "early-data-header-name": "Sec-WebSocket-Protocol",
                  "v2ray-http-upgrade": false}
    }],
    "proxy-groups": [
      {"name": "PROXY", "type": "select", "proxies": ["auto", "nl-1", "DIRECT"]},
      {"name": "auto", "type": "url-test", "proxies": ["nl-1"], "url": "http://cp.test/gen",
       "interval": "60", "tolerance": 50, "lazy": true}
    ],
    "rules": ["DOMAIN-SUFFIX,ru,DIRECT", "MATCH,PROXY"],
    "dns": {"enable": true, "ipv6": false, "enhanced-mode": "fake-ip",
            "fake-ip-range": "198.18.0.1/16", "fake-ip-filter": ["+.lan", "*.local"],
            "default-nameserver": ["9.9.9.9", "udp://1.1.1.1"],
            "nameserver": ["8.8.8.8", "udp://1.1.1.1:5353", "tcp://[2001:db8::1]:53",
                           "tls://dns.example:853", "https://dns.example/q"],
            "proxy-server-nameserver": ["tls://1.1.1.1"], "fallback": ["8.8.4.4"]},
    "tun": {"enable": true, "device": "ostrel-vless", "stack": "gvisor", "mtu": 1500,
            "inet4-address": ["172.19.0.1/30"], "auto-route": true,
            "auto-detect-interface": true, "strict-route": true,
            "dns-hijack": ["any:53", "tcp://any:53", "udp://10.0.0.1:5353"],
            "route-address": ["0.0.0.0/1", "128.0.0.0/1"],
            "route-exclude-address": ["192.168.0.0/16"], "udp-timeout": 60},
    "hosts": {"Router.LAN": "192.168.1.1", "v6.test": ["2001:db8::5"]}
  })";
  Lines log;
  auto cfg = ParseConfig(doc, log.Sink());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->mode, Mode::Rule);
  EXPECT_EQ(cfg->logLevel, LogLevel::Warning);
  ASSERT_EQ(cfg->proxies.size(), 1u);
  const VlessProxy& p = cfg->proxies[0];
  EXPECT_EQ(p.port, 8443);
  EXPECT_TRUE(p.udp);
  // The UUID is written in upper case: "B8" must give 0xb8 and the last pair "11" 0x11, so hex is
  // read without regard to case.
  EXPECT_EQ(p.uuid[0], 0xb8);
  EXPECT_EQ(p.uuid[15], 0x11);
  EXPECT_TRUE(p.tls);
  EXPECT_EQ(p.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  // 32 colon-separated hex pairs in mixed case: pair 10 is "AA", pair 31 is "ff", both read as the
  // same byte values.
  ASSERT_EQ(p.fingerprint.size(), 32u);
  EXPECT_EQ(p.fingerprint[10], 0xAA);
  EXPECT_EQ(p.fingerprint[31], 0xFF);
  EXPECT_EQ(p.network, VlessProxy::Network::Ws);
  EXPECT_EQ(p.ws.path, "/ws?ed=2048");
  ASSERT_EQ(p.ws.headers.size(), 2u);
  // Headers keep the document's order, not a sorted one: "Host" was written first.
  EXPECT_EQ(p.ws.headers[0].first, "Host");  // document order kept
  EXPECT_EQ(p.ws.maxEarlyData, 2048u);

  ASSERT_EQ(cfg->groups.size(), 2u);
  EXPECT_EQ(cfg->groups[1].type, ProxyGroup::Type::UrlTest);
  EXPECT_EQ(cfg->groups[1].intervalSeconds, 60u);
  EXPECT_EQ(cfg->groups[1].toleranceMs, 50u);
  EXPECT_EQ(cfg->rules.size(), 2u);

  EXPECT_EQ(cfg->dns.enhancedMode, DnsConfig::EnhancedMode::FakeIP);
  EXPECT_EQ(cfg->dns.fakeIPRange.String(), "198.18.0.0/16");
  ASSERT_EQ(cfg->dns.defaultNameserver.size(), 2u);
  ASSERT_EQ(cfg->dns.nameserver.size(), 5u);
  const auto& ns = cfg->dns.nameserver;
  EXPECT_EQ(ns[0].kind, DnsUpstream::Kind::Udp);
  // A bare address means UDP on port 53; an https upstream without a port gets 443, and a tls one
  // gets 853 (checked on proxy-server-nameserver).
  EXPECT_EQ(ns[0].port, 53);
  EXPECT_EQ(ns[1].port, 5353);
  EXPECT_EQ(ns[2].kind, DnsUpstream::Kind::Tcp);
  // The brackets of an IPv6 literal are dropped from the host.
  EXPECT_EQ(ns[2].host, "2001:db8::1");
  EXPECT_EQ(ns[3].kind, DnsUpstream::Kind::Tls);
  EXPECT_EQ(ns[3].host, "dns.example");
  EXPECT_EQ(ns[4].kind, DnsUpstream::Kind::Https);
  EXPECT_EQ(ns[4].port, 443);
  EXPECT_EQ(ns[4].path, "/q");
  EXPECT_EQ(cfg->dns.proxyServerNameserver[0].port, 853);

  EXPECT_EQ(cfg->tun.stack, "gvisor");
  EXPECT_EQ(cfg->tun.mtu, 1500u);
  EXPECT_EQ(cfg->tun.inet4Address.String(), "172.19.0.0/30");
  EXPECT_EQ(cfg->tun.inet4Host.String(), "172.19.0.1");
  ASSERT_EQ(cfg->tun.dnsHijack.size(), 3u);
  EXPECT_FALSE(cfg->tun.dnsHijack[0].ip);
  EXPECT_TRUE(cfg->tun.dnsHijack[1].tcp);
  EXPECT_EQ(cfg->tun.dnsHijack[2].ip->String(), "10.0.0.1");
  EXPECT_EQ(cfg->tun.dnsHijack[2].port, 5353);
  EXPECT_EQ(cfg->tun.udpTimeoutSeconds, 60u);
  // Host names are lowered: "Router.LAN" is found as "router.lan"; a list value yields its IPv6
  // address.
  EXPECT_EQ(cfg->hosts.at("router.lan").String(), "192.168.1.1");
  EXPECT_TRUE(cfg->hosts.at("v6.test").v6);

  // One info line per unknown key, wherever it sits; the client fingerprint is mentioned once.
  for (const char* key : {"\"mixed-port\"", "\"proxy \\\"nl-1\\\".smux\"", "\"dns.fallback\"",
                          "\"tun.strict-route\"", "\"proxy group \\\"auto\\\".lazy\""})
    EXPECT_EQ(log.Count(key), 1) << key;
  // The client fingerprint is mentioned in exactly one log line.
  EXPECT_EQ(log.Count("client-fingerprint"), 1);
}

TEST(ParseConfig, DefaultsOfAnEmptyDocument) {
  // A null sink is accepted: nothing is logged.
  auto cfg = ParseConfig("{}", nullptr);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->mode, Mode::Rule);
  EXPECT_FALSE(cfg->dns.enable);
  // Without a tun section the adapter defaults to MTU 9000, a UDP timeout of 300 seconds and host
  // 198.18.0.1.
  EXPECT_EQ(cfg->tun.mtu, 9000u);
  EXPECT_EQ(cfg->tun.udpTimeoutSeconds, 300u);
  EXPECT_EQ(cfg->tun.inet4Host.String(), "198.18.0.1");
}

// Both defaults lie in 198.18.0.0/16: fake-IP without a written adapter address still loads,
// and the pool leaves the adapter's subnet out.
TEST(ParseConfig, FakeIPWithTheDefaultAdapterAddressLoads) {
  auto cfg = ParseConfig(
      R"({"dns":{"enable":true,"enhanced-mode":"fake-ip"},"tun":{"enable":true}})", nullptr);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ASSERT_TRUE(cfg->dns.fakeIPExclude);
  EXPECT_EQ(cfg->dns.fakeIPExclude->String(), "198.18.0.0/30");
}

// The expected text is compared whole, so any change to an error's wording fails its case.
struct RefusalCase {
  const char* name;
  std::string doc;
  std::string want;  // the whole error text
};

// Failure messages print only the case's name, not its document.
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The extra text must begin with a comma; it follows "uuid", so a case may repeat "uuid" or
// "port", and the BadUuid and PortOutOfRange texts show the parser reads the later value.
std::string Proxy(const std::string& extra) {
  return std::string(
             R"({"proxies":[{"name":"p","type":"vless","server":"s.example","port":443,"uuid":")") +
         kUuid + "\"" + extra + "}]}";
}

TEST_P(ConfigRefusal, NamesKeyAndValue) {
  auto cfg = ParseConfig(GetParam().doc, nullptr);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ConfigRefusal,
    ::testing::Values(
        RefusalCase{"Reality", Proxy(R"(,"reality-opts":{"public-key":"x"})"),
                    R"(config: proxy "p": reality-opts is not supported)"},
        RefusalCase{"Vision", Proxy(R"(,"flow":"xtls-rprx-vision")"),
                    R"(config: proxy "p": flow "xtls-rprx-vision" is not supported)"},
        RefusalCase{"Grpc", Proxy(R"(,"network":"grpc")"),
                    R"(config: proxy "p": network "grpc" is not supported)"},
        RefusalCase{"H2", Proxy(R"(,"network":"h2")"),
                    R"(config: proxy "p": network "h2" is not supported)"},
        RefusalCase{"Xhttp", Proxy(R"(,"network":"xhttp")"),
                    R"(config: proxy "p": network "xhttp" is not supported)"},
        RefusalCase{"Xudp", Proxy(R"(,"packet-encoding":"xudp")"),
                    R"(config: proxy "p": packet-encoding "xudp" is not supported)"},
        RefusalCase{"PacketAddr", Proxy(R"(,"packet-encoding":"packetaddr")"),
                    R"(config: proxy "p": packet-encoding "packetaddr" is not supported)"},
        RefusalCase{"Encryption", Proxy(R"(,"encryption":"aes-128-gcm")"),
                    R"(config: proxy "p": encryption "aes-128-gcm" is not supported)"},
        RefusalCase{"OtherProxyType",
                    R"({"proxies":[{"name":"ss1","type":"ss","server":"a","port":1}]})",
                    R"(config: proxy "ss1": type "ss" is not supported)"},
        RefusalCase{"OtherGroupType",
                    R"({"proxy-groups":[{"name":"g","type":"load-balance","proxies":["DIRECT"]}]})",
                    R"(config: proxy group "g": type "load-balance" is not supported)"},
        RefusalCase{
            "FakeRangeOverlapsTun",
            R"({"dns":{"enable":true,"enhanced-mode":"fake-ip","fake-ip-range":"10.0.0.1/16"},
                        "tun":{"inet4-address":"10.0.3.1/30"}})",
            R"(config: dns.fake-ip-range "10.0.0.1/16" overlaps tun.inet4-address "10.0.3.1/30")"},
        RefusalCase{"BadUuid", Proxy(R"(,"uuid":"not-a-uuid")"),
                    R"(config: proxy "p": uuid: "not-a-uuid" is not a UUID)"},
        RefusalCase{"MissingUuid",
                    R"({"proxies":[{"name":"p","type":"vless","server":"a","port":1}]})",
                    R"(config: proxy "p": uuid is missing)"},
        RefusalCase{
            "ShortFingerprint", Proxy(R"(,"fingerprint":"abcd")"),
            R"(config: proxy "p": fingerprint: "abcd" is not a SHA-256 fingerprint in hex)"},
        RefusalCase{
            "PortOutOfRange", Proxy(R"(,"port":"70000")"),
            R"(config: proxy "p": port: expected a whole number from 1 to 65535, got "70000")"},
        RefusalCase{"BoolAsWord", Proxy(R"(,"udp":"yes")"),
                    R"(config: proxy "p": udp: expected true or false, got "yes")"},
        RefusalCase{"QuicNameserver", R"({"dns":{"nameserver":["quic://dns.example"]}})",
                    R"(config: dns.nameserver: "quic://dns.example" is not supported)"},
        RefusalCase{"DefaultNameserverName", R"({"dns":{"default-nameserver":["dns.example"]}})",
                    R"(config: dns.default-nameserver: "dns.example" is not a plain address)"},
        RefusalCase{"Mode", R"({"mode":"script"})", R"(config: mode: "script" is not supported)"},
        RefusalCase{"Stack", R"({"tun":{"stack":"lwip"}})",
                    R"(config: tun.stack: "lwip" is not supported)"},
        RefusalCase{"HeaderInjection",
                    Proxy(R"(,"network":"ws","ws-opts":{"headers":{"Host":"a\r\nX: 1"}})"),
                    R"(config: proxy "p": ws-opts.headers: "Host" is not a valid header)"},
        RefusalCase{
            "DuplicateName",
            R"({"proxies":[{"name":"a","type":"vless","server":"s","port":1,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811"}],
                        "proxy-groups":[{"name":"a","type":"select","proxies":["DIRECT"]}]})",
            R"(config: proxy group name "a" is used twice)"},
        RefusalCase{"WrongKind", R"({"proxies":{"name":"p"}})",
                    R"(config: proxies: expected a list, got {"name":"p"})"},
        RefusalCase{"NotAnObject", R"([1,2])", "config: the document is not a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty text, an unclosed object, a trailing comma, bytes that are not UTF-8, 100000 opening
// brackets and 200 balanced nested arrays must each fail with a "config: " error rather than
// crash; the last case shows the depth limit lies below 200.
TEST(ParseConfig, BadDocumentsFailCleanly) {
  for (std::string doc : {std::string(""), std::string("{"), std::string("{\"mode\":\"rule\",}"),
                          std::string("\xff\xfe"), std::string(100000, '['),
                          "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}"}) {
    auto cfg = ParseConfig(doc, nullptr);
    // Only the first 20 characters are shown, since one document is 100000 characters long.
    ASSERT_FALSE(cfg) << doc.substr(0, 20);
    EXPECT_TRUE(cfg.error().Text().starts_with("config: ")) << cfg.error().Text();
  }
  // 17 << 20 letters is 17 MiB, above the 16 MiB limit, which has its own message.
  std::string huge = "{\"x\":\"" + std::string(17 << 20, 'a') + "\"}";
  auto cfg = ParseConfig(huge, nullptr);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "config: the document is larger than 16 MiB");
}

// Brackets inside strings do not count as nesting.
TEST(ParseConfig, BracketsInsideTextsAreNotNesting) {
  // The string holds 101 opening brackets, below the depth cases above, but inside text they must
  // not count; the rule is kept verbatim.
  std::string rule =
      "AND,(" + std::string(100, '(') + "DOMAIN,a" + std::string(100, ')') + "),DIRECT";
  auto cfg = ParseConfig(R"({"rules":[")" + rule + R"("]})", nullptr);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->rules[0], rule);
}

}  // namespace
}  // namespace proxycore

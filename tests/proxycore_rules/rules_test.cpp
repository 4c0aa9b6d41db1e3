/*
 * Checks a rule-based router built from a Config. The tests cover which target each rule type and
 * rule combination picks for a flow, which configs NewRouter refuses and with what message, which
 * unsupported rules it warns about once, how modes override rules, and how url-test and fallback
 * groups pick a member after probing. Base builds a fixed set of proxies and one group, Flow
 * builds the Metadata of one connection, and each table case passes both through NewRouter and
 * then Route with a small fake DNS map. Group tests reach the RouterImpl behind the interface and
 * call CheckNow with a FakeProbe whose delays each step sets, so checks run in step with the test
 * thread.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "proxycore/config.h"
#include "proxycore/router.h"
#include "proxycore/rules_internal.h"

namespace proxycore {
namespace {

// Collects every message given to the router's log sink, so tests can count messages that mention
// a phrase.
struct Lines {
  std::vector<std::string> lines;
  std::mutex mu;
  // The returned sink captures this, so a Lines must outlive any router that was given its sink;
  // the mutex lets the sink and Count run on different threads.
  LogSink Sink() {
    return [this](LogLevel, std::string_view t) {
      std::lock_guard lk(mu);
      lines.emplace_back(t);
    };
  }
  int Count(std::string_view needle) {
    std::lock_guard lk(mu);
    int n = 0;
    // Counts matching lines, not occurrences: a line holding the needle twice still adds 1, and
    // one summary line such as "2 rule(s) of unknown type \"GEOSITE\"" satisfies both GEOSITE
    // counts in the warning test.
    for (auto& t : lines) n += t.find(needle) != std::string::npos;
    return n;
  }
};

// Three proxies named A, B and C plus the group SEL, with the given rules and every other Config
// field left at its default.
Config Base(std::vector<std::string> rules) {
  Config c;
  for (const char* n : {"A", "B", "C"}) {
    VlessProxy p;
    p.name = n;
    c.proxies.push_back(p);
  }
  ProxyGroup sel;
  sel.name = "SEL";
  // The order B then A matters: GroupResolvesToMember expects a plain group to route to B, its
  // first listed member.
  sel.proxies = {"B", "A"};
  c.groups.push_back(sel);
  c.rules = std::move(rules);
  return c;
}

Metadata Flow(std::string domain, std::string ip, uint16_t port = 443, Network net = Network::Tcp,
              std::string src = "192.168.1.10", uint16_t srcPort = 50000) {
  Metadata md;
  md.network = net;
  // The source must parse, since the optional is dereferenced unchecked.
  md.srcIP = *IP::Parse(src);
  md.srcPort = srcPort;
  md.dst.domain = std::move(domain);
  // An empty ip leaves dst.ip unset, so the flow carries only a domain; that is how cases test
  // whether an IP rule resolves the name or, with no-resolve, skips it.
  if (!ip.empty()) md.dst.ip = IP::Parse(ip);
  md.dst.port = port;
  return md;
}

struct RouteCase {
  const char* name;
  std::vector<std::string> rules;
  Metadata md;
  std::string want;
};

// gtest prints a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << c.name;
}

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, PicksTarget) {
  const auto& c = GetParam();
  auto r = NewRouter(Base(c.rules), "RU", {*CIDR::Parse("5.0.0.0/8")}, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  std::map<std::string, std::vector<IP>> dns = {{"resolved.test", {*IP::Parse("5.6.7.8")}},
                                                {"lan.test", {*IP::Parse("192.168.0.9")}}};
  // Unknown names resolve to an empty list, so an IP rule against them misses rather than fails.
  ResolveFn resolve = [&](const std::string& d) {
    auto it = dns.find(d);
    return it == dns.end() ? std::vector<IP>{} : it->second;
  };
  EXPECT_EQ((*r)->Route(c.md, resolve), c.want);
}

// Each case has one rule list, one flow and the wanted target; the case name becomes the test
// name, so names must be unique identifiers. The cases pin down several behaviours. Domains
// compare without regard to case or a trailing dot ("A.com." matches a.com). A '?' stands for
// exactly one character. A v4 prefix never matches a v6 address even at /0, but a v4-mapped v6
// address does match. PASS moves on to the next rule, and a flow that no rule matches goes DIRECT.
INSTANTIATE_TEST_SUITE_P(
    Rules, RouteTable,
    ::testing::Values(
        RouteCase{"DomainWhole", {"DOMAIN,a.com,A"}, Flow("A.com.", ""), "A"},
        RouteCase{"DomainNotSub", {"DOMAIN,a.com,A"}, Flow("x.a.com", ""), "DIRECT"},
        RouteCase{"SuffixSelf", {"DOMAIN-SUFFIX,a.com,A"}, Flow("a.com", ""), "A"},
        RouteCase{"SuffixSub", {"DOMAIN-SUFFIX,a.com,A"}, Flow("x.y.a.com", ""), "A"},
        RouteCase{"SuffixNotGlued", {"DOMAIN-SUFFIX,a.com,A"}, Flow("xa.com", ""), "DIRECT"},
        RouteCase{"Keyword", {"DOMAIN-KEYWORD,goog,A"}, Flow("www.google.com", ""), "A"},
        RouteCase{
            "WildcardStar", {"DOMAIN-WILDCARD,*.cdn-?.net,A"}, Flow("x.y.cdn-1.net", ""), "A"},
        RouteCase{"WildcardOneChar",
                  {"DOMAIN-WILDCARD,*.cdn-?.net,A"},
                  Flow("x.cdn-12.net", ""),
                  "DIRECT"},
        RouteCase{"DomainRuleNeedsDomain", {"DOMAIN-KEYWORD,1,A"}, Flow("", "1.1.1.1"), "DIRECT"},
        RouteCase{"IpCidr", {"IP-CIDR,10.0.0.0/8,A"}, Flow("", "10.2.3.4"), "A"},
        RouteCase{"IpCidrMappedV4", {"IP-CIDR,10.0.0.0/8,A"}, Flow("", "::ffff:10.2.3.4"), "A"},
        RouteCase{"IpCidr6", {"IP-CIDR6,2001:db8::/32,A"}, Flow("", "2001:db8::1"), "A"},
        RouteCase{"IpCidrOtherFamily", {"IP-CIDR,0.0.0.0/0,A"}, Flow("", "2001:db8::1"), "DIRECT"},
        RouteCase{"IpRuleResolvesDomain", {"IP-CIDR,5.6.0.0/16,A"}, Flow("resolved.test", ""), "A"},
        RouteCase{
            "NoResolve", {"IP-CIDR,5.6.0.0/16,A,no-resolve"}, Flow("resolved.test", ""), "DIRECT"},
        RouteCase{"NoResolveStillSeesIp",
                  {"IP-CIDR,5.6.0.0/16,A,no-resolve"},
                  Flow("resolved.test", "5.6.1.1"),
                  "A"},
        RouteCase{"SrcIp", {"SRC-IP-CIDR,192.168.1.0/24,A"}, Flow("", "8.8.8.8"), "A"},
        RouteCase{"DstPortSingle", {"DST-PORT,443,A"}, Flow("", "8.8.8.8", 443), "A"},
        RouteCase{"DstPortRange", {"DST-PORT,1000-2000,A"}, Flow("", "8.8.8.8", 2000), "A"},
        RouteCase{"DstPortOutside", {"DST-PORT,1000-2000,A"}, Flow("", "8.8.8.8", 2001), "DIRECT"},
        RouteCase{"SrcPort", {"SRC-PORT,50000,A"}, Flow("", "8.8.8.8"), "A"},
        RouteCase{
            "NetworkUdp", {"NETWORK,udp,A", "MATCH,B"}, Flow("", "8.8.8.8", 53, Network::Udp), "A"},
        RouteCase{"NetworkTcpMisses", {"NETWORK,UDP,A", "MATCH,B"}, Flow("", "8.8.8.8"), "B"},
        RouteCase{"GeoIPHome", {"GEOIP,ru,A"}, Flow("", "5.1.1.1"), "A"},
        RouteCase{"GeoIPHomeResolves", {"GEOIP,RU,A"}, Flow("resolved.test", ""), "A"},
        RouteCase{"GeoIPLan", {"GEOIP,LAN,A"}, Flow("", "100.64.1.1"), "A"},
        RouteCase{"GeoIPPrivateV6", {"GEOIP,private,A"}, Flow("", "fd00::1"), "A"},
        RouteCase{"GeoIPLinkLocalV6", {"GEOIP,LAN,A"}, Flow("", "fe80::1"), "A"},
        RouteCase{"GeoIPPublicNotLan", {"GEOIP,LAN,A"}, Flow("", "8.8.8.8"), "DIRECT"},
        RouteCase{"GeoIPOtherCountryNever", {"GEOIP,US,A"}, Flow("", "8.8.8.8"), "DIRECT"},
        RouteCase{
            "FirstMatchWins", {"DOMAIN-SUFFIX,com,A", "DOMAIN,a.com,B"}, Flow("a.com", ""), "A"},
        RouteCase{
            "PassContinues", {"DOMAIN,a.com,PASS", "DOMAIN-SUFFIX,com,B"}, Flow("a.com", ""), "B"},
        RouteCase{"AndBoth", {"AND,((DOMAIN,a.com),(NETWORK,tcp)),A"}, Flow("a.com", ""), "A"},
        RouteCase{
            "AndOneFails", {"AND,((DOMAIN,a.com),(NETWORK,udp)),A"}, Flow("a.com", ""), "DIRECT"},
        RouteCase{"Or", {"OR,((DOMAIN,x.com),(DST-PORT,443)),A"}, Flow("a.com", ""), "A"},
        RouteCase{"Not", {"NOT,((DOMAIN-SUFFIX,ru)),A", "MATCH,B"}, Flow("ya.ru", ""), "B"},
        RouteCase{"NestedLogic",
                  {"AND,((NOT,((DOMAIN,b.com))),(OR,((DST-PORT,80),(DST-PORT,443)))),A"},
                  Flow("a.com", "", 443),
                  "A"},
        RouteCase{"SubRuleNoResolve",
                  {"AND,((IP-CIDR,5.6.0.0/16,no-resolve),(NETWORK,tcp)),A"},
                  Flow("resolved.test", ""),
                  "DIRECT"},
        RouteCase{"GroupResolvesToMember", {"MATCH,SEL"}, Flow("", "1.1.1.1"), "B"},
        RouteCase{"NoMatchIsDirect", {"DOMAIN,x.com,A"}, Flow("a.com", ""), "DIRECT"},
        RouteCase{"Reject", {"DOMAIN,ads.test,REJECT"}, Flow("ads.test", ""), "REJECT"},
        RouteCase{"UnknownTypeSkipped", {"GEOSITE,cn,A", "MATCH,B"}, Flow("a.cn", ""), "B"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each refusal message quotes the whole offending rule, then the reason; a single bad rule fails
// the whole router.
TEST(NewRouter, RefusesWhatCannotRoute) {
  struct Case {
    std::vector<std::string> rules;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{"DOMAIN,a.com,NOPE"}, "rule \"DOMAIN,a.com,NOPE\": target \"NOPE\" does not exist"},
           {{"DOMAIN,a.com"}, "rule \"DOMAIN,a.com\": target is missing"},
           {{"MATCH"}, "rule \"MATCH\": target is missing"},
           {{"IP-CIDR,10.0.0.0/33,A"},
            "rule \"IP-CIDR,10.0.0.0/33,A\": \"10.0.0.0/33\" is not a prefix"},
           {{"DST-PORT,9-1,A"}, "rule \"DST-PORT,9-1,A\": \"9-1\" is not a port or range"},
           {{"NETWORK,icmp,A"}, "rule \"NETWORK,icmp,A\": \"icmp\" is not tcp or udp"},
           {{"AND,(DOMAIN,a),A"}, "rule \"AND,(DOMAIN,a),A\": expected a parenthesised rule"},
           {{"AND,((DOMAIN,a),A"},
            "rule \"AND,((DOMAIN,a),A\": expected a parenthesised list of rules"},
           {{"NOT,((DOMAIN,a),(DOMAIN,b)),A"},
            "rule \"NOT,((DOMAIN,a),(DOMAIN,b)),A\": NOT takes exactly one rule"},
           {{"IP-CIDR,1.0.0.0/8,A,src"},
            "rule \"IP-CIDR,1.0.0.0/8,A,src\": option \"src\" is not supported"},
       }) {
    // No home ranges are given, since none of these refusals depends on them.
    auto r = NewRouter(Base(c.rules), "RU", {}, nullptr);
    ASSERT_FALSE(r) << c.rules[0];
    EXPECT_EQ(r.error().Text(), c.want);
  }

  // A group naming a member that is neither a proxy nor a group is refused even when no rule uses
  // the group.
  Config missingMember = Base({});
  missingMember.groups[0].proxies.push_back("GONE");
  auto r = NewRouter(missingMember, "RU", {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proxy group \"SEL\": member \"GONE\" does not exist");

  // SEL lists G2 and G2 lists SEL, a two-step cycle; the error names SEL, the first group in the
  // config.
  Config cycle = Base({});
  ProxyGroup g2;
  g2.name = "G2";
  g2.proxies = {"SEL"};
  cycle.groups.push_back(g2);
  cycle.groups[0].proxies = {"G2"};
  r = NewRouter(cycle, "RU", {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proxy group \"SEL\" contains itself");
}

// Two GEOSITE rules produce one summary line with the count 2. A type that appears only inside AND
// is still reported. GEOIP for a country other than home RU warns once for both "US" and "us", so
// the case of the country code does not create a second warning.
TEST(NewRouter, UnknownTypesAndForeignCountriesWarnOnce) {
  Lines log;
  auto r = NewRouter(
      Base({"GEOSITE,cn,A", "GEOSITE,ru,B", "RULE-SET,x,A",
            "AND,((PROCESS-NAME,curl),(NETWORK,tcp)),A", "GEOIP,US,A", "GEOIP,us,B", "MATCH,C"}),
      "RU", {}, log.Sink());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(log.Count("unknown type \"GEOSITE\""), 1);
  EXPECT_EQ(log.Count("2 rule(s) of unknown type \"GEOSITE\""), 1);
  EXPECT_EQ(log.Count("unknown type \"RULE-SET\""), 1);
  EXPECT_EQ(log.Count("unknown type \"PROCESS-NAME\""), 1);
  EXPECT_EQ(log.Count("GEOIP \"US\""), 1);
  EXPECT_EQ((*r)->Route(Flow("a.cn", "8.8.8.8"), nullptr), "C");
}

TEST(Router, Modes) {
  Config c = Base({"MATCH,A"});
  // Direct mode routes DIRECT even though the rules say MATCH,A.
  c.mode = Mode::Direct;
  auto r = NewRouter(c, "RU", {}, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Route(Flow("a.com", ""), nullptr), "DIRECT");

  // In Global mode the flow goes to A, which is the first proxy; the next step removes the proxies
  // and rules to show what Global picks without them.
  c.mode = Mode::Global;
  r = NewRouter(c, "RU", {}, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Route(Flow("a.com", ""), nullptr), "A");

  // Only groups: the first group, resolved to its member.
  c.proxies.clear();
  // The group's only member is DIRECT, and rules are cleared, so a DIRECT result can come only
  // from Global picking the first group and resolving it.
  c.groups[0].proxies = {"DIRECT"};
  c.rules.clear();
  r = NewRouter(c, "RU", {}, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Route(Flow("a.com", ""), nullptr), "DIRECT");
}

// A probe whose delays the test sets; unset names fail.
struct FakeProbe {
  // Guards delays and asked, so Set and a probe running on another thread don't race.
  std::mutex mu;
  std::map<std::string, int> delays;
  std::vector<std::string> asked;
  ProbeFn Fn() {
    return [this](const common::Context&, const std::string& name,
                  const std::string& url) -> common::Result<std::chrono::milliseconds> {
      std::lock_guard lk(mu);
      // Each probe is recorded as "name url", so tests can check which names were probed, in what
      // order, and with which URL.
      asked.push_back(name + " " + url);
      auto it = delays.find(name);
      // A name with no delay set fails the probe; the router sees that member as failing.
      if (it == delays.end()) return common::Fail("timeout");
      return std::chrono::milliseconds(it->second);
    };
  }
  void Set(std::map<std::string, int> d) {
    std::lock_guard lk(mu);
    delays = std::move(d);
  }
};

// Group G over A, B and C with a probe URL and tolerance; the rule MATCH,G sends every flow
// through G. Base's SEL is still present.
Config WithGroup(ProxyGroup::Type type, uint32_t tolerance) {
  Config c = Base({"MATCH,G"});
  ProxyGroup g;
  g.name = "G";
  g.type = type;
  g.proxies = {"A", "B", "C"};
  g.url = "http://probe.test/204";
  g.toleranceMs = tolerance;
  c.groups.push_back(g);
  return c;
}

TEST(Groups, UrlTestSwitchesOnlyBeyondTolerance) {
  auto r = NewRouter(WithGroup(ProxyGroup::Type::UrlTest, 50), "RU", {}, nullptr);
  ASSERT_TRUE(r);
  // The cast reaches CheckNow, which the public router interface lacks; a reference dynamic_cast
  // throws std::bad_cast if the router is some other type.
  auto& impl = dynamic_cast<rules_internal::RouterImpl&>(**r);
  auto ctx = common::Context::Background();
  Metadata md = Flow("a.com", "");
  FakeProbe probe;
  struct Step {
    std::map<std::string, int> delays;
    std::string want;
  };
  // Worked steps with tolerance 50: at step three the pick is B at 100 and A offers 50, only 50 ms
  // better, so B stays; at step four A at 49 is 51 ms better and takes over; at step five A, the
  // pick, fails and C at 5 beats B at 10.
  for (const auto& s : std::vector<Step>{
           {{}, "A"},                                    // nothing answers: the first stays
           {{{"A", 300}, {"B", 100}, {"C", 200}}, "B"},  // from a failed member: the fastest
           {{{"A", 50}, {"B", 100}, {"C", 200}}, "B"},   // 50 ms better is within tolerance
           {{{"A", 49}, {"B", 100}, {"C", 200}}, "A"},   // 51 ms better: switch
           {{{"B", 10}, {"C", 5}}, "C"},                 // the current one fails: fastest
       }) {
    probe.Set(s.delays);
    impl.CheckNow(ctx, probe.Fn());
    EXPECT_EQ(impl.Route(md, nullptr), s.want) << testing::PrintToString(s.delays);
  }
  // The very first probe was for A, the first member, with the group's own URL.
  EXPECT_EQ(probe.asked.front(), "A http://probe.test/204");
}

TEST(Groups, FallbackTakesFirstPassing) {
  auto r = NewRouter(WithGroup(ProxyGroup::Type::Fallback, 0), "RU", {}, nullptr);
  ASSERT_TRUE(r);
  auto& impl = dynamic_cast<rules_internal::RouterImpl&>(**r);
  auto ctx = common::Context::Background();
  Metadata md = Flow("a.com", "");
  // Before any check the group routes to its first member.
  EXPECT_EQ(impl.Route(md, nullptr), "A");  // before any check
  FakeProbe probe;
  // Fallback takes the first passing member in list order, whatever its delay: B at 500 over C at
  // 1 because A fails, and A at 900 over B at 500. When nothing passes the pick is A, which is
  // both the previous pick and the first member.
  for (auto [delays, want] : std::vector<std::pair<std::map<std::string, int>, std::string>>{
           {{{"B", 500}, {"C", 1}}, "B"},
           {{{"A", 900}, {"B", 500}}, "A"},
           {{}, "A"},
       }) {
    probe.Set(delays);
    impl.CheckNow(ctx, probe.Fn());
    EXPECT_EQ(impl.Route(md, nullptr), want);
  }
}

// Members that are groups are probed through the proxy they resolve to; REJECT is never probed.
TEST(Groups, NestedGroupsResolveAndProbeTheirProxy) {
  Config c = WithGroup(ProxyGroup::Type::Fallback, 0);
  // SEL resolves to B, so the members to probe are B and C; B passes at 20 and, being first, is
  // picked, and the log shows B probed by its own name.
  c.groups[1].proxies = {"REJECT", "SEL", "C"};
  auto r = NewRouter(c, "RU", {}, nullptr);
  ASSERT_TRUE(r);
  auto& impl = dynamic_cast<rules_internal::RouterImpl&>(**r);
  FakeProbe probe;
  probe.Set({{"B", 20}});
  impl.CheckNow(common::Context::Background(), probe.Fn());
  EXPECT_EQ(impl.Route(Flow("a.com", ""), nullptr), "B");
  EXPECT_EQ(probe.asked,
            (std::vector<std::string>{"B http://probe.test/204", "C http://probe.test/204"}));
}

// The background loop probes at once and stops promptly, also in the middle of a slow probe.
TEST(Groups, StartProbesAndStopInterrupts) {
  // Start runs the router's own background probing with the given function, not CheckNow.
  auto r = NewRouter(WithGroup(ProxyGroup::Type::UrlTest, 0), "RU", {}, nullptr);
  ASSERT_TRUE(r);
  std::mutex mu;
  std::condition_variable cv;
  // Counted under mu so the waiting test thread sees each call; the probe notifies after
  // unlocking.
  int calls = 0;
  (*r)->Start([&](const common::Context& ctx, const std::string& name,
                  const std::string&) -> common::Result<std::chrono::milliseconds> {
    {
      std::lock_guard lk(mu);
      ++calls;
    }
    cv.notify_all();
    if (name == "C") {
      // SleepFor returns early once the context is cancelled, then the probe fails with the
      // context's error; only a Stop that cancels the context lets this return quickly.
      ctx.SleepFor(std::chrono::seconds(30));  // a hanging probe
      return common::Fail(ctx.Err());
    }
    return std::chrono::milliseconds(name == "B" ? 5 : 50);
  });
  {
    std::unique_lock lk(mu);
    // Waits up to 10 s for at least three probe calls, so probing has started and the hanging C
    // probe may be under way when Stop is called.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return calls >= 3; }));
  }
  // Timing starts just before Stop so that only the stop is measured.
  auto t0 = std::chrono::steady_clock::now();
  (*r)->Stop();
  // Well under the probe's own 5-second limit: the stop cancelled it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  (*r)->Stop();  // twice is harmless
}

}  // namespace
}  // namespace proxycore

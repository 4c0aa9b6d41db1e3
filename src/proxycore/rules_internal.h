#pragma once
// The router's insides, shared between its files and its tests.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "proxycore/router.h"

namespace proxycore::rules_internal {

enum class RuleType {
  Domain,
  DomainSuffix,
  DomainKeyword,
  DomainWildcard,
  IpCidr,
  SrcIpCidr,
  DstPort,
  SrcPort,
  Network,
  GeoIP,
  And,
  Or,
  Not,
  Match,
};

struct Rule {
  RuleType type = RuleType::Match;
  std::string value;  // domain, keyword or pattern, lower case
  CIDR cidr;
  std::vector<std::pair<uint16_t, uint16_t>> ports;  // inclusive ranges
  proxycore::Network network = proxycore::Network::Tcp;
  enum class Geo { Home, Private, Never } geo = Geo::Never;
  bool noResolve = false;
  std::vector<Rule> subs;  // AND, OR, NOT
  std::string target;      // top-level rules only
  std::string text;        // as written
};

// One rule text. A rule of a type we do not know gives nullopt and names the type in `unknown`;
// a rule we know but cannot read gives an error.
common::Result<std::optional<Rule>> ParseRule(std::string_view text, std::string* unknown);

// What one Route call knows; the domain's addresses are looked up at most once.
struct MatchInput {
  const Metadata& md;
  std::string domain;  // lower case, no trailing dot
  const ResolveFn& resolve;
  const std::vector<CIDR>& home;
  std::optional<std::vector<IP>> resolved;
};

bool Matches(const Rule& rule, MatchInput& in);

struct GroupState {
  ProxyGroup cfg;
  std::atomic<size_t> selected{0};
  std::vector<std::optional<std::chrono::milliseconds>> lastDelay;  // probe thread only
  std::chrono::steady_clock::time_point nextCheck{};
};

class RouterImpl : public Router {
 public:
  RouterImpl(const Config& cfg, std::vector<Rule> rules, std::vector<CIDR> home, LogSink log);
  ~RouterImpl() override;
  std::string Route(const Metadata& md, const ResolveFn& resolve) const override;
  void Start(ProbeFn probe) override;
  void Stop() override;

  // Checks every url-test and fallback group now (the background loop does the same when a
  // group's interval is up).
  void CheckNow(const common::Context& ctx, const ProbeFn& probe);

  // A proxy or built-in for a name; a group gives its current member, followed down.
  std::string Resolve(const std::string& name) const;

 private:
  void CheckGroup(GroupState& g, const common::Context& ctx, const ProbeFn& probe);
  void Loop(std::stop_token st, ProbeFn probe);

  Mode mode_;
  std::vector<Rule> rules_;
  std::vector<CIDR> home_;
  LogSink log_;
  std::string globalTarget_;
  std::vector<std::unique_ptr<GroupState>> groups_;
  std::unordered_map<std::string, GroupState*> groupByName_;

  std::mutex loopMu_;  // Start/Stop
  std::jthread loop_;
  std::optional<common::Context> loopCtx_;
};

}  // namespace proxycore::rules_internal

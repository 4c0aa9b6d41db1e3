// The router: rules matched in order, groups resolved to a member, and the background checks of
// the url-test and fallback groups.

#include <functional>
#include <map>
#include <set>

#include "proxycore/rules_internal.h"
#include "proxycore/rules_util.h"

namespace proxycore {
namespace rules_internal {
namespace {

// Group nesting is checked for cycles when the router is built; this bounds the walk anyway.
constexpr int kMaxGroupDepth = 32;
// Each probe gets its own deadline of this length, derived from the check's context.
constexpr auto kProbeTimeout = std::chrono::seconds(5);

bool IsBuiltin(const std::string& n) {
  return n == kDirect || n == kReject || n == kRejectDrop;
}

void Emit(const LogSink& log, LogLevel level, const std::string& text) {
  if (log) log(level, text);
}

}  // namespace

// groupByName_ points into the GroupState objects owned by groups_, whose unique_ptrs keep those
// addresses fixed as the vector grows. lastDelay gets one slot per member, and selected starts at
// member 0.
RouterImpl::RouterImpl(const Config& cfg, std::vector<Rule> rules, std::vector<CIDR> home,
                       LogSink log)
    : mode_(cfg.mode), rules_(std::move(rules)), home_(std::move(home)), log_(std::move(log)) {
  for (const auto& g : cfg.groups) {
    auto st = std::make_unique<GroupState>();
    st->cfg = g;
    st->lastDelay.resize(g.proxies.size());
    groupByName_[g.name] = st.get();
    groups_.push_back(std::move(st));
  }
  // Global mode sends every flow to the first proxy, else the first group, else DIRECT.
  if (!cfg.proxies.empty())
    globalTarget_ = cfg.proxies.front().name;
  else if (!cfg.groups.empty())
    globalTarget_ = cfg.groups.front().name;
  else
    globalTarget_ = kDirect;
}

// Stopping here joins the probe thread before the groups it reads are destroyed.
RouterImpl::~RouterImpl() {
  Stop();
}

// Follows each group's selected member until the name is not a group: group A selecting B and B
// selecting p1 gives p1. A name still inside groups after kMaxGroupDepth hops gives kReject.
std::string RouterImpl::Resolve(const std::string& name) const {
  const std::string* n = &name;
  for (int depth = 0; depth < kMaxGroupDepth; ++depth) {
    auto it = groupByName_.find(*n);
    if (it == groupByName_.end()) return *n;
    const GroupState& g = *it->second;
    n = &g.cfg.proxies[g.selected.load(std::memory_order_relaxed)];
  }
  return kReject;
}

std::string RouterImpl::Route(const Metadata& md, const ResolveFn& resolve) const {
  if (mode_ == Mode::Direct) return kDirect;
  if (mode_ == Mode::Global) return Resolve(globalTarget_);
  // resolved starts empty so the domain is looked up at most once across all rules. Lower-casing
  // and dropping trailing dots let "Example.COM." meet a rule stored as example.com.
  MatchInput in{md, AsciiLower(md.dst.domain), resolve, home_, std::nullopt};
  while (in.domain.ends_with('.')) in.domain.pop_back();
  for (const Rule& r : rules_) {
    if (!Matches(r, in)) continue;
    // A matching rule that targets kPass does not decide; matching goes on to the next rule.
    if (r.target == kPass) continue;
    return Resolve(r.target);
  }
  return kDirect;
}

// Probes every member in order, then picks the new selection. A cancelled context stops both and
// keeps the old selection, since the delays would be partial.
void RouterImpl::CheckGroup(GroupState& g, const common::Context& ctx, const ProbeFn& probe) {
  const size_t n = g.cfg.proxies.size();
  for (size_t i = 0; i < n && !ctx.Done(); ++i) {
    std::string target = Resolve(g.cfg.proxies[i]);
    // Cleared first so a skipped or failed member has no delay and is never chosen by delay.
    g.lastDelay[i].reset();
    if (target == kReject || target == kRejectDrop) continue;
    auto pctx = common::Context::WithTimeout(ctx, kProbeTimeout);
    auto d = probe(pctx, target, g.cfg.url);
    if (d)
      g.lastDelay[i] = *d;
    else
      Emit(log_, LogLevel::Debug,
           "group \"" + g.cfg.name + "\": check of \"" + target + "\" failed: " + d.error().Text());
  }
  if (ctx.Done()) return;
  size_t cur = g.selected.load();
  size_t next = cur;
  // Fallback takes the first member in order whose check passed, and member 0 when none passed.
  if (g.cfg.type == ProxyGroup::Type::Fallback) {
    next = 0;
    for (size_t i = 0; i < n; ++i)
      if (g.lastDelay[i]) {
        next = i;
        break;
      }
  } else {
    // url-test keeps the current member unless it failed or the fastest beats it by more than
    // toleranceMs. With the current member at 120 ms, the best at 100 ms and a tolerance of 50,
    // the 20 ms gain keeps the current member; with a tolerance of 10 it switches.
    std::optional<size_t> best;
    for (size_t i = 0; i < n; ++i)
      if (g.lastDelay[i] && (!best || *g.lastDelay[i] < *g.lastDelay[*best])) best = i;
    // Switching costs the flows their warm connections, so a small gain is not worth it.
    if (best && (!g.lastDelay[cur] ||
                 (*g.lastDelay[cur] - *g.lastDelay[*best]).count() > int64_t(g.cfg.toleranceMs)))
      next = *best;
  }
  // Only a change is logged, so a pass that keeps the member is silent.
  if (next != cur) {
    g.selected.store(next);
    std::string delay =
        g.lastDelay[next] ? std::to_string(g.lastDelay[next]->count()) + " ms" : "no check passed";
    Emit(log_, LogLevel::Info,
         "group \"" + g.cfg.name + "\" now uses \"" + g.cfg.proxies[next] + "\" (" + delay + ")");
  }
}

// Runs on the caller's thread; select groups are skipped.
void RouterImpl::CheckNow(const common::Context& ctx, const ProbeFn& probe) {
  for (auto& g : groups_)
    if (g->cfg.type != ProxyGroup::Type::Select) CheckGroup(*g, ctx, probe);
}

// In each pass every due group is checked, and its next check is timed from when its check ended.
// The sleep then lasts until the earliest next check, at most 24 hours.
void RouterImpl::Loop(std::stop_token st, ProbeFn probe) {
  // Copies the context Start made; Stop cancels it, and the Done test here sees that.
  common::Context ctx = *loopCtx_;
  while (!st.stop_requested() && !ctx.Done()) {
    auto now = std::chrono::steady_clock::now();
    auto wake = now + std::chrono::hours(24);
    for (auto& g : groups_) {
      if (g->cfg.type == ProxyGroup::Type::Select) continue;
      if (g->nextCheck <= now) {
        CheckGroup(*g, ctx, probe);
        g->nextCheck =
            std::chrono::steady_clock::now() + std::chrono::seconds(g->cfg.intervalSeconds);
      }
      wake = std::min(wake, g->nextCheck);
    }
    ctx.SleepFor(wake - std::chrono::steady_clock::now());
  }
}

void RouterImpl::Start(ProbeFn probe) {
  // Stop takes loopMu_ itself, so it must finish before the lock here; this leaves at most one
  // loop thread.
  Stop();
  std::lock_guard lk(loopMu_);
  bool any = false;
  for (auto& g : groups_) {
    // Resetting nextCheck to the clock's epoch makes the first pass check every url-test and
    // fallback group at once.
    g->nextCheck = {};
    any = any || g->cfg.type != ProxyGroup::Type::Select;
  }
  // Without such groups or without a probe function no thread starts, and a later Stop has nothing
  // to join.
  if (!any || !probe) return;
  loopCtx_ = common::Context::WithCancel(common::Context::Background());
  loop_ = std::jthread([this, probe = std::move(probe)](std::stop_token st) { Loop(st, probe); });
}

void RouterImpl::Stop() {
  std::lock_guard lk(loopMu_);
  // Cancelled before the join so the loop's sleep and any probe on a derived context can end; the
  // stop token is checked only at the top of each pass.
  if (loopCtx_) loopCtx_->Cancel();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  // Reset only after the join, when the thread can no longer read it.
  loopCtx_.reset();
}

namespace {

// Sets how a GEOIP rule matches and recurses into AND/OR/NOT sub-rules so nested GEOIP rules get
// it too. The home code is upper-cased like rule values, so "ru" meets GEOIP,RU. LAN and PRIVATE
// take precedence, and an empty home code never makes a rule Home.
void SetGeo(Rule& r, const std::string& home, const LogSink& log, std::set<std::string>& logged) {
  if (r.type == RuleType::GeoIP) {
    std::string upperHome = AsciiLower(home);
    for (char& c : upperHome)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (r.value == "LAN" || r.value == "PRIVATE") {
      r.geo = Rule::Geo::Private;
    } else if (!upperHome.empty() && r.value == upperHome) {
      r.geo = Rule::Geo::Home;
    } else {
      r.geo = Rule::Geo::Never;
      // logged is shared by all rules of one build, so each code without a list gets one warning.
      if (logged.insert(r.value).second)
        Emit(
            log, LogLevel::Warning,
            "rules: GEOIP \"" + r.value + "\" has no address list here; rules with it never match");
    }
  }
  for (Rule& s : r.subs) SetGeo(s, home, log, logged);
}

}  // namespace
}  // namespace rules_internal

common::Result<std::unique_ptr<Router>> NewRouter(const Config& cfg, const std::string& homeCountry,
                                                  std::vector<CIDR> homePrefixes, LogSink log) {
  using namespace rules_internal;
  try {
    std::set<std::string> proxies;
    for (const auto& p : cfg.proxies) proxies.insert(p.name);
    std::map<std::string, const ProxyGroup*> groups;
    for (const auto& g : cfg.groups) groups[g.name] = &g;
    // Built-ins, proxies and groups share one namespace for rule targets and group members.
    auto exists = [&](const std::string& n) {
      return IsBuiltin(n) || proxies.count(n) || groups.count(n);
    };

    for (const auto& g : cfg.groups)
      for (const auto& m : g.proxies)
        if (!exists(m))
          return common::Fail("proxy group \"" + g.name + "\": member \"" + m +
                              "\" does not exist");
    // A group that reaches itself would never resolve to a proxy.
    std::map<std::string, int> state;  // 1 visiting, 2 done
    // Depth-first search marks a group on the current path with 1 and an already cleared group
    // with 2. For A with member B and B with member A, cyclic(A) marks A, enters B, meets A at 1
    // and reports a cycle. Names that are not groups end the walk.
    std::function<bool(const std::string&)> cyclic = [&](const std::string& n) {
      auto it = groups.find(n);
      if (it == groups.end()) return false;
      int& s = state[n];
      if (s == 1) return true;
      if (s == 2) return false;
      s = 1;
      for (const auto& m : it->second->proxies)
        if (cyclic(m)) return true;
      state[n] = 2;
      return false;
    };
    for (const auto& g : cfg.groups)
      if (cyclic(g.name)) return common::Fail("proxy group \"" + g.name + "\" contains itself");

    std::vector<Rule> rules;
    std::map<std::string, int> unknown;
    std::vector<std::string> unknownOrder;
    std::set<std::string> geoLogged;
    for (const auto& text : cfg.rules) {
      std::string type;
      auto r = ParseRule(text, &type);
      if (!r) return common::Fail(r.error());
      if (!*r) {
        // Counted per type and ordered by first appearance, so three rules of one unknown type
        // give one warning saying 3.
        if (unknown[type]++ == 0) unknownOrder.push_back(type);
        continue;
      }
      Rule& rule = **r;
      // kPass needs no outbound; every other target must name a built-in, a proxy or a group.
      if (rule.target != kPass && !exists(rule.target))
        return common::Fail("rule \"" + rule.text + "\": target \"" + rule.target +
                            "\" does not exist");
      SetGeo(rule, homeCountry, log, geoLogged);
      rules.push_back(std::move(rule));
    }
    for (const auto& type : unknownOrder)
      Emit(log, LogLevel::Warning,
           "rules: skipping " + std::to_string(unknown[type]) + " rule(s) of unknown type \"" +
               type + "\"");
    return std::unique_ptr<Router>(
        new RouterImpl(cfg, std::move(rules), std::move(homePrefixes), std::move(log)));
  } catch (const std::exception& e) {
    // Any standard exception thrown during the build becomes a failure instead of leaving
    // NewRouter.
    return common::Fail(std::string("rules: ") + e.what());
  }
}

}  // namespace proxycore

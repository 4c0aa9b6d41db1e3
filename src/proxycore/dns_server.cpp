// The DNS server behind dns-hijack: fake-IP or real answers, `hosts`, upstreams tried in order
// with a TTL cache, and the resolution of the proxies' own server names.

#include <random>

#include "proxycore/dns_internal.h"
#include "proxycore/rules_util.h"

namespace proxycore {
namespace dns_internal {

FakeIPPool::FakeIPPool(const CIDR& range, const std::optional<CIDR>& exclude) {
  uint32_t net = range.ip.V4HostOrder();
  uint32_t size = range.bits == 0 ? 0xFFFFFFFFu : (1u << (32 - range.bits)) - 1;
  // Not the network address, not the first address (the gateway), not the broadcast address.
  first_ = net + 2;
  last_ = net + size - 1;
  // An IPv6 exclusion is ignored, since the pool holds IPv4 addresses only.
  if (exclude && !exclude->ip.v6) {
    // The pool is one run of addresses: keep the larger side of the excluded subnet.
    uint32_t lo = exclude->ip.V4HostOrder();
    uint32_t hi = lo + (exclude->bits == 0 ? 0xFFFFFFFFu : (1u << (32 - exclude->bits)) - 1);
    if (hi >= first_ && lo <= last_) {
      uint64_t below = lo > first_ ? uint64_t(lo) - first_ : 0;
      uint64_t above = hi < last_ ? uint64_t(last_) - hi : 0;
      if (above >= below)
        first_ = hi + 1;
      else
        last_ = lo - 1;
    }
  }
  next_ = first_;
}

// Gives each name a stable fake IPv4 address. A known name moves to the front of the recency list
// and keeps its address. A new name takes the next free address or, once the pool is full, the
// address of the least recently used name, whose mapping is dropped.
IP FakeIPPool::ForName(const std::string& name) {
  std::lock_guard lk(mu_);
  if (auto it = byName_.find(name); it != byName_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return IP::V4(it->second->second);
  }
  uint32_t addr;
  // next_ is a cursor that wraps from last_ back to first_ and skips addresses that are still
  // mapped.
  if (byIP_.size() < Capacity()) {
    // Never-used addresses first, so a mapping stays put as long as there is room.
    while (byIP_.count(next_)) next_ = next_ == last_ ? first_ : next_ + 1;
    addr = next_;
    next_ = next_ == last_ ? first_ : next_ + 1;
  } else {
    // When the pool is full, the back of lru_ is the name asked for least recently. Its address
    // now maps to the new name, so NameFor answers with the new name for that address from here
    // on.
    auto& old = lru_.back();
    addr = old.second;
    byName_.erase(old.first);
    byIP_.erase(addr);
    lru_.pop_back();
  }
  // byName_ and byIP_ hold iterators into the same lru_ node, and std::list keeps those iterators
  // valid across splice.
  lru_.emplace_front(name, addr);
  byName_[name] = lru_.begin();
  byIP_[addr] = lru_.begin();
  return IP::V4(addr);
}

// Reverse lookup for connections to fake addresses. A hit also refreshes the name's place in the
// recency order, so names in active use are evicted last. Addresses outside first_..last_ are
// turned away before the lock is taken.
std::optional<std::string> FakeIPPool::NameFor(const IP& ip) {
  if (!InPool(ip)) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = byIP_.find(ip.V4HostOrder());
  if (it == byIP_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->first;
}

// Reads only the fixed bounds set in the constructor, so it takes no lock.
bool FakeIPPool::InPool(const IP& ip) const {
  if (ip.v6) return false;
  uint32_t a = ip.V4HostOrder();
  return a >= first_ && a <= last_;
}

namespace {

// Each attempt at one upstream address gets its own 5-second deadline, nested under the caller's
// context.
constexpr auto kUpstreamTimeout = std::chrono::seconds(5);
// Fake answers carry a 1-second TTL, so clients ask again soon and each ask refreshes the name's
// place in the pool.
constexpr uint32_t kFakeTTL = 1;
constexpr uint32_t kHostsTTL = 10;
// Answers with no usable address are cached this long. kMaxTTL caps any TTL an upstream gives.
constexpr uint32_t kNegativeTTL = 10;
constexpr uint32_t kMaxTTL = 3600;
constexpr auto kSystemTTL = std::chrono::minutes(10);

struct Answer {
  uint16_t rcode = 0;
  std::vector<IP> ips;
  uint32_t ttl = 0;
};

using Clock = std::chrono::steady_clock;

// A cached answer with its absolute expiry. The age field lets Store and Lookup unlink the key
// from cacheAge_ in constant time.
struct CacheEntry {
  Answer answer;
  Clock::time_point expires;
  std::list<std::string>::iterator age;  // place in cacheAge_
};

bool IsA(uint16_t t) {
  return t == kTypeA || t == kTypeAAAA;
}

// Record data is 16 bytes for IPv6 and the first 4 bytes of the address array for IPv4.
std::vector<uint8_t> IPData(const IP& ip) {
  return ip.v6 ? std::vector<uint8_t>(ip.bytes.begin(), ip.bytes.end())
               : std::vector<uint8_t>(ip.bytes.begin(), ip.bytes.begin() + 4);
}

class Server : public DnsServer {
 public:
  // The fake-IP pool is built only when DNS is enabled and in fake-IP mode. defaults_ always holds
  // the default nameservers as plain upstreams; they are used to resolve the names of other
  // upstreams and of proxy servers.
  Server(const Config& cfg, DnsDialer dialer, LogSink log)
      : dns_(cfg.dns), hosts_(cfg.hosts), dialer_(std::move(dialer)), log_(std::move(log)) {
    if (dns_.enable && dns_.enhancedMode == DnsConfig::EnhancedMode::FakeIP)
      pool_.emplace(dns_.fakeIPRange, dns_.fakeIPExclude);
    // Without nameservers of their own, queries go to the default nameservers.
    upstreams_ = dns_.nameserver;
    if (upstreams_.empty())
      for (const IP& ip : dns_.defaultNameserver) upstreams_.push_back(Plain(ip));
    for (const IP& ip : dns_.defaultNameserver) defaults_.push_back(Plain(ip));
  }

  // Answers one client query, checking in this order. Malformed packets and answers fail, other
  // opcodes get NOTIMP, more than one question gets FORMERR, and non-IN or non-address queries are
  // forwarded untouched. After that come hosts entries, the IPv6 switch, fake addresses for
  // unfiltered names, and finally a real cached lookup.
  common::Result<std::vector<uint8_t>> Handle(const common::Context& ctx,
                                              std::span<const uint8_t> query) override {
    auto parsed = dnsmsg::Parse(query);
    if (!parsed) return common::Fail(parsed.error());
    const dnsmsg::Message& q = *parsed;
    // 0x8000 is the QR bit; when it is set, the packet is itself an answer.
    if (q.flags & 0x8000) return common::Fail("dns: not a query");
    // The opcode is the four bits at positions 11–14; only standard queries (0) are handled here.
    uint16_t opcode = (q.flags >> 11) & 0xF;
    if (opcode != 0) return Reply(q, kRcodeNotImp, {});
    if (q.questions.size() != 1) return Reply(q, kRcodeFormErr, {});
    const dnsmsg::Question& question = q.questions[0];
    const std::string& name = question.name;
    uint16_t type = question.qtype;
    if (question.qclass != 1 || !IsA(type)) return Forward(ctx, query);

    if (auto h = Hosts(name)) {
      // A hosts entry of the other family gives an empty NOERROR answer instead of falling through
      // to the upstreams, so a hosts entry decides both A and AAAA queries.
      if (h->v6 == (type == kTypeAAAA)) return Reply(q, 0, {Rec(name, type, *h, kHostsTTL)});
      return Reply(q, 0, {});
    }
    if (type == kTypeAAAA && !dns_.ipv6) return Reply(q, 0, {});
    if (pool_ && !Filtered(name)) {
      // The fake range is IPv4 only; a real IPv6 answer would let the flow bypass the rules.
      if (type == kTypeAAAA) return Reply(q, 0, {});
      return Reply(q, 0, {Rec(name, type, pool_->ForName(name), kFakeTTL)});
    }
    // The empty tag keeps client lookups in the cache apart from the "proxy-server" and "default"
    // lookups.
    auto a = Lookup(ctx, name, type, upstreams_, false, "");
    if (!a) {
      Log(LogLevel::Warning, "dns: " + a.error().Text());
      return Reply(q, kRcodeServFail, {});
    }
    std::vector<dnsmsg::Record> recs;
    for (const IP& ip : a->ips) recs.push_back(Rec(name, type, ip, a->ttl));
    // An upstream NXDOMAIN reaches the client with its rcode and no records.
    return Reply(q, a->rcode, std::move(recs));
  }

  std::optional<std::string> DomainForFakeIP(const IP& ip) const override {
    if (!pool_) return std::nullopt;
    return pool_->NameFor(ip);
  }

  bool IsFakeIP(const IP& ip) const override { return pool_ && pool_->InPool(ip); }

  // Resolution for rule matching and direct dials: IP literals pass as they are, then hosts
  // entries, then the upstreams on the routed path. AAAA is asked only when ipv6 is on. The
  // fake-IP pool is not consulted here.
  common::Result<std::vector<IP>> Resolve(const common::Context& ctx,
                                          const std::string& domain) override {
    if (auto ip = IP::Parse(domain)) return std::vector<IP>{*ip};
    std::string name = Normal(domain);
    if (auto h = Hosts(name)) return std::vector<IP>{*h};
    return Addresses(ctx, name, upstreams_, false, "", dns_.ipv6);
  }

  // Proxy servers' own names go over the physical path. They are asked of proxy-server-nameserver,
  // else the default nameservers, else the system resolver, always for both A and AAAA. Separate
  // cache tags keep these answers apart from routed answers for the same name.
  common::Result<std::vector<IP>> ResolveProxyServer(const common::Context& ctx,
                                                     const std::string& domain) override {
    if (auto ip = IP::Parse(domain)) return std::vector<IP>{*ip};
    std::string name = Normal(domain);
    if (!dns_.proxyServerNameserver.empty())
      return Addresses(ctx, name, dns_.proxyServerNameserver, true, "proxy-server", true);
    if (!defaults_.empty()) return Addresses(ctx, name, defaults_, true, "default", true);
    return RealSystemResolve(name);
  }

 private:
  // The system resolver may be this server itself (through the TUN); a fake address it hands
  // back is no address of the real server.
  common::Result<std::vector<IP>> RealSystemResolve(const std::string& name) const {
    auto ips = SystemResolve(name);
    if (!ips || !pool_) return ips;
    std::erase_if(*ips, [&](const IP& ip) { return pool_->InPool(ip); });
    if (ips->empty())
      return common::Fail("system resolver: only fake addresses for \"" + name + "\"");
    return ips;
  }

  // An upstream made from a bare IP: its host and display text are both the address string, and
  // the other DnsUpstream fields keep their defaults.
  static DnsUpstream Plain(const IP& ip) {
    DnsUpstream u;
    u.host = ip.String();
    u.text = u.host;
    return u;
  }

  // Example: "Example.COM." becomes "example.com", so hosts keys and cache keys match however the
  // name was written.
  static std::string Normal(const std::string& domain) {
    std::string n = AsciiLower(domain);
    while (n.ends_with('.')) n.pop_back();
    return n;
  }

  void Log(LogLevel level, const std::string& text) const {
    if (log_) log_(level, text);
  }

  // "+.a.com" is a.com and every name below it; "*" stands for one label's characters.
  bool Filtered(const std::string& name) const {
    // Any matching filter entry sends the name to real resolution instead of a fake address. An
    // entry with no "+." prefix and no wildcard must equal the whole normalised name.
    for (const std::string& f : dns_.fakeIPFilter) {
      if (f.starts_with("+.")) {
        if (DomainHasSuffix(name, std::string_view(f).substr(2))) return true;
      } else if (f.find_first_of("*?") != std::string::npos) {
        if (WildcardMatch(f, name, true)) return true;
      } else if (f == name) {
        return true;
      }
    }
    return false;
  }

  std::optional<IP> Hosts(const std::string& name) const {
    auto find = [&](const std::string& key) -> std::optional<IP> {
      if (auto it = hosts_.find(key); it != hosts_.end()) return it->second;
      return std::nullopt;
    };
    // Example for "x.y.a.com": tries x.y.a.com, then +.x.y.a.com, then *.y.a.com and +.y.a.com,
    // then +.a.com, and last +.com.
    if (auto ip = find(name)) return ip;
    // Wildcard entries as the configuration language writes them: "+.a.com" is a.com and every
    // name below it, "*.a.com" one label below it. The nearest parent wins.
    if (auto ip = find("+." + name)) return ip;
    bool firstParent = true;
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
      std::string parent = name.substr(dot + 1);
      // "*." is tried only for the immediate parent, because it covers names exactly one label
      // below.
      if (firstParent)
        if (auto ip = find("*." + parent)) return ip;
      if (auto ip = find("+." + parent)) return ip;
      firstParent = false;
    }
    return std::nullopt;
  }

  static dnsmsg::Record Rec(const std::string& name, uint16_t type, const IP& ip, uint32_t ttl) {
    dnsmsg::Record r;
    r.name = name;
    r.type = type;
    r.ttl = ttl;
    r.data = IPData(ip);
    return r;
  }

  // Builds the answer to q: same id and question, rcode in the low four bits, and the given
  // records as answers, with no authority or additional records.
  static std::vector<uint8_t> Reply(const dnsmsg::Message& q, uint16_t rcode,
                                    std::vector<dnsmsg::Record> answers) {
    dnsmsg::Message r;
    r.id = q.id;
    // Answer, same opcode and recursion-desired bit, recursion available.
    r.flags = uint16_t(0x8000 | (q.flags & 0x7900) | 0x0080 | (rcode & 0xF));
    r.questions = q.questions;
    r.answers = std::move(answers);
    return dnsmsg::Build(r);
  }

  // One upstream, at its first address and, when that fails, its second (a name may have an
  // address of a family this machine cannot reach).
  common::Result<std::vector<uint8_t>> Ask(const common::Context& ctx, const DnsUpstream& up,
                                           const std::vector<IP>& ips, bool physical,
                                           std::span<const uint8_t> query) {
    // With no addresses the loop never runs and this failure is returned; otherwise the result is
    // that of the last attempt.
    common::Result<std::vector<uint8_t>> answer = common::Fail("no address");
    for (size_t i = 0; i < ips.size() && i < 2 && !ctx.Done(); ++i) {
      auto uctx = common::Context::WithTimeout(ctx, kUpstreamTimeout);
      answer = Exchange(uctx, dialer_, up, ips[i], physical, query);
      if (answer) break;
    }
    return answer;
  }

  // Relays a query the server does not answer itself, trying upstreams_ in order. The first
  // upstream that answers has its raw packet returned unchanged. When all fail, a SERVFAIL built
  // from the original query is returned, or a failure if that query cannot be parsed again.
  common::Result<std::vector<uint8_t>> Forward(const common::Context& ctx,
                                               std::span<const uint8_t> query) {
    std::string last = "no nameserver configured";
    for (const DnsUpstream& up : upstreams_) {
      if (ctx.Done()) break;
      auto ips = UpstreamAddress(ctx, up);
      if (!ips) {
        last = ips.error().Text();
        continue;
      }
      auto answer = Ask(ctx, up, *ips, false, query);
      if (answer) return answer;
      last = up.text + ": " + answer.error().Text();
      Log(LogLevel::Debug, "dns: upstream " + last);
    }
    Log(LogLevel::Warning, "dns: no upstream answered: " + last);
    auto parsed = dnsmsg::Parse(query);
    if (!parsed) return common::Fail(parsed.error());
    return Reply(*parsed, kRcodeServFail, {});
  }

  // An upstream's own address: its IP literal, or its name through the default nameservers
  // (else the system resolver), on the physical path.
  common::Result<std::vector<IP>> UpstreamAddress(const common::Context& ctx,
                                                  const DnsUpstream& up) {
    if (auto ip = IP::Parse(up.host)) return std::vector<IP>{*ip};
    // Lookups through the default nameservers are cached under the "default" tag and dialled on
    // the physical path.
    if (!defaults_.empty())
      return Addresses(ctx, Normal(up.host), defaults_, true, "default", true);
    // The system resolver has no TTL to give; its answer is kept a while so that queries do not
    // each wait for it.
    {
      std::lock_guard lk(cacheMu_);
      auto it = systemCache_.find(up.host);
      // An entry holds the address list and its expiry; an expired entry is overwritten below once
      // a new answer arrives.
      if (it != systemCache_.end() && it->second.second > Clock::now()) return it->second.first;
    }
    auto ips = RealSystemResolve(up.host);
    if (ips) {
      std::lock_guard lk(cacheMu_);
      systemCache_[up.host] = {*ips, Clock::now() + kSystemTTL};
    }
    return ips;
  }

  // Collects A addresses, then AAAA addresses when wantV6 is set. One family failing is tolerated.
  // err keeps only the last failure's text, for the message when no address came back at all.
  common::Result<std::vector<IP>> Addresses(const common::Context& ctx, const std::string& name,
                                            const std::vector<DnsUpstream>& ups, bool physical,
                                            const std::string& tag, bool wantV6) {
    std::vector<IP> out;
    std::string err;
    for (uint16_t type : {kTypeA, kTypeAAAA}) {
      if (type == kTypeAAAA && !wantV6) break;
      auto a = Lookup(ctx, name, type, ups, physical, tag);
      if (!a) {
        err = a.error().Text();
        continue;
      }
      out.insert(out.end(), a->ips.begin(), a->ips.end());
    }
    if (out.empty())
      return common::Fail(err.empty() ? "dns: no address for \"" + name + "\"" : "dns: " + err);
    return out;
  }

  common::Result<Answer> Lookup(const common::Context& ctx, const std::string& name, uint16_t type,
                                const std::vector<DnsUpstream>& ups, bool physical,
                                const std::string& tag) {
    // The tag and type in the key keep A and AAAA answers apart, and also answers from different
    // sets of upstreams.
    std::string key = tag + "|" + std::to_string(type) + "|" + name;
    auto now = Clock::now();
    {
      std::lock_guard lk(cacheMu_);
      if (auto it = cache_.find(key); it != cache_.end()) {
        // A hit reports its remaining lifetime as the TTL, at least 1. Example: an entry stored
        // with TTL 300 and read 120 seconds later answers with 180.
        if (it->second.expires > now) {
          Answer a = it->second.answer;
          a.ttl = uint32_t(std::max<int64_t>(
              1,
              std::chrono::duration_cast<std::chrono::seconds>(it->second.expires - now).count()));
          return a;
        }
        // Expired entries are removed when a lookup finds them; otherwise they leave only when
        // Store evicts them.
        cacheAge_.erase(it->second.age);
        cache_.erase(it);
      }
    }
    dnsmsg::Message m;
    {
      std::lock_guard lk(cacheMu_);
      // rng_ is shared between threads, so drawing the query id is done under the cache lock.
      m.id = uint16_t(rng_());
    }
    m.flags = 0x0100;  // recursion desired
    m.questions.push_back({name, type, 1});
    std::vector<uint8_t> query = dnsmsg::Build(m);

    std::string last = "no nameserver configured";
    // Upstreams are tried in order. A transport failure, an answer that cannot be parsed, or an
    // error code other than NXDOMAIN moves on to the next upstream, and the last reason becomes
    // the failure text.
    for (const DnsUpstream& up : ups) {
      if (ctx.Done()) {
        last = ctx.Err();
        break;
      }
      auto ips = UpstreamAddress(ctx, up);
      if (!ips) {
        last = up.text + ": " + ips.error().Text();
        continue;
      }
      auto raw = Ask(ctx, up, *ips, physical, query);
      if (!raw) {
        last = up.text + ": " + raw.error().Text();
        Log(LogLevel::Debug, "dns: upstream " + last);
        continue;
      }
      auto resp = dnsmsg::Parse(*raw);
      if (!resp) {
        last = up.text + ": " + resp.error().Text();
        continue;
      }
      uint16_t rcode = resp->flags & 0xF;
      if (rcode != 0 && rcode != kRcodeNXDomain) {
        last = up.text + ": answer code " + std::to_string(rcode);
        continue;
      }
      Answer a;
      a.rcode = rcode;
      uint32_t ttl = kMaxTTL;
      // Only records of the asked type with the right data length count; records of other types,
      // such as CNAMEs, are skipped. The TTL is the smallest among the kept records, capped at
      // kMaxTTL.
      for (const auto& r : resp->answers) {
        if (r.type != type) continue;
        IP ip;
        if (type == kTypeA && r.data.size() == 4) {
          std::copy(r.data.begin(), r.data.end(), ip.bytes.begin());
        } else if (type == kTypeAAAA && r.data.size() == 16) {
          ip.v6 = true;
          std::copy(r.data.begin(), r.data.end(), ip.bytes.begin());
        } else {
          continue;
        }
        a.ips.push_back(ip);
        ttl = std::min(ttl, r.ttl);
      }
      // Example: records with TTLs 300 and 60 give 60, and a zero TTL becomes 1. An answer with no
      // addresses, NXDOMAIN included, gets kNegativeTTL.
      a.ttl = a.ips.empty() ? kNegativeTTL : std::max<uint32_t>(ttl, 1);
      Store(key, a);
      return a;
    }
    return common::Fail("lookup of \"" + name + "\" failed: " + last);
  }

  // The cache is bounded by count; a full one gives up its oldest entry, so a flood of
  // one-off names costs the same per query however full the cache is.
  void Store(const std::string& key, const Answer& a) {
    std::lock_guard lk(cacheMu_);
    // Storing a key that exists replaces its answer and expiry and moves it to the young end of
    // cacheAge_.
    auto expires = Clock::now() + std::chrono::seconds(a.ttl);
    if (auto it = cache_.find(key); it != cache_.end()) {
      it->second.answer = a;
      it->second.expires = expires;
      cacheAge_.splice(cacheAge_.end(), cacheAge_, it->second.age);
      return;
    }
    // Eviction follows the order of insertion and refresh, not the order of expiry.
    while (cache_.size() >= kMaxCachedAnswers) {
      cache_.erase(cacheAge_.front());
      cacheAge_.pop_front();
    }
    cacheAge_.push_back(key);
    cache_.emplace(key, CacheEntry{a, expires, std::prev(cacheAge_.end())});
  }

  DnsConfig dns_;
  // Keys are exact names or the "+." and "*." patterns that Hosts looks up.
  std::map<std::string, IP> hosts_;
  DnsDialer dialer_;
  LogSink log_;
  // Mutable because the const DomainForFakeIP calls NameFor, which locks the pool and reorders its
  // recency list.
  mutable std::optional<FakeIPPool> pool_;
  // upstreams_ serve client queries and rule resolution; defaults_ resolve upstream names and,
  // when present, proxy server names.
  std::vector<DnsUpstream> upstreams_;
  std::vector<DnsUpstream> defaults_;
  // cacheMu_ guards cache_, cacheAge_, systemCache_ and rng_.
  std::mutex cacheMu_;
  std::unordered_map<std::string, CacheEntry> cache_;
  std::list<std::string> cacheAge_;  // cache_'s keys, oldest first
  std::map<std::string, std::pair<std::vector<IP>, Clock::time_point>> systemCache_;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace
}  // namespace dns_internal

common::Result<std::unique_ptr<DnsServer>> NewDnsServer(const Config& cfg, DnsDialer dialer,
                                                        LogSink log) {
  // /29 is the smallest range accepted: first_ is net+2 and last_ is net+6, which gives five
  // addresses. IPv6 ranges are refused because the pool is IPv4 only.
  if (cfg.dns.enable && cfg.dns.enhancedMode == DnsConfig::EnhancedMode::FakeIP &&
      (cfg.dns.fakeIPRange.ip.v6 || cfg.dns.fakeIPRange.bits > 29))
    return common::Fail("dns: fake-ip-range " + cfg.dns.fakeIPRange.String() + " is not usable");
  // An exception thrown while building the server becomes a failed result instead of propagating.
  try {
    return std::unique_ptr<DnsServer>(
        new dns_internal::Server(cfg, std::move(dialer), std::move(log)));
  } catch (const std::exception& e) {
    return common::Fail(std::string("dns: ") + e.what());
  }
}

}  // namespace proxycore

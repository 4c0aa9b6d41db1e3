#pragma once
// The DNS server's insides, shared between its files and its tests.

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "proxycore/dns.h"

namespace proxycore::dns_internal {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kRcodeFormErr = 1;
inline constexpr uint16_t kRcodeServFail = 2;
inline constexpr uint16_t kRcodeNXDomain = 3;
inline constexpr uint16_t kRcodeNotImp = 4;
// Answers kept from the upstreams (positive and negative), oldest given up first.
inline constexpr size_t kMaxCachedAnswers = 4096;

// The fake addresses: every address of the range but its network, broadcast and first
// addresses, each bound to one name. When all are taken, the least recently used binding is
// given up for the new name.
class FakeIPPool {
 public:
  // `exclude`: a subnet inside the range that the pool must never hand out (the adapter's own).
  explicit FakeIPPool(const CIDR& range, const std::optional<CIDR>& exclude = std::nullopt);
  IP ForName(const std::string& name);
  std::optional<std::string> NameFor(const IP& ip);
  bool InPool(const IP& ip) const;
  size_t Capacity() const { return size_t(last_ - first_) + 1; }

 private:
  using Entry = std::pair<std::string, uint32_t>;
  uint32_t first_ = 0, last_ = 0, next_ = 0;
  std::mutex mu_;
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> byName_;
  std::unordered_map<uint32_t, std::list<Entry>::iterator> byIP_;
};

// One query/answer exchange with an upstream at a known address. The answer's id is the
// query's. Bounded by `ctx`.
common::Result<std::vector<uint8_t>> Exchange(const common::Context& ctx, const DnsDialer& dialer,
                                              const DnsUpstream& up, const IP& ip, bool physical,
                                              std::span<const uint8_t> query);

// Splits an HTTP/1.1 answer; the body of a 200 answer, else an error. Needs the whole answer.
common::Result<std::vector<uint8_t>> HttpBody(std::string_view response);

// The system's resolver (getaddrinfo).
common::Result<std::vector<IP>> SystemResolve(const std::string& name);

}  // namespace proxycore::dns_internal

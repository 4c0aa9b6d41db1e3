// Outbound sockets: bound to the physical interface, connected under the context's deadline and
// the connect timeout; name resolution for servers and DIRECT destinations; the watchdog that
// bounds handshakes over blocking streams.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "platform/netsocket.h"
#include "platform/resolve.h"
#include "proxycore/outbound.h"
#include "proxycore/transport_internal.h"

namespace proxycore {

using common::Context;
using common::Error;
using common::Fail;
using common::Result;

// Takes mu_ so that a dial on another thread sees either the old name or the new one, never a
// half-written string.
void DialEnv::SetBindInterface(std::string name) {
  std::lock_guard lk(mu_);
  bindInterface_ = std::move(name);
}

// Returns a copy, so a dial keeps the name it read even if SetBindInterface changes it meanwhile.
std::string DialEnv::BindInterface() const {
  std::lock_guard lk(mu_);
  return bindInterface_;
}

namespace {

using platform::NetSocket;

Error NetError(const char* net, const std::string& addr, int err) {
  return Error::WithPayload(
      common::Sprintf("dial %s %s: %s", net, addr, platform::NetErrorText(err)),
      common::SysErrno{platform::NetErrno(err)});
}

platform::NetEndpoint ToEndpoint(const IP& ip, uint16_t port) {
  platform::NetEndpoint e;
  e.v6 = ip.v6;
  e.bytes = ip.bytes;
  e.port = port;
  return e;
}

// Binds to the interface when one is set; returns 0 or the system's reason.
int BindToDevice(NetSocket s, bool v6, const std::string& ifname) {
  // An empty name means no binding and counts as success (0).
  if (ifname.empty()) return 0;
  return platform::NetBindToInterface(s, v6, ifname);
}

}  // namespace

Result<NetSocket> DialEnv::DialTCPSocket(const Context& ctx, const IP& ip, uint16_t port) const {
  const std::string addr = transport::HostPort(ip, port);
  if (ctx.Done()) return Fail(common::Sprintf("dial tcp %s: %s", addr, ctx.Err()));
  NetSocket fd = platform::NetOpen(ip.v6, true, true);
  if (fd == platform::kNoNetSocket) return Fail(NetError("tcp", addr, platform::NetLastError()));
  // Every failure after the socket exists goes through here, so the socket is closed on each of
  // those paths.
  auto fail = [&](Error e) -> Result<NetSocket> {
    platform::NetClose(fd);
    return Fail(std::move(e));
  };
  const std::string ifname = BindInterface();
  if (int err = BindToDevice(fd, ip.v6, ifname))
    return fail(Error(common::Sprintf("dial tcp %s: bind to device %q: %s", addr, ifname,
                                      platform::NetErrorText(err))));
  platform::NetSetNoDelay(fd);

  // A negative result fails at once, zero means connected already and skips the wait, and a
  // positive one means the connect is still in progress.
  int rc = platform::NetConnect(fd, ToEndpoint(ip, port));
  if (rc < 0) return fail(NetError("tcp", addr, platform::NetLastError()));
  if (rc > 0) {
    // The wait ends at the earlier of connectTimeout and what ctx.Remaining reports. Example:
    // connectTimeout 10 s and a context with 3 s left gives a limit 3 s from now.
    const auto limit = Context::Clock::now() + std::min<Context::Clock::duration>(
                                                   connectTimeout, ctx.Remaining(connectTimeout));
    for (;;) {
      if (ctx.Done()) return fail(Error(common::Sprintf("dial tcp %s: %s", addr, ctx.Err())));
      auto left = limit - Context::Clock::now();
      if (left <= Context::Clock::duration::zero())
        return fail(Error(common::Sprintf("dial tcp %s: i/o timeout", addr)));
      // Short slices so that a cancelled context is noticed soon.
      auto slice = std::min<Context::Clock::duration>(left, std::chrono::milliseconds(50));
      // Waits for the socket to become writable, which happens when the connect finishes, whether
      // it succeeded or failed.
      platform::NetPollItem p{fd, true, false};
      int n = platform::NetPoll(
          std::span(&p, 1),
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (n < 0) return fail(NetError("tcp", addr, platform::NetLastError()));
      if (n > 0) break;
    }
    // Writability alone does not mean success; the pending socket error tells whether the connect
    // was refused.
    if (int soerr = platform::NetPendingError(fd)) return fail(NetError("tcp", addr, soerr));
  }
  // The streams above are blocking; only the connect needed a deadline.
  if (platform::NetSetBlocking(fd, true) != 0)
    return fail(NetError("tcp", addr, platform::NetLastError()));
  return fd;
}

// A UDP connect only fixes the peer and sends nothing, so no deadline or context is involved; on
// failure the socket is closed before returning.
Result<NetSocket> DialEnv::DialUDPSocket(const IP& ip, uint16_t port) const {
  const std::string addr = transport::HostPort(ip, port);
  NetSocket fd = platform::NetOpen(ip.v6, false, false);
  if (fd == platform::kNoNetSocket) return Fail(NetError("udp", addr, platform::NetLastError()));
  const std::string ifname = BindInterface();
  if (int err = BindToDevice(fd, ip.v6, ifname)) {
    platform::NetClose(fd);
    return Fail(common::Sprintf("dial udp %s: bind to device %q: %s", addr, ifname,
                                platform::NetErrorText(err)));
  }
  if (platform::NetConnect(fd, ToEndpoint(ip, port)) != 0) {
    int err = platform::NetLastError();
    platform::NetClose(fd);
    return Fail(NetError("udp", addr, err));
  }
  return fd;
}

namespace transport {

std::string HostPort(const IP& ip, uint16_t port) {
  return ip.v6 ? "[" + ip.String() + "]:" + std::to_string(port)
               : ip.String() + ":" + std::to_string(port);
}

std::string HostPort(const std::string& host, uint16_t port) {
  // Any colon is taken to mean an IPv6 literal, which gets brackets.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<std::vector<IP>> ResolveHost(const DialEnv& env, const Context& ctx,
                                    const std::string& host) {
  // An IP literal skips resolution entirely; the empty check comes after, so only a host that is
  // not a literal reaches it.
  if (auto ip = IP::Parse(host)) return std::vector<IP>{*ip};
  if (host.empty()) return Fail("missing address");
  if (env.resolve) {
    auto ips = env.resolve(ctx, host);
    if (!ips) return Fail(ips.error());
    // An empty result from the core's resolver becomes "no such host", so callers never get an
    // empty list as success.
    if (ips->empty()) return Fail(common::Sprintf("lookup %s: no such host", host));
    return ips;
  }
  // No resolver from the core (tools, tests): the system's.
  auto found = LookupSystem(host);
  if (found.error)
    return Fail(
        common::Sprintf("lookup %s: %s", host, platform::AddressLookupErrorText(found.error)));
  if (found.ips.empty()) return Fail(common::Sprintf("lookup %s: no such host", host));
  return std::move(found.ips);
}

Result<platform::NetSocket> DialTCPHost(const DialEnv& env, const Context& ctx,
                                        const std::string& host, uint16_t port) {
  auto ips = ResolveHost(env, ctx, host);
  if (!ips)
    return Fail(Error::Wrap(
        common::Sprintf("dial tcp %s: %s", HostPort(host, port), ips.error().Text()), ips.error()));
  // Every address in order; the first failure is the one reported, as it names the address
  // the name resolved to first.
  std::optional<Error> first;
  for (const IP& ip : *ips) {
    auto fd = env.DialTCPSocket(ctx, ip, port);
    if (fd) return fd;
    if (!first) first = fd.error();
    // A cancelled context stops the remaining addresses. ResolveHost never returns an empty list,
    // so `first` is set whenever the loop ends without a socket.
    if (ctx.Done()) break;
  }
  return Fail(*first);
}

// If ctx leaves at least `cap`, a child context with `cap` is returned; otherwise ctx's own sooner
// deadline already bounds the handshake. Example: cap 5 s with 30 s left gives a 5 s child; with 2
// s left ctx is returned as is.
Context HandshakeContext(const Context& ctx, std::chrono::milliseconds cap) {
  auto left = ctx.Remaining(cap);
  if (left >= cap) return Context::WithTimeout(ctx, cap);
  return ctx;
}

// ---- the deadline watchdog: one thread for every handshake in flight ----

struct DeadlineGuard::Entry {
  Entry(Context c, std::function<void()> f) : ctx(std::move(c)), onExpire(std::move(f)) {}
  Context ctx;
  std::function<void()> onExpire;
  std::atomic<bool> fired{false};
};

namespace {

class Watchdog {
 public:
  static Watchdog& Get() {
    // Lives for the process: guards may end during static destruction of other objects.
    static Watchdog* w = new Watchdog;
    return *w;
  }

  // The thread starts with the first entry ever added. The notify wakes a loop waiting on an empty
  // list, or sleeping toward a later wake, so the new deadline is taken into account.
  void Add(const std::shared_ptr<DeadlineGuard::Entry>& e) {
    std::lock_guard lk(mu_);
    entries_.push_back(e);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_one();
  }

  void Remove(const std::shared_ptr<DeadlineGuard::Entry>& e) {
    // Taking the lock waits for an onExpire in progress (they run under it).
    std::lock_guard lk(mu_);
    // Once this returns, onExpire is never called for the entry, because Loop only calls it under
    // the same lock.
    entries_.remove(e);
  }

 private:
  // Holds mu_ except while waiting. Each pass fires and drops every entry whose context is done,
  // then sleeps until the nearest deadline, or at most 50 ms, so a cancellation without a deadline
  // is noticed within that time.
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto wake = Context::Clock::now() + std::chrono::milliseconds(50);
      for (auto it = entries_.begin(); it != entries_.end();) {
        auto& e = *it;
        if (e->ctx.Done()) {
          // Set before onExpire runs, so Fired is already true while the callback is in progress.
          e->fired.store(true);
          // Runs with mu_ held: creating or destroying a DeadlineGuard inside onExpire would lock
          // the same non-recursive mutex and deadlock.
          e->onExpire();
          it = entries_.erase(it);
          continue;
        }
        if (auto d = e->ctx.Deadline()) wake = std::min(wake, *d);
        ++it;
      }
      // Returns on a notify from Add, or when wake is reached.
      cv_.wait_until(lk, wake);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<DeadlineGuard::Entry>> entries_;
  std::thread thread_;
};

}  // namespace

// The entry is shared with the watchdog's list; the destructor takes it back out.
DeadlineGuard::DeadlineGuard(const Context& ctx, std::function<void()> onExpire)
    : entry_(std::make_shared<Entry>(ctx, std::move(onExpire))) {
  Watchdog::Get().Add(entry_);
}

DeadlineGuard::~DeadlineGuard() {
  Watchdog::Get().Remove(entry_);
}

// True once the watchdog has decided this guard expired and run, or begun running, its onExpire.
bool DeadlineGuard::Fired() const {
  return entry_->fired.load();
}

}  // namespace transport
}  // namespace proxycore

// Outbound sockets: bound to the physical interface, connected under the context's deadline and
// the connect timeout; name resolution for servers and DIRECT destinations; the watchdog that
// bounds handshakes over blocking streams.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "proxycore/outbound.h"
#include "proxycore/transport_internal.h"

namespace proxycore {

using common::Context;
using common::Error;
using common::Fail;
using common::Result;

void DialEnv::SetBindInterface(std::string name) {
  std::lock_guard lk(mu_);
  bindInterface_ = std::move(name);
}

std::string DialEnv::BindInterface() const {
  std::lock_guard lk(mu_);
  return bindInterface_;
}

namespace {

// The system's text for an errno, lower case as Go's net errors read ("connection refused").
std::string ErrnoText(int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' &&
      !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

Error NetError(const char* net, const std::string& addr, int err) {
  return Error::WithPayload(common::Sprintf("dial %s %s: %s", net, addr, ErrnoText(err)),
                            common::SysErrno{err});
}

void ToSockaddr(const IP& ip, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  if (ip.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, ip.bytes.data(), 16);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.bytes.data(), 4);
    len = sizeof *a;
  }
}

// Binds to the interface when one is set; returns 0 or an errno.
int BindToDevice(int fd, const std::string& ifname) {
  if (ifname.empty()) return 0;
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                 static_cast<socklen_t>(ifname.size())) != 0)
    return errno;
  return 0;
}

}  // namespace

Result<int> DialEnv::DialTCPSocket(const Context& ctx, const IP& ip, uint16_t port) const {
  const std::string addr = transport::HostPort(ip, port);
  if (ctx.Done()) return Fail(common::Sprintf("dial tcp %s: %s", addr, ctx.Err()));
  int fd = socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(NetError("tcp", addr, errno));
  auto fail = [&](Error e) -> Result<int> {
    close(fd);
    return Fail(std::move(e));
  };
  const std::string ifname = BindInterface();
  if (int err = BindToDevice(fd, ifname))
    return fail(
        Error(common::Sprintf("dial tcp %s: bind to device %q: %s", addr, ifname, ErrnoText(err))));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  sockaddr_storage ss;
  socklen_t len;
  ToSockaddr(ip, port, ss, len);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return fail(NetError("tcp", addr, errno));
    const auto limit = Context::Clock::now() + std::min<Context::Clock::duration>(
                                                   connectTimeout, ctx.Remaining(connectTimeout));
    for (;;) {
      if (ctx.Done()) return fail(Error(common::Sprintf("dial tcp %s: %s", addr, ctx.Err())));
      auto left = limit - Context::Clock::now();
      if (left <= Context::Clock::duration::zero())
        return fail(Error(common::Sprintf("dial tcp %s: i/o timeout", addr)));
      // Short slices so that a cancelled context is noticed soon.
      auto slice = std::min<Context::Clock::duration>(left, std::chrono::milliseconds(50));
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (n < 0 && errno != EINTR) return fail(NetError("tcp", addr, errno));
      if (n > 0) break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return fail(NetError("tcp", addr, soerr));
  }
  // The streams above are blocking; only the connect needed a deadline.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(NetError("tcp", addr, errno));
  return fd;
}

Result<int> DialEnv::DialUDPSocket(const IP& ip, uint16_t port) const {
  const std::string addr = transport::HostPort(ip, port);
  int fd = socket(ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(NetError("udp", addr, errno));
  const std::string ifname = BindInterface();
  if (int err = BindToDevice(fd, ifname)) {
    close(fd);
    return Fail(
        common::Sprintf("dial udp %s: bind to device %q: %s", addr, ifname, ErrnoText(err)));
  }
  sockaddr_storage ss;
  socklen_t len;
  ToSockaddr(ip, port, ss, len);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    close(fd);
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
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<std::vector<IP>> ResolveHost(const DialEnv& env, const Context& ctx,
                                    const std::string& host) {
  if (auto ip = IP::Parse(host)) return std::vector<IP>{*ip};
  if (host.empty()) return Fail("missing address");
  if (env.resolve) {
    auto ips = env.resolve(ctx, host);
    if (!ips) return Fail(ips.error());
    if (ips->empty()) return Fail(common::Sprintf("lookup %s: no such host", host));
    return ips;
  }
  // No resolver from the core (tools, tests): the system's.
  auto found = LookupSystem(host);
  if (found.error) return Fail(common::Sprintf("lookup %s: %s", host, gai_strerror(found.error)));
  if (found.ips.empty()) return Fail(common::Sprintf("lookup %s: no such host", host));
  return std::move(found.ips);
}

Result<int> DialTCPHost(const DialEnv& env, const Context& ctx, const std::string& host,
                        uint16_t port) {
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
    if (ctx.Done()) break;
  }
  return Fail(*first);
}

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

  void Add(const std::shared_ptr<DeadlineGuard::Entry>& e) {
    std::lock_guard lk(mu_);
    entries_.push_back(e);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_one();
  }

  void Remove(const std::shared_ptr<DeadlineGuard::Entry>& e) {
    // Taking the lock waits for an onExpire in progress (they run under it).
    std::lock_guard lk(mu_);
    entries_.remove(e);
  }

 private:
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
          e->fired.store(true);
          e->onExpire();
          it = entries_.erase(it);
          continue;
        }
        if (auto d = e->ctx.Deadline()) wake = std::min(wake, *d);
        ++it;
      }
      cv_.wait_until(lk, wake);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<DeadlineGuard::Entry>> entries_;
  std::thread thread_;
};

}  // namespace

DeadlineGuard::DeadlineGuard(const Context& ctx, std::function<void()> onExpire)
    : entry_(std::make_shared<Entry>(ctx, std::move(onExpire))) {
  Watchdog::Get().Add(entry_);
}

DeadlineGuard::~DeadlineGuard() {
  Watchdog::Get().Remove(entry_);
}

bool DeadlineGuard::Fired() const {
  return entry_->fired.load();
}

}  // namespace transport
}  // namespace proxycore

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/format.h"
#include "device/bind.h"
#include "platform/netsocket_sockaddr.h"

namespace device {
namespace {

constexpr int kSocketBuffer = 7 << 20;

int OpenSocket(int family, uint16_t port, int* err) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  int one = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  int size = kSocketBuffer;
  // SO_*BUFFORCE needs privileges; fall back to the ordinary (capped) options.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) < 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) < 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  sockaddr_storage ss;
  const socklen_t len = platform::ToSockaddr(
      platform::NetEndpoint{.v6 = family == AF_INET6, .bytes = {}, .port = port}, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace

Bind::~Bind() {
  Close();
}

common::Result<uint16_t> Bind::Open(uint16_t port) {
  std::unique_lock lock(mu_);
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int err = 0;
  int v4 = OpenSocket(AF_INET, port, &err);
  if (v4 < 0)
    return common::Fail(common::Error::FromErrno(err, "listen udp4", ":" + std::to_string(port)));
  uint16_t actual = LocalPort(v4);
  int v6 = OpenSocket(AF_INET6, actual, &err);
  fds_[0] = v4;
  fds_[1] = v6;
  port_ = actual;
  for (int k = 0; k < kMaxSockets; k++) {
    coalescedRx_[k].reset();
    // Kernels without receive offload refuse the option: one datagram per receive then.
    int one = 1;
    if (fds_[k] >= 0 && ::setsockopt(fds_[k], SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0)
      coalescedRx_[k] = std::make_shared<Coalesced>();
  }
  gsoMaxSegment_.store(SIZE_MAX);
  for (int k = 0; k < kMaxSockets; k++) {
    if (fds_[k] >= 0 && !ifname_[k].empty()) {
      if (auto st = ApplyInterface(fds_[k], k == 0 ? AF_INET : AF_INET6); !st)
        return common::Fail(st.error());
    }
  }
  return actual;
}

void Bind::Close() {
  std::unique_lock lock(mu_);
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The coalesced buffers stay until the next Open: a reader may still be working on the
  // datagrams of its last receive.
}

common::Status Bind::ApplyInterface(int fd, int family) {
  const std::string& name = ifname_[family == AF_INET ? 0 : 1];
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), socklen_t(name.size())) < 0)
    return common::Fail(common::Error::FromErrno(errno, "bind to device", name));
  return common::Ok();
}

common::Status Bind::BindToInterface(int family, const std::string& ifname) {
  if (family != AF_INET && family != AF_INET6)
    return common::Fail("bind to device: unknown address family");
  std::unique_lock lock(mu_);
  int k = family == AF_INET ? 0 : 1;
  // A refused interface leaves the previous binding in place.
  std::string previous = ifname_[k];
  ifname_[k] = ifname;
  if (fds_[k] >= 0) {
    if (auto st = ApplyInterface(fds_[k], family); !st) {
      ifname_[k] = previous;
      return st;
    }
  }
  return common::Ok();
}

common::Status Bind::BindToInterfaceIndex(int family, int ifindex) {
  if (ifindex == 0) return BindToInterface(family, "");
  char name[IF_NAMESIZE] = {0};
  if (!if_indextoname(unsigned(ifindex), name))
    return common::Fail(
        common::Error::FromErrno(errno, "bind to device", "index " + std::to_string(ifindex)));
  return BindToInterface(family, name);
}

bool Bind::HasSocket(int sock) const {
  std::shared_lock lock(mu_);
  return sock >= 0 && sock < kMaxSockets && fds_[sock] >= 0;
}

int Bind::FdFor(int family) const {
  return fds_[family == AF_INET ? 0 : 1];
}

namespace {

// Waits for datagrams on a non-blocking socket around `receive` (a recvmmsg call): returns its
// count, 0 when timeoutMs passes without any, or an error when the socket is closed.
template <class F>
common::Result<int> ReceiveWaiting(int fd, int timeoutMs, F&& receive) {
  for (;;) {
    int r = receive();
    if (r > 0) return r;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, timeoutMs);
      if (pr == 0) return 0;
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0 || (p.revents & POLLNVAL)) return common::Fail("bind: closed");
      timeoutMs = 0;
      continue;
    }
    // ICMP errors (unreachable peers) surface here; they are not fatal for the socket.
    if (r < 0 && (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)) continue;
    return common::Fail(common::Error::FromErrno(errno, "recvmmsg", ""));
  }
}

}  // namespace

// With UDP_GRO the kernel hands up a run of one flow's datagrams as one buffer of equal-sized
// segments (the last may be shorter) and names the segment size in a control message; without
// it every datagram costs the kernel's whole per-datagram receive path. The buffers must hold the
// largest coalesced run (a UDP payload, < 64 KiB), or the kernel cuts it.
struct Bind::Coalesced {
  static constexpr int kMessages = 32;
  static constexpr size_t kBufferLen = 65536;
  struct Message {
    size_t len = 0;
    size_t segment = 0;
    bool cut = false;
    Endpoint from;
  };
  // Not zeroed: only the pages that data reaches become resident.
  std::unique_ptr<uint8_t[]> buffers{new uint8_t[size_t(kMessages) * kBufferLen]};
  Message messages[kMessages];
  int count = 0;   // messages of the last receive
  int next = 0;    // the first message not wholly handed out
  size_t pos = 0;  // its first byte not handed out

  // Hands out the pending segments into the slots, in order; returns how many slots it filled.
  int Drain(Slot* slots, int n) {
    int k = 0;
    while (k < n && next < count) {
      const Message& m = messages[next];
      uint8_t* base = buffers.get() + size_t(next) * kBufferLen;
      Slot& s = slots[k++];
      s.from = m.from;
      size_t take = m.cut ? m.len : std::min(m.segment, m.len - pos);
      // A cut run or a segment larger than the slot is dropped, not parsed as a fragment.
      if (m.cut || take > s.cap) {
        s.len = 0;
      } else {
        // Handed out where it lies: the caller decrypts it in place.
        s.data = base + pos;
        s.len = take;
      }
      pos += take;
      if (m.cut || pos >= m.len) {
        next++;
        pos = 0;
      }
    }
    return k;
  }
};

common::Result<int> Bind::Receive(int sock, Slot* slots, int n, int timeoutMs) {
  constexpr int kMax = 128;
  if (n > kMax) n = kMax;
  int fd;
  std::shared_ptr<Coalesced> rx;
  {
    std::shared_lock lock(mu_);
    fd = fds_[sock];
    rx = coalescedRx_[sock];
  }
  if (fd < 0) return common::Fail("bind: closed");
  if (n <= 0) return 0;
  if (rx) {
    if (int k = rx->Drain(slots, n); k > 0) return k;
    constexpr int kM = Coalesced::kMessages;
    mmsghdr msgs[kM];
    iovec iov[kM];
    alignas(cmsghdr) char ctrl[kM][CMSG_SPACE(sizeof(int))];
    for (int k = 0; k < kM; k++) {
      iov[k] = {rx->buffers.get() + size_t(k) * Coalesced::kBufferLen, Coalesced::kBufferLen};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      msgs[k].msg_hdr.msg_name = &rx->messages[k].from.addr;
      msgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[k].msg_hdr.msg_control = ctrl[k];
      msgs[k].msg_hdr.msg_controllen = sizeof(ctrl[k]);
    }
    // Never more messages than slots: a datagram each at least.
    int want = n < kM ? n : kM;
    auto r = ReceiveWaiting(
        fd, timeoutMs, [&] { return ::recvmmsg(fd, msgs, unsigned(want), MSG_DONTWAIT, nullptr); });
    if (!r || *r == 0) return r;
    uint64_t runs = 0;
    for (int k = 0; k < *r; k++) {
      Coalesced::Message& m = rx->messages[k];
      const msghdr& h = msgs[k].msg_hdr;
      m.len = msgs[k].msg_len;
      m.cut = (h.msg_flags & MSG_TRUNC) != 0;
      m.from.len = h.msg_namelen;
      m.segment = m.len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int segment = 0;
          std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
          if (segment > 0 && size_t(segment) < m.len) {
            m.segment = size_t(segment);
            runs++;
          }
        }
      }
    }
    if (runs) coalesced_.fetch_add(runs, std::memory_order_relaxed);
    rx->count = *r;
    rx->next = 0;
    rx->pos = 0;
    return rx->Drain(slots, n);
  }

  mmsghdr msgs[kMax];
  iovec iov[kMax];
  for (int k = 0; k < n; k++) {
    iov[k] = {slots[k].data, slots[k].cap};
    msgs[k] = {};
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
    msgs[k].msg_hdr.msg_name = &slots[k].from.addr;
    msgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  auto r = ReceiveWaiting(fd, timeoutMs,
                          [&] { return ::recvmmsg(fd, msgs, unsigned(n), MSG_DONTWAIT, nullptr); });
  if (!r) return r;
  for (int k = 0; k < *r; k++) {
    // A datagram larger than the slot is cut: drop it rather than parse a fragment.
    slots[k].len = (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[k].msg_len;
    slots[k].from.len = msgs[k].msg_hdr.msg_namelen;
  }
  return r;
}

common::Status Bind::Send(const Endpoint& to, const uint8_t* data, size_t len) {
  Out o{data, len, &to};
  return SendBatch(&o, 1);
}

common::Status Bind::SendBatch(const Out* outs, int n) {
  constexpr int kMax = 128;
  constexpr int kMaxSegments = 64;
  std::shared_lock lock(mu_);
  int k = 0;
  while (k < n) {
    // Runs of datagrams for the same family go in one sendmmsg; within it, equal-sized
    // datagrams to one endpoint go as one UDP GSO message (the kernel segments them).
    int family = outs[k].to->Family();
    int fd = FdFor(family);
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    alignas(cmsghdr) char ctrl[kMax][CMSG_SPACE(sizeof(uint16_t))];
    bool gso = gso_.load(std::memory_order_relaxed);
    size_t gsoMax = gsoMaxSegment_.load(std::memory_order_relaxed);
    int m = 0, used = 0;
    while (k + used < n && used < kMax && outs[k + used].to->Family() == family) {
      const Out& o = outs[k + used];
      int run = 1;
      if (gso && o.len <= gsoMax) {
        size_t total = o.len;
        while (k + used + run < n && used + run < kMax && run < kMaxSegments) {
          const Out& q = outs[k + used + run];
          if (q.len > o.len || total + q.len > 65000 || !(*q.to == *o.to)) break;
          total += q.len;
          run++;
          if (q.len < o.len) break;  // only the last segment may be shorter
        }
      }
      for (int j = 0; j < run; j++)
        iov[used + j] = {const_cast<uint8_t*>(outs[k + used + j].data), outs[k + used + j].len};
      msgs[m] = {};
      msgs[m].msg_hdr.msg_iov = &iov[used];
      msgs[m].msg_hdr.msg_iovlen = size_t(run);
      msgs[m].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&o.to->addr);
      msgs[m].msg_hdr.msg_namelen = o.to->len;
      if (run > 1) {
        msgs[m].msg_hdr.msg_control = ctrl[m];
        msgs[m].msg_hdr.msg_controllen = sizeof(ctrl[m]);
        cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t size = uint16_t(o.len);
        std::memcpy(CMSG_DATA(c), &size, sizeof(size));
      }
      m++;
      used += run;
    }
    if (fd < 0) {
      k += used;
      continue;
    }
    int sent = 0;
    while (sent < m) {
      int r = ::sendmmsg(fd, msgs + sent, unsigned(m - sent), 0);
      if (r > 0) {
        sent += r;
        continue;
      }
      int err = errno;
      if (r < 0 && err == EINTR) continue;
      if (r < 0 && (err == EAGAIN || err == ENOBUFS)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      msghdr& h = msgs[sent].msg_hdr;
      if (h.msg_iovlen > 1) {
        // The kernel refused the GSO message (no support, or larger than the path allows):
        // send its datagrams one by one, and stop trying GSO where it is not supported.
        if (err == EIO || err == EOPNOTSUPP || err == ENOPROTOOPT) gso_.store(false);
        size_t seg = h.msg_iov[0].iov_len;
        if (err == EINVAL || err == EMSGSIZE) {
          size_t cur = gsoMaxSegment_.load();
          while (seg - 1 < cur && !gsoMaxSegment_.compare_exchange_weak(cur, seg - 1)) {
          }
        }
        for (size_t j = 0; j < h.msg_iovlen; j++) {
          ::sendto(fd, h.msg_iov[j].iov_base, h.msg_iov[j].iov_len, 0,
                   static_cast<sockaddr*>(h.msg_name), h.msg_namelen);
        }
      }
      // Otherwise skip a datagram the kernel refuses (unreachable, too big) and go on.
      sent++;
    }
    k += used;
  }
  return common::Ok();
}

}  // namespace device

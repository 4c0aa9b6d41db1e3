/*
 * Configures Linux networking for the tunnel and watches it for changes. Links, addresses and
 * routes are read and changed over rtnetlink through libmnl: each request opens its own NlSocket,
 * builds one message and reads until the acknowledgement or the end of a dump, while dump
 * callbacks filter the answers into vectors. DNS goes either through resolvectl or by rewriting
 * the resolver file, whose original is saved to disk before the first rewrite and put back when
 * the last link's DNS is cleared or RecoverNetwork runs. Blocking a family adds a tagged
 * unreachable default route. LinuxNetConfig keeps its per-link DNS, the saved original and the
 * block flags under dnsMu_, and NlSubscription reports link and route changes from its own thread.
 */
#include "platform/linux/netlink.h"

#include "common/format.h"
#include "platform/datadir.h"
#include "platform/privatefiles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// The spawned programs get this process's environment through it.
extern char** environ;

namespace platform {

namespace {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;

int afOf(NetFamily f) {
  return f == NetFamily::kIPv4 ? AF_INET : AF_INET6;
}

// The kernel reads an IPv6 route metric of 0 as "use the default" (1024); the tunnel's routes
// must win over other defaults, so 0 is written as 1 there.
uint32_t kernelMetric(const NetRoute& r) {
  // An IPv4 metric of 0 stays 0; an IPv6 metric of 0 is written as 1, and any other metric is
  // kept.
  return (r.destination.address.family == NetFamily::kIPv6 && r.metric == 0) ? 1 : r.metric;
}

// Owns one rtnetlink socket and closes it on destruction; the port id and sequence number it keeps
// tie each answer to the request sent.
class NlSocket {
 public:
  ~NlSocket() {
    if (nl_) mnl_socket_close(nl_);
  }
  // groups is the bitmask of notification groups to join, 0 for request and answer use; the kernel
  // picks the port id, which is read back for checking answers.
  Status Open(unsigned groups = 0) {
    nl_ = mnl_socket_open(NETLINK_ROUTE);
    if (!nl_) return Fail(Error::FromErrno(errno, "netlink", "socket"));
    if (mnl_socket_bind(nl_, groups, MNL_SOCKET_AUTOPID) < 0)
      return Fail(Error::FromErrno(errno, "netlink", "bind"));
    portid_ = mnl_socket_get_portid(nl_);
    return {};
  }
  mnl_socket* Get() const { return nl_; }

  // Sends one request and reads the answer until the acknowledgement or the end of the dump.
  Status Transact(nlmsghdr* nlh, mnl_cb_t cb, void* data, const std::string& op,
                  const std::string& what) {
    // Each request gets a new sequence number, and mnl_cb_run checks every answer against seq_ and
    // portid_.
    nlh->nlmsg_seq = ++seq_;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0)
      return Fail(Error::FromErrno(errno, op, what));
    // A dump can span several reads of this 64 KiB buffer.
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, op, what));
      }
      // A kernel error message makes mnl_cb_run return an error with the kernel's code in errno,
      // which callers such as removeBlock read back through Errno().
      int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq_, portid_, cb, data);
      if (rc < 0) return Fail(Error::FromErrno(errno, op, what));
      // A stop comes from the acknowledgement or the end of a dump; any other result means more
      // parts follow.
      if (rc == MNL_CB_STOP) return {};
    }
  }

 private:
  mnl_socket* nl_ = nullptr;
  unsigned portid_ = 0;
  // The first number comes from the clock, so a new socket does not start at the same value each
  // time.
  unsigned seq_ = static_cast<unsigned>(time(nullptr));
};

// Calls f for every attribute after a message's fixed header.
template <class F>
void forEachAttr(const nlmsghdr* nlh, size_t offset, F f) {
  // Attributes start after the aligned fixed header; mnl_attr_ok checks each one against the bytes
  // left, so a truncated one ends the loop.
  auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
    f(a);
    a = mnl_attr_next(a);
  }
}

NetAddress addressFrom(NetFamily family, const void* p) {
  NetAddress a;
  a.family = family;
  // Len() bytes are copied, 4 or 16 by family, so p must point to at least that many.
  std::memcpy(a.bytes.data(), p, a.Len());
  return a;
}

// ---- links ----

int linkCb(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<NetLink>*>(data);
  auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  NetLink l;
  l.ifindex = static_cast<uint32_t>(ifi->ifi_index);
  // A link counts as up only when it is both set up and running.
  l.up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
  forEachAttr(nlh, sizeof(*ifi), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case IFLA_IFNAME:
        // Each attribute is validated before it is read, so a malformed one is skipped.
        if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) l.name = mnl_attr_get_str(attr);
        break;
      case IFLA_MTU:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) l.mtu = mnl_attr_get_u32(attr);
        break;
    }
  });
  out->push_back(std::move(l));
  return MNL_CB_OK;
}

// ifi_change selects which flags are changed: IFF_UP with IFF_UP brings a link up, while 0 and 0
// leave the flags alone and send only the MTU.
Status linkChange(uint32_t ifindex, unsigned flags, unsigned change, std::optional<uint32_t> mtu,
                  const std::string& op) {
  NlSocket s;
  if (auto st = s.Open(); !st) return st;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(ifindex);
  ifi->ifi_flags = flags;
  ifi->ifi_change = change;
  if (mtu) mnl_attr_put_u32(nlh, IFLA_MTU, *mtu);
  // Without a callback, only the acknowledgement counts, and a kernel refusal comes back as an
  // errno.
  return s.Transact(nlh, nullptr, nullptr, op, "interface " + std::to_string(ifindex));
}

// ---- addresses ----

struct AddrDump {
  NetFamily family;
  uint32_t ifindex;
  std::vector<NetInterfaceAddress>* out;
};

int addrCb(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<AddrDump*>(data);
  auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  // Entries of the other family are dropped, and so are those of other interfaces unless ifindex
  // is 0, which keeps every interface.
  if (ifa->ifa_family != afOf(d->family)) return MNL_CB_OK;
  if (d->ifindex && ifa->ifa_index != d->ifindex) return MNL_CB_OK;
  const size_t len = d->family == NetFamily::kIPv4 ? 4 : 16;
  const void* local = nullptr;
  const void* address = nullptr;
  forEachAttr(nlh, sizeof(*ifa), [&](const nlattr* attr) {
    // An attribute whose size does not fit the family is ignored.
    if (mnl_attr_get_payload_len(attr) != len) return;
    if (mnl_attr_get_type(attr) == IFA_LOCAL) local = mnl_attr_get_payload(attr);
    if (mnl_attr_get_type(attr) == IFA_ADDRESS) address = mnl_attr_get_payload(attr);
  });
  // On point-to-point links IFA_ADDRESS holds the peer and IFA_LOCAL the own address, so IFA_LOCAL
  // wins when present.
  const void* p = local ? local : address;
  if (!p) return MNL_CB_OK;
  NetInterfaceAddress a;
  a.ifindex = ifa->ifa_index;
  a.prefix.address = addressFrom(d->family, p);
  a.prefix.length = ifa->ifa_prefixlen;
  d->out->push_back(a);
  return MNL_CB_OK;
}

Status addressChange(uint16_t type, uint32_t ifindex, const NetPrefix& prefix) {
  NlSocket s;
  if (auto st = s.Open(); !st) return st;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  // NLM_F_EXCL makes adding an address that exists fail with EEXIST instead of replacing it.
  if (type == RTM_NEWADDR) nlh->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  const bool v4 = prefix.address.family == NetFamily::kIPv4;
  ifa->ifa_family = static_cast<uint8_t>(afOf(prefix.address.family));
  ifa->ifa_prefixlen = prefix.length;
  ifa->ifa_index = ifindex;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  const size_t len = prefix.address.Len();
  // IPv4 takes the own address as IFA_LOCAL; giving IFA_ADDRESS the same value sets no separate
  // peer.
  if (v4) mnl_attr_put(nlh, IFA_LOCAL, len, prefix.address.bytes.data());
  mnl_attr_put(nlh, IFA_ADDRESS, len, prefix.address.bytes.data());
  // The tunnel's own addresses need no duplicate detection: nobody else is on the link.
  if (!v4 && type == RTM_NEWADDR) mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  return s.Transact(nlh, nullptr, nullptr, type == RTM_NEWADDR ? "add address" : "delete address",
                    prefix.String());
}

// ---- routes ----

struct RouteDump {
  NetFamily family;
  std::vector<NetRoute>* out;
};

int routeCb(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<RouteDump*>(data);
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  // Only unicast routes are kept; local, broadcast and unreachable entries are skipped.
  if (rtm->rtm_family != afOf(d->family) || rtm->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  // rtm_table holds only 8 bits; an RTA_TABLE attribute, read below, carries the full table id and
  // replaces it.
  uint32_t table = rtm->rtm_table;
  NetRoute r;
  r.destination.address.family = d->family;
  r.destination.length = rtm->rtm_dst_len;
  r.gateway.family = d->family;
  // Routes the kernel made itself when an address was added carry RTPROT_KERNEL.
  r.automatic = rtm->rtm_protocol == RTPROT_KERNEL;
  r.origin = rtm->rtm_protocol;
  const size_t len = d->family == NetFamily::kIPv4 ? 4 : 16;
  forEachAttr(nlh, sizeof(*rtm), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) table = mnl_attr_get_u32(attr);
        break;
      case RTA_DST:
        if (mnl_attr_get_payload_len(attr) == len)
          r.destination.address = addressFrom(d->family, mnl_attr_get_payload(attr));
        break;
      case RTA_GATEWAY:
        if (mnl_attr_get_payload_len(attr) == len)
          r.gateway = addressFrom(d->family, mnl_attr_get_payload(attr));
        break;
      case RTA_OIF:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) r.ifindex = mnl_attr_get_u32(attr);
        break;
      case RTA_PRIORITY:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) r.metric = mnl_attr_get_u32(attr);
        break;
      case RTA_MULTIPATH: {
        // Several next hops: the first one stands for the route.
        if (mnl_attr_get_payload_len(attr) < sizeof(rtnexthop)) break;
        auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(attr));
        // The next hop's length is checked against the attribute before its own attributes are
        // read.
        if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > mnl_attr_get_payload_len(attr))
          break;
        r.ifindex = static_cast<uint32_t>(nh->rtnh_ifindex);
        // The next hop's attributes follow its aligned header, which RTNH_LENGTH(0) measures.
        const char* p = reinterpret_cast<const char*>(nh) + RTNH_LENGTH(0);
        size_t left = nh->rtnh_len - RTNH_LENGTH(0);
        while (left >= sizeof(nlattr)) {
          auto* a = reinterpret_cast<const nlattr*>(p);
          if (a->nla_len < sizeof(nlattr) || a->nla_len > left) break;
          // NLA_TYPE_MASK strips the nesting and byte-order flags from the type.
          if ((a->nla_type & NLA_TYPE_MASK) == RTA_GATEWAY && a->nla_len == NLA_HDRLEN + len)
            r.gateway = addressFrom(d->family, p + NLA_HDRLEN);
          size_t step = NLA_ALIGN(a->nla_len);
          if (step > left) break;
          p += step;
          left -= step;
        }
        break;
      }
    }
  });
  // Only routes of the main table are returned, judged after RTA_TABLE has been seen.
  if (table != RT_TABLE_MAIN) return MNL_CB_OK;
  d->out->push_back(r);
  return MNL_CB_OK;
}

Status routeChange(uint16_t type, const NetRoute& r) {
  NlSocket s;
  if (auto st = s.Open(); !st) return st;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  // An unreachable route is added exclusively, so a second one fails with EEXIST, which
  // BlockFamily accepts; other routes are appended beside routes to the same destination.
  if (type == RTM_NEWROUTE)
    nlh->nlmsg_flags |= NLM_F_CREATE | (r.unreachable ? NLM_F_EXCL : NLM_F_APPEND);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  const NetFamily fam = r.destination.address.family;
  rtm->rtm_family = static_cast<uint8_t>(afOf(fam));
  rtm->rtm_dst_len = r.destination.length;
  rtm->rtm_table = RT_TABLE_MAIN;
  if (r.unreachable) {
    // Deleting names the type and tag too, so that nobody else's route of that kind goes.
    rtm->rtm_protocol = r.origin ? r.origin : RTPROT_STATIC;
    rtm->rtm_type = RTN_UNREACHABLE;
    // As with ip route del, RT_SCOPE_NOWHERE on a delete lets the kernel match a route of any
    // scope.
    rtm->rtm_scope = type == RTM_NEWROUTE ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
  } else if (type == RTM_NEWROUTE) {
    rtm->rtm_protocol = r.origin ? r.origin : RTPROT_STATIC;
    rtm->rtm_type = RTN_UNICAST;
    // Without a gateway the destination lies on the link itself.
    rtm->rtm_scope = r.gateway.IsZero() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  } else {
    // A plain delete leaves protocol and type at zero, which the kernel matches against any value,
    // so destination, gateway, interface and metric pick the route.
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
  }
  const size_t len = r.destination.address.Len();
  // A default route sends a zero address with prefix length 0.
  mnl_attr_put(nlh, RTA_DST, len, r.destination.address.bytes.data());
  if (!r.gateway.IsZero()) mnl_attr_put(nlh, RTA_GATEWAY, len, r.gateway.bytes.data());
  if (r.ifindex) mnl_attr_put_u32(nlh, RTA_OIF, r.ifindex);
  // The metric is always sent, so a delete must name the metric the route was added with.
  mnl_attr_put_u32(nlh, RTA_PRIORITY, kernelMetric(r));
  std::string what = (r.unreachable ? "unreachable " : "") + r.destination.String();
  if (!r.gateway.IsZero()) what += " via " + r.gateway.String();
  if (!r.unreachable) what += " dev " + std::to_string(r.ifindex);
  return s.Transact(nlh, nullptr, nullptr, type == RTM_NEWROUTE ? "add route" : "delete route",
                    what);
}

// Dumps every object of one kind; fillHeader sets the family field, because each request type has
// its own fixed header.
template <class Cb>
Status dump(uint16_t type, uint8_t family, size_t hdrSize, mnl_cb_t cb, void* data,
            const std::string& what, Cb fillHeader) {
  NlSocket s;
  if (auto st = s.Open(); !st) return st;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  // NLM_F_DUMP asks for every object, and the answer ends with NLMSG_DONE, where Transact stops.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  void* hdr = mnl_nlmsg_put_extra_header(nlh, hdrSize);
  fillHeader(hdr, family);
  return s.Transact(nlh, cb, data, "dump", what);
}

// ---- files and commands ----

Status writeSmallFile(const std::string& path, const std::string& text) {
  // Without O_CREAT the file must already exist, which suits the sysctl files under /proc.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  // One write is made, and a short write counts as failure.
  if (n != static_cast<ssize_t>(text.size())) return Fail(Error::FromErrno(err, "write", path));
  return {};
}

bool executableInPath(const std::string& name) {
  const char* path = getenv("PATH");
  // If PATH is unset, "/usr/bin:/bin" is searched; empty entries are skipped.
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs a program with the given arguments (no shell) and gives its combined output on failure.
Status runProgram(const std::vector<std::string>& argv) {
  int pipefd[2];
  // Both ends are close-on-exec; dup2 in the child clears the flag only on its stdout and stderr.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe", argv[0]));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdin is /dev/null, and stdout and stderr share the pipe.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    // posix_spawnp returns the error number instead of setting errno.
    return Fail(Error::FromErrno(rc, "exec", argv[0]));
  }
  std::string output;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // At most one chunk is appended once 4096 bytes are held, but reading goes on so the child
    // never stalls on a full pipe.
    if (output.size() < 4096) output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  // The wait is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  std::string cmd;
  for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  // The failure names the command line and the trimmed output, or the exit status if the program
  // printed nothing.
  return Fail(
      Error(cmd + " failed: " +
            (output.empty() ? "exit status " + std::to_string(WEXITSTATUS(status)) : output)));
}

// A search domain as the resolver file can carry it: a host name, nothing that would start a
// new field or line.
bool plainDomain(const std::string& d) {
  // 253 characters is the longest DNS name.
  if (d.empty() || d.size() > 253) return false;
  for (char c : d) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  // A name starting with '-' is refused.
  return d[0] != '-';
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Input beyond 1 MiB fails with EFBIG.
    if (out.size() > (1 << 20)) {
      ::close(fd);
      return Fail(Error::FromErrno(EFBIG, "read", path));
    }
  }
  ::close(fd);
  return out;
}

Status writeAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is reported as EIO so the loop cannot spin.
    if (n <= 0) return Fail(Error::FromErrno(n < 0 ? errno : EIO, "write", path));
    done += static_cast<size_t>(n);
  }
  // fsync puts the content on disk before a rename can make it visible.
  if (fsync(fd) != 0) return Fail(Error::FromErrno(errno, "write", path));
  return {};
}

// Gives `path` this content: a new file renamed over it where possible (readers never see half
// a file); a file that is itself a mount point (a bind-mounted resolver file) cannot be renamed
// over or linked across, so it is rewritten in place.
Status replaceFileContent(const std::string& path, const std::string& text) {
  // The new file sits beside the target, so the rename stays on the same filesystem.
  const std::string tmp = path + ".tunnel-new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(Error::FromErrno(errno, "create", tmp));
  Status st = writeAll(fd, text, tmp);
  ::close(fd);
  if (st && rename(tmp.c_str(), path.c_str()) == 0) return {};
  // errno from rename is taken before unlink can change it; when writing failed, that error is
  // returned instead.
  int err = st ? errno : 0;
  ::unlink(tmp.c_str());
  if (!st) return st;
  // EBUSY (a mount point) or EXDEV lead to rewriting the file in place; any other rename error
  // fails.
  if (err != EBUSY && err != EXDEV) return Fail(Error::FromErrno(err, "rename", path));
  // No O_CREAT here: the path exists, being the mounted file.
  fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  st = writeAll(fd, text, path);
  ::close(fd);
  return st;
}

// The route that blocks a family: unreachable, ahead of every other default (metric 1), with a
// tag of its own (a protocol number no routing daemon uses) so that only ours is ever removed.
constexpr uint8_t kBlockOrigin = 111;

// A zero address with prefix length 0 makes this the family's default route.
NetRoute blockRoute(NetFamily family) {
  NetRoute r;
  r.destination.address.family = family;
  r.metric = 1;
  r.origin = kBlockOrigin;
  r.unreachable = true;
  return r;
}

// Removes every block route of the family (a crash may have left one beside a new one).
Status removeBlock(NetFamily family) {
  // Each delete removes one block route; at most 8 are removed per call.
  for (int i = 0; i < 8; i++) {
    Status st = routeChange(RTM_DELROUTE, blockRoute(family));
    if (st) continue;
    const int e = st.error().Errno();
    // "No such route" ends the loop as success, and so does a family the kernel does not support.
    if (e == ESRCH || e == ENOENT || e == EAFNOSUPPORT || e == EOPNOTSUPP) return {};
    return st;
  }
  return {};
}

// ---- change notifications ----

class NlSubscription : public NetSubscription {
 public:
  // Writing to the eventfd wakes the thread's poll; the eventfd is closed only after the join.
  ~NlSubscription() override {
    uint64_t one = 1;
    if (stopFd_ >= 0) (void)::write(stopFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  Status Start(std::function<void(const NetChange&)> onChange) {
    onChange_ = std::move(onChange);
    // Link, IPv4 route and IPv6 route changes are joined; address changes are not.
    if (auto st = sock_.Open(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE); !st) return st;
    int size = 1 << 20;
    // A 1 MiB receive buffer makes a lost burst of events (ENOBUFS) less likely.
    setsockopt(mnl_socket_get_fd(sock_.Get()), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) return Fail(Error::FromErrno(errno, "eventfd", "netlink monitor"));
    // The thread starts only after the socket and the eventfd exist; onChange runs on that thread.
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  // Reports a route change with its family, prefix length and outgoing interface, and a link
  // change with its index; other messages are passed over.
  static int eventCb(const nlmsghdr* nlh, void* data) {
    auto* self = static_cast<NlSubscription*>(data);
    NetChange c;
    switch (nlh->nlmsg_type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
        if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return MNL_CB_OK;
        c.kind = NetChange::kRoute;
        c.family = rtm->rtm_family == AF_INET ? NetFamily::kIPv4 : NetFamily::kIPv6;
        c.prefixLength = rtm->rtm_dst_len;
        forEachAttr(nlh, sizeof(*rtm), [&](const nlattr* attr) {
          if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
            c.ifindex = mnl_attr_get_u32(attr);
        });
        break;
      }
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
        c.kind = NetChange::kLink;
        c.ifindex = static_cast<uint32_t>(ifi->ifi_index);
        break;
      }
      default:
        return MNL_CB_OK;
    }
    // The callback runs on the monitor thread, not the caller's.
    self->onChange_(c);
    return MNL_CB_OK;
  }

  void run() {
    std::vector<char> buf(1 << 16);
    pollfd fds[2] = {{mnl_socket_get_fd(sock_.Get()), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      // There is no timeout: only socket data or the stop signal wakes the loop.
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop signal is checked first, so events still queued when stopping are dropped.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // MSG_DONTWAIT keeps a wake-up with nothing to read from blocking the loop, where it could
      // miss the stop signal.
      ssize_t len = recv(fds[0].fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (len < 0) {
        // ENOBUFS means the kernel dropped notifications when the receive buffer was full.
        if (errno == ENOBUFS) {
          // Events were lost: report a change of the default routes of both families.
          onChange_(NetChange{NetChange::kRoute, NetFamily::kIPv4, 0, 0});
          onChange_(NetChange{NetChange::kRoute, NetFamily::kIPv6, 0, 0});
        }
        continue;
      }
      // Sequence and port 0 turn off the checks, since notifications answer no request.
      mnl_cb_run(buf.data(), static_cast<size_t>(len), 0, 0, eventCb, this);
    }
  }

  NlSocket sock_;
  int stopFd_ = -1;
  std::thread thread_;
  std::function<void(const NetChange&)> onChange_;
};

}  // namespace

// ---- LinuxNetConfig ----

LinuxNetConfig::LinuxNetConfig(NetConfigOptions options) : options_(std::move(options)) {
  // An explicit resolvectl path always selects resolved mode.
  if (!options_.resolvedControl.empty()) {
    resolvectl_ = options_.resolvedControl;
    useResolved_ = true;
    return;
  }
  // Otherwise resolved is used only when allowed, when resolvectl is on PATH and when
  // /run/systemd/resolve exists.
  useResolved_ = options_.allowResolved && executableInPath("resolvectl") &&
                 access("/run/systemd/resolve", F_OK) == 0;
}

LinuxNetConfig::~LinuxNetConfig() = default;

Result<std::vector<NetLink>> LinuxNetConfig::Links() {
  std::vector<NetLink> out;
  auto st = dump(RTM_GETLINK, AF_UNSPEC, sizeof(ifinfomsg), linkCb, &out, "links",
                 [](void* h, uint8_t fam) { static_cast<ifinfomsg*>(h)->ifi_family = fam; });
  if (!st) return Fail(st.error());
  return out;
}

Result<NetLink> LinuxNetConfig::Link(uint32_t ifindex) {
  // Dumps every link and picks the matching index; a missing one fails with ENODEV.
  auto links = Links();
  if (!links) return Fail(links.error());
  for (NetLink& l : *links)
    if (l.ifindex == ifindex) return l;
  return Fail(Error::FromErrno(ENODEV, "interface", std::to_string(ifindex)));
}

Status LinuxNetConfig::SetLinkUp(uint32_t ifindex) {
  return linkChange(ifindex, IFF_UP, IFF_UP, std::nullopt, "set up");
}

Status LinuxNetConfig::SetMTU(uint32_t ifindex, uint32_t mtu) {
  return linkChange(ifindex, 0, 0, mtu, "set mtu");
}

bool LinuxNetConfig::HasFamily(const NetLink& link, NetFamily family) {
  // IPv4 is taken as always present; for IPv6 the sysctl must read 0, and a missing or unreadable
  // file counts as disabled.
  if (family == NetFamily::kIPv4) return true;
  std::ifstream f("/proc/sys/net/ipv6/conf/" + link.name + "/disable_ipv6");
  int disabled = 1;
  return f && (f >> disabled) && disabled == 0;
}

Status LinuxNetConfig::DisableIPv6Autoconf(const NetLink& link) {
  // The name becomes a path component under /proc, so a slash or a leading dot (as in "..") is
  // refused.
  if (link.name.empty() || link.name.find('/') != std::string::npos || link.name[0] == '.')
    return Fail(Error("invalid interface name " + link.name));
  const std::string dir = "/proc/sys/net/ipv6/conf/" + link.name + "/";
  // accept_ra 0 stops router advertisements from configuring the link, and dad_transmits 0 stops
  // duplicate detection.
  if (auto st = writeSmallFile(dir + "accept_ra", "0\n"); !st) return st;
  return writeSmallFile(dir + "dad_transmits", "0\n");
}

Result<std::vector<NetInterfaceAddress>> LinuxNetConfig::Addresses(uint32_t ifindex,
                                                                   NetFamily family) {
  std::vector<NetInterfaceAddress> out;
  AddrDump d{family, ifindex, &out};
  auto st =
      dump(RTM_GETADDR, static_cast<uint8_t>(afOf(family)), sizeof(ifaddrmsg), addrCb, &d,
           "addresses", [](void* h, uint8_t fam) { static_cast<ifaddrmsg*>(h)->ifa_family = fam; });
  if (!st) return Fail(st.error());
  return out;
}

Status LinuxNetConfig::AddAddress(uint32_t ifindex, const NetPrefix& prefix) {
  return addressChange(RTM_NEWADDR, ifindex, prefix);
}

Status LinuxNetConfig::DeleteAddress(uint32_t ifindex, const NetPrefix& prefix) {
  return addressChange(RTM_DELADDR, ifindex, prefix);
}

Result<std::vector<NetRoute>> LinuxNetConfig::Routes(NetFamily family) {
  std::vector<NetRoute> out;
  RouteDump d{family, &out};
  auto st = dump(RTM_GETROUTE, static_cast<uint8_t>(afOf(family)), sizeof(rtmsg), routeCb, &d,
                 "routes", [](void* h, uint8_t fam) { static_cast<rtmsg*>(h)->rtm_family = fam; });
  if (!st) return Fail(st.error());
  return out;
}

Status LinuxNetConfig::AddRoute(const NetRoute& route) {
  return routeChange(RTM_NEWROUTE, route);
}

Status LinuxNetConfig::DeleteRoute(const NetRoute& route) {
  return routeChange(RTM_DELROUTE, route);
}

Status LinuxNetConfig::SetDNS(const NetLink& link, NetFamily family,
                              const std::vector<NetAddress>& servers,
                              const std::vector<std::string>& domains) {
  // Domains are checked before any state changes.
  for (const std::string& d : domains)
    if (!plainDomain(d)) return Fail(Error("invalid DNS search domain " + common::Quote(d)));
  std::lock_guard lk(dnsMu_);
  // Entries are keyed by link name and created on first use; only the given family's servers are
  // replaced, while the domains are replaced whole.
  LinkDNS& entry = dns_[link.name];
  (family == NetFamily::kIPv4 ? entry.v4 : entry.v6) = servers;
  entry.domains = domains;
  if (useResolved_) return applyResolved(link, entry);
  // In file mode the resolver file is rebuilt from every link's entry.
  return writeResolverFile();
}

Status LinuxNetConfig::ClearDNS(const NetLink& link) {
  std::lock_guard lk(dnsMu_);
  // Only a link whose DNS this instance set is put back: a backup belonging to someone else's
  // run stays where it is.
  if (dns_.erase(link.name) == 0) return {};
  // "revert" drops every DNS setting resolved holds for the link.
  if (useResolved_) return runProgram({resolvectl_, "--", "revert", link.name});
  // While other links keep DNS the file is rebuilt without this one; clearing the last one
  // restores the original.
  if (!dns_.empty()) return writeResolverFile();
  return restoreResolverFile();
}

// Collects the destinations of the routes leaving through this interface, family by family, and
// asks CoversHalfTheSpace whether they amount to a default route; a family whose dump fails is
// skipped.
bool LinuxNetConfig::carriesDefaultRoute(uint32_t ifindex) {
  for (NetFamily f : {NetFamily::kIPv4, NetFamily::kIPv6}) {
    auto routes = Routes(f);
    if (!routes) continue;
    std::vector<NetPrefix> own;
    for (const NetRoute& r : *routes)
      if (r.ifindex == ifindex) own.push_back(r.destination);
    if (CoversHalfTheSpace(own)) return true;
  }
  return false;
}

Status LinuxNetConfig::applyResolved(const NetLink& link, const LinkDNS& dns) {
  const std::string& ifname = link.name;
  // "--" first: nothing after it (a link name starting with "-") is read as an option.
  std::vector<std::string> argv = {resolvectl_, "--", "dns", ifname};
  for (const NetAddress& a : dns.v4) argv.push_back(a.String());
  for (const NetAddress& a : dns.v6) argv.push_back(a.String());
  if (auto st = runProgram(argv); !st) return st;
  // A link that carries the default route (whole, in halves, or as the split list of
  // everything but a few ranges) takes every name: without "~." resolved sends a name that
  // matches no link's domains to every link with servers at once, the physical one included.
  const bool defaultRoute =
      !dns.v4.empty() || !dns.v6.empty() ? carriesDefaultRoute(link.ifindex) : false;
  argv = {resolvectl_, "--", "domain", ifname};
  for (const std::string& d : dns.domains) argv.push_back(d);
  if (defaultRoute) argv.push_back("~.");
  if (auto st = runProgram(argv); !st) return st;
  if (!defaultRoute) return {};
  // default-route true lets resolved send names matching no domain to this link.
  return runProgram({resolvectl_, "--", "default-route", ifname, "true"});
}

std::string LinuxNetConfig::backupPath() const {
  if (!options_.backupFile.empty()) return options_.backupFile;
  // One backup per network namespace: a namespace's own resolver file (bind-mounted over
  // /etc/resolv.conf by `ip netns exec` and container runtimes) shares /etc with the host's.
  struct stat ns {};
  // The inode of the namespace file identifies the network namespace; "0" is used if it cannot be
  // read.
  std::string tag = stat("/proc/self/ns/net", &ns) == 0 ? std::to_string(ns.st_ino) : "0";
  auto base = DataDirectoryBase(OSTREL_PRODUCT_ID);
  // Without a data directory the path is empty, which callers treat as no place for a backup.
  if (!base) return {};
  return *base + "/resolver-backup-" + tag;
}

Status LinuxNetConfig::takeResolverBackup() {
  const std::string& path = options_.resolverFile;
  const std::string backup = backupPath();
  if (backup.empty()) return Fail(Error("no place for the resolver file's backup"));
  ResolverOriginal orig;
  struct stat st {};
  // An existing backup wins over the current file, which may already be a file this code wrote.
  if (lstat(backup.c_str(), &st) == 0) {
    // A backup left by an earlier run that did not end cleanly holds the original: keep it.
    auto left = readBackup(backup);
    if (!left) return Fail(left.error());
    original_ = std::move(*left);
    return {};
  }
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(Error::FromErrno(errno, "lstat", path));
    orig.kind = ResolverOriginal::kAbsent;
  } else if (S_ISLNK(st.st_mode)) {
    // readlink adds no terminator, so exactly n bytes are taken.
    std::vector<char> target(4096);
    ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
    if (n < 0) return Fail(Error::FromErrno(errno, "readlink", path));
    orig.kind = ResolverOriginal::kLink;
    orig.data.assign(target.data(), static_cast<size_t>(n));
  } else {
    auto text = readWholeFile(path);
    if (!text) return Fail(text.error());
    orig.kind = ResolverOriginal::kFile;
    orig.data = std::move(*text);
  }
  // The copy on disk outlives a crash; the next run puts it back.
  if (auto dir = backup.substr(0, backup.rfind('/')); !dir.empty() && dir != backup) {
    if (options_.backupFile.empty()) {
      auto made = CreateDataDirectory(dir);
      if (!made) return Fail(made.error());
    }
  }
  Status saved;
  switch (orig.kind) {
    case ResolverOriginal::kAbsent:
      // An absent original is an empty backup plus an ".absent" marker, since an empty backup
      // alone could also be an empty original.
      saved = WritePrivateFile(backup, "");
      if (saved) saved = WritePrivateFile(backup + ".absent", "");
      break;
    case ResolverOriginal::kLink:
      // A link original is kept as a link with the same target.
      if (symlink(orig.data.c_str(), backup.c_str()) != 0)
        saved = Fail(Error::FromErrno(errno, "symlink", backup));
      break;
    case ResolverOriginal::kFile:
      saved = WritePrivateFile(backup, orig.data);
      break;
  }
  if (!saved) return saved;
  original_ = std::move(orig);
  return {};
}

Result<LinuxNetConfig::ResolverOriginal> LinuxNetConfig::readBackup(const std::string& backup) {
  ResolverOriginal orig;
  struct stat st {};
  if (lstat(backup.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat", backup));
  // The marker is checked first, then a link, then plain content.
  if (access((backup + ".absent").c_str(), F_OK) == 0) {
    orig.kind = ResolverOriginal::kAbsent;
  } else if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(4096);
    ssize_t n = readlink(backup.c_str(), target.data(), target.size() - 1);
    if (n < 0) return Fail(Error::FromErrno(errno, "readlink", backup));
    orig.kind = ResolverOriginal::kLink;
    orig.data.assign(target.data(), static_cast<size_t>(n));
  } else {
    auto text = readWholeFile(backup);
    if (!text) return Fail(text.error());
    orig.kind = ResolverOriginal::kFile;
    orig.data = std::move(*text);
  }
  return orig;
}

Status LinuxNetConfig::writeResolverFile() {
  // Only the first rewrite takes the backup; later ones reuse original_.
  if (!original_) {
    if (auto st = takeResolverBackup(); !st) return st;
  }
  std::string text =
      "# Written by the tunnel service while the tunnel is up; the previous file is restored "
      "when it goes down.\n";
  std::vector<std::string> domains;
  // Servers of every link go in, IPv4 before IPv6 per link, and all search domains are gathered
  // onto one line; duplicates are not removed.
  for (const auto& [name, d] : dns_) {
    for (const NetAddress& a : d.v4) text += "nameserver " + a.String() + "\n";
    for (const NetAddress& a : d.v6) text += "nameserver " + a.String() + "\n";
    for (const std::string& s : d.domains) domains.push_back(s);
  }
  if (!domains.empty()) {
    text += "search";
    for (const std::string& s : domains) text += " " + s;
    text += "\n";
  }
  return replaceFileContent(options_.resolverFile, text);
}

Status LinuxNetConfig::restoreResolverFile() {
  const std::string& path = options_.resolverFile;
  const std::string backup = backupPath();
  if (!original_) {
    struct stat st {};
    // With nothing in memory and no backup on disk there is nothing to restore, which counts as
    // success.
    if (backup.empty() || lstat(backup.c_str(), &st) != 0) return {};
    auto left = readBackup(backup);
    if (!left) return Fail(left.error());
    original_ = std::move(*left);
  }
  Status st;
  switch (original_->kind) {
    case ResolverOriginal::kAbsent:
      // A file that is already gone (ENOENT) counts as removed.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        // A file mounted over the path cannot go: leave it empty instead.
        if (errno == EBUSY)
          st = replaceFileContent(path, "");
        else
          st = Fail(Error::FromErrno(errno, "unlink", path));
      }
      break;
    case ResolverOriginal::kLink: {
      const std::string tmp = path + ".tunnel-new";
      ::unlink(tmp.c_str());
      // The link is made beside the path and renamed over it, so the path is replaced in one step.
      if (symlink(original_->data.c_str(), tmp.c_str()) != 0) {
        st = Fail(Error::FromErrno(errno, "symlink", tmp));
      } else if (rename(tmp.c_str(), path.c_str()) != 0) {
        st = Fail(Error::FromErrno(errno, "rename", path));
        ::unlink(tmp.c_str());
      }
      break;
    }
    case ResolverOriginal::kFile:
      st = replaceFileContent(path, original_->data);
      break;
  }
  // On failure the backup stays, in memory and on disk, for the next attempt.
  if (!st) return st;
  // The backup and its marker go only after the original is back.
  if (!backup.empty()) {
    ::unlink(backup.c_str());
    ::unlink((backup + ".absent").c_str());
  }
  original_.reset();
  return {};
}

Status LinuxNetConfig::RecoverNetwork() {
  std::lock_guard lk(dnsMu_);
  Status st;
  // blocked_[0] is IPv4 and blocked_[1] is IPv6; a family this instance blocks is left blocked,
  // and block routes of any other family are removed.
  if (!blocked_[1]) st = removeBlock(NetFamily::kIPv6);
  if (!blocked_[0]) {
    // The first error is kept while the remaining steps still run.
    if (auto s4 = removeBlock(NetFamily::kIPv4); !s4 && st) st = s4;
  }
  // The resolver file is restored only in file mode and only while no link has DNS set.
  if (!useResolved_ && dns_.empty()) {
    if (auto sd = restoreResolverFile(); !sd && st) st = sd;
  }
  return st;
}

Status LinuxNetConfig::BlockFamily(NetFamily family) {
  std::lock_guard lk(dnsMu_);
  Status st = routeChange(RTM_NEWROUTE, blockRoute(family));
  // A family the kernel does not support counts as blocked already, without setting its flag.
  if (!st && (st.error().Errno() == EAFNOSUPPORT || st.error().Errno() == EOPNOTSUPP)) return {};
  // EEXIST means a block route is already there, for example one left by a crash, so the family
  // counts as blocked.
  if (!st && st.error().Errno() != EEXIST) return st;
  blocked_[family == NetFamily::kIPv4 ? 0 : 1] = true;
  return {};
}

Status LinuxNetConfig::UnblockFamily(NetFamily family) {
  std::lock_guard lk(dnsMu_);
  if (auto st = removeBlock(family); !st) return st;
  blocked_[family == NetFamily::kIPv4 ? 0 : 1] = false;
  return {};
}

Result<std::unique_ptr<NetSubscription>> LinuxNetConfig::Subscribe(
    std::function<void(const NetChange&)> onChange) {
  // The subscription is started before it is returned; if starting fails, the caller gets only the
  // error.
  auto sub = std::make_unique<NlSubscription>();
  if (auto st = sub->Start(std::move(onChange)); !st) return Fail(st.error());
  return std::unique_ptr<NetSubscription>(std::move(sub));
}

std::unique_ptr<NetConfig> NewNetConfig(const NetConfigOptions& options) {
  return std::make_unique<LinuxNetConfig>(options);
}

}  // namespace platform

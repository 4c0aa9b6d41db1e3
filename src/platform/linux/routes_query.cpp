// rtnetlink queries for the interface-bound HTTP client (platform/defaultroutes.h).
#include <net/if.h>
// after net/if.h, which defines the interface flags
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/defaultroutes.h"

namespace platform {

namespace {

using common::Error;
using common::Fail;

// One netlink socket per query: the queries run once per opened socket and keep nothing.
class routeSocket {
 public:
  // Closes the socket only when Open got one, so a failed Open leaves nothing to close.
  ~routeSocket() {
    if (nl_) mnl_socket_close(nl_);
  }
  // Binding with MNL_SOCKET_AUTOPID lets the kernel pick the port id; it is kept so that
  // mnl_cb_run can reject replies meant for another socket.
  common::Status Open() {
    nl_ = mnl_socket_open(NETLINK_ROUTE);
    if (!nl_) return Fail(Error::FromErrno(errno, "netlink", "socket"));
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0)
      return Fail(Error::FromErrno(errno, "netlink", "bind"));
    portid_ = mnl_socket_get_portid(nl_);
    return common::Ok();
  }
  // Stamps the request with seq_, sends it, then reads replies until the callback chain stops;
  // mnl_cb_run passes each message to cb with data and turns a kernel error message into a
  // negative result with errno set.
  common::Status Transact(nlmsghdr* nlh, mnl_cb_t cb, void* data, const char* op) {
    nlh->nlmsg_seq = seq_;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0)
      return Fail(Error::FromErrno(errno, op, "send"));
    // At least 32 KiB, so that one netlink datagram of a dump fits into a single read.
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE > 32768 ? MNL_SOCKET_BUFFER_SIZE : 32768);
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n < 0) {
        // A signal during the wait is not a failure: the read is retried.
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, op, "receive"));
      }
      int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq_, portid_, cb, data);
      if (rc < 0) return Fail(Error::FromErrno(errno, op, "receive"));
      // MNL_CB_STOP comes with the end-of-dump message or the acknowledgement; any other result
      // means more datagrams belong to this answer.
      if (rc == MNL_CB_STOP) return common::Ok();
    }
  }

 private:
  mnl_socket* nl_ = nullptr;
  unsigned portid_ = 0;
  // Stays 1 because each socket sends a single request.
  unsigned seq_ = 1;
};

// Keeps IPv4 unicast routes of the main table, one row per route with an output interface or one
// per next hop of a multipath route; each row holds prefix length, interface index and metric.
int onRoute(const nlmsghdr* nlh, void* data) {
  auto* rows = static_cast<std::vector<IPv4RouteRow>*>(data);
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET || rtm->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  // rtm_table holds only 8 bits; an RTA_TABLE attribute, when present, replaces it with the full
  // table id.
  uint32_t table = rtm->rtm_table, oif = 0, metric = 0;
  const nlattr* multipath = nullptr;
  auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(rtmsg)));
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  for (; mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)));
       attr = mnl_attr_next(attr)) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE:
        // A malformed attribute is skipped, so the field keeps its default.
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) table = mnl_attr_get_u32(attr);
        break;
      case RTA_OIF:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) oif = mnl_attr_get_u32(attr);
        break;
      case RTA_PRIORITY:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) metric = mnl_attr_get_u32(attr);
        break;
      case RTA_MULTIPATH:
        multipath = attr;
        break;
    }
  }
  // The table is checked only after all attributes, since RTA_TABLE may change it.
  if (table != RT_TABLE_MAIN) return MNL_CB_OK;
  if (oif != 0) {
    rows->push_back({rtm->rtm_dst_len, oif, metric});
  } else if (multipath) {
    auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(const_cast<nlattr*>(multipath)));
    int left = static_cast<int>(mnl_attr_get_payload_len(multipath));
    // Stops when the rest is shorter than a next-hop header or a next hop claims a length outside
    // it; e.g. two 16-byte next hops in 32 bytes leave 16, then 0, giving two rows with the same
    // prefix length and metric.
    while (left >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) &&
           nh->rtnh_len <= left) {
      rows->push_back({rtm->rtm_dst_len, static_cast<uint32_t>(nh->rtnh_ifindex), metric});
      left -= RTNH_ALIGN(nh->rtnh_len);
      nh = RTNH_NEXT(nh);
    }
  }
  return MNL_CB_OK;
}

// Receives the single link message for the requested index.
int onLink(const nlmsghdr* nlh, void* data) {
  auto* row = static_cast<InterfaceRow*>(data);
  auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  // IFF_RUNNING is set for the operational states "up" and "unknown" (the latter is what a
  // TUN device or loopback reports while it carries traffic).
  row->operUp = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
  return MNL_CB_OK;
}

}  // namespace

// Dumps every IPv4 route; the kernel returns all tables, so onRoute does the filtering.
common::Result<std::vector<IPv4RouteRow>> IPv4RouteTable() {
  routeSocket s;
  if (auto st = s.Open(); !st) return Fail(st.error());
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  std::vector<IPv4RouteRow> rows;
  if (auto st = s.Transact(nlh, onRoute, &rows, "route dump"); !st) return Fail(st.error());
  return rows;
}

common::Result<InterfaceRow> InterfaceByIndex(uint32_t ifindex) {
  routeSocket s;
  if (auto st = s.Open(); !st) return Fail(st.error());
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  // NLM_F_ACK makes the kernel follow the link reply with an acknowledgement, which is what ends
  // Transact's loop; an unknown index comes back as an error message and so as a failure.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(ifindex);
  InterfaceRow row;
  if (auto st = s.Transact(nlh, onLink, &row, "link query"); !st) return Fail(st.error());
  return row;
}

// Fails when the index has no name or the interface has no IPv4 configuration folder; on success
// the result is 0.
common::Result<uint32_t> IPv4InterfaceMetric(uint32_t ifindex) {
  // IF_NAMESIZE is the buffer size if_indextoname requires.
  char name[IF_NAMESIZE] = {0};
  if (!if_indextoname(ifindex, name))
    return Fail(Error::FromErrno(errno, "if_indextoname", std::to_string(ifindex)));
  // The IPv4 configuration folder exists exactly while the interface has an IPv4 stack.
  std::string path = std::string("/proc/sys/net/ipv4/conf/") + name;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  return 0u;
}

}  // namespace platform

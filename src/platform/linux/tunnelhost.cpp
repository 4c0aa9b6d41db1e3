/*
 * Linux host queries: boot-relative uptime, link names and indices through libc, deleting a link
 * by a single rtnetlink request, OS and CPU names from uname, and each thread's kernel wait state
 * from /proc. No function keeps state between calls. TunDriverVersion and RunHiddenPowerShell have
 * no Linux work and answer with 0 and ENOSYS.
 */
#include "platform/tunnelhost.h"

#include <dirent.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "common/format.h"

namespace platform {

double UptimeSeconds() {
  timespec ts{};
  // CLOCK_BOOTTIME keeps counting while the system is suspended; on failure the answer is 0.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

common::Result<std::vector<LinkName>> ListLinkNames() {
  struct if_nameindex* list = ::if_nameindex();
  if (!list) return common::Fail(common::Error::FromErrno(errno, "list", "network interfaces"));
  std::vector<LinkName> out;
  // The array ends with an entry of index 0 and a null name.
  for (struct if_nameindex* p = list; p->if_index != 0 || p->if_name; ++p) {
    if (!p->if_name) break;
    out.push_back({p->if_index, p->if_name});
  }
  ::if_freenameindex(list);
  return out;
}

uint32_t LinkIndexByName(const std::string& name) {
  // A name of IF_NAMESIZE characters or more cannot fit with its terminating NUL, so no link can
  // have it.
  if (name.empty() || name.size() >= IF_NAMESIZE) return 0;
  return ::if_nametoindex(name.c_str());
}

uint32_t LoopbackLinkIndex() {
  return ::if_nametoindex("lo");
}

common::Status DeleteLink(const std::string& name) {
  if (name.empty() || name.size() >= IF_NAMESIZE)
    return common::Fail(common::Error::FromErrno(ENODEV, "delete link", name));
  mnl_socket* nl = ::mnl_socket_open(NETLINK_ROUTE);
  if (!nl) return common::Fail(common::Error::FromErrno(errno, "netlink", "open"));
  struct Closer {
    mnl_socket* s;
    ~Closer() { ::mnl_socket_close(s); }
  } closer{nl};
  if (::mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0)
    return common::Fail(common::Error::FromErrno(errno, "netlink", "bind"));

  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = ::mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_DELLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  // The sequence number lets mnl_cb_run match the kernel's reply to this request.
  nlh->nlmsg_seq = uint32_t(::time(nullptr));
  auto* ifm = static_cast<ifinfomsg*>(::mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  // ifi_index stays 0, so the kernel finds the link by the IFLA_IFNAME attribute alone.
  ifm->ifi_family = AF_UNSPEC;
  ::mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
  if (::mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
    return common::Fail(common::Error::FromErrno(errno, "delete link", name));
  ssize_t n = ::mnl_socket_recvfrom(nl, buf, sizeof(buf));
  if (n < 0) return common::Fail(common::Error::FromErrno(errno, "delete link", name));
  // NLM_F_ACK makes the kernel always answer. An error answer makes mnl_cb_run return -1 with
  // errno set to the kernel's code, such as ENODEV for a missing link.
  if (::mnl_cb_run(buf, size_t(n), nlh->nlmsg_seq, ::mnl_socket_get_portid(nl), nullptr, nullptr) <
      0)
    return common::Fail(common::Error::FromErrno(errno, "delete link", name));
  return common::Ok();
}

std::string OSDescription() {
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  unsigned major = 0, minor = 0, patch = 0;
  // sscanf stops at the first non-digit, and missing parts stay 0. For example, "6.8.0-45-generic"
  // gives "Linux 6.8.0".
  std::sscanf(u.release, "%u.%u.%u", &major, &minor, &patch);
  return std::string(u.sysname) + common::Sprintf(" %d.%d.%d", major, minor, patch);
}

std::string MachineArch() {
  utsname u{};
  if (::uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  // For example, "x86_64" gives "amd64"; any machine name not listed passes through unchanged.
  return m == "x86_64" ? "amd64" : m == "aarch64" ? "arm64" : m == "i686" ? "386" : m;
}

std::vector<std::string> ThreadStacks() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // This skips "." and "..".
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm, wchan;
    std::ifstream(base + "/comm") >> comm;
    std::ifstream(base + "/wchan") >> wchan;
    // Each task gives one header line, then its kernel stack indented. A stack file that cannot be
    // read adds nothing.
    out.push_back(common::Sprintf("task %s (%s) waiting in %s", e->d_name, comm,
                                  wchan.empty() ? "?" : wchan));
    std::ifstream stack(base + "/stack");
    std::string line;
    while (std::getline(stack, line)) out.push_back("    " + line);
  }
  ::closedir(d);
  return out;
}

common::Result<uint32_t> TunDriverVersion() {
  return uint32_t(0);
}

common::Status RunHiddenPowerShell(const common::Context&, const std::string&) {
  return common::Fail(common::Error::FromErrno(ENOSYS, "run", "powershell"));
}

}  // namespace platform

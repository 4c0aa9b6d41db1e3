#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "device/tun.h"

namespace device {
namespace {

class LinuxTun : public Tun {
 public:
  LinuxTun(int fd, std::string name, int mtu) : fd_(fd), name_(std::move(name)), mtu_(mtu) {}
  ~LinuxTun() override { Close(); }

  std::string Name() const override { return name_; }
  int MTU() const override { return mtu_; }

  common::Result<int> Read(uint8_t* const* bufs, size_t cap, size_t* sizes, int n,
                           int timeoutMs) override {
    int fd = fd_.load();
    if (fd < 0) return common::Fail("tun: closed");
    int got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, bufs[got], cap);
      if (r > 0) {
        sizes[got++] = size_t(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (got > 0) break;
        pollfd p{fd, POLLIN, 0};
        int pr = ::poll(&p, 1, timeoutMs);
        if (pr == 0) return 0;
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) return common::Fail(common::Error::FromErrno(errno, "poll", name_));
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return common::Fail("tun: device gone");
        timeoutMs = 0;
        continue;
      }
      if (got > 0) break;
      return common::Fail(common::Error::FromErrno(r < 0 ? errno : EIO, "read", name_));
    }
    return got;
  }

  common::Status Write(const uint8_t* pkt, size_t len) override {
    int fd = fd_.load();
    if (fd < 0) return common::Fail("tun: closed");
    for (;;) {
      ssize_t r = ::write(fd, pkt, len);
      if (r >= 0) return common::Ok();
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return common::Fail(common::Error::FromErrno(errno, "write", name_));
    }
  }

  void Close() override {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::atomic<int> fd_;
  std::string name_;
  int mtu_;
};

}  // namespace

common::Result<std::unique_ptr<Tun>> CreateTUN(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ)
    return common::Fail(common::Sprintf("invalid interface name %q", name));
  if (mtu <= 0) mtu = 1420;
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", "/dev/net/tun"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return common::Fail(common::Error::FromErrno(err, "create tun", name));
  }
  std::string actual = ifr.ifr_name;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    ifreq m{};
    std::strncpy(m.ifr_name, actual.c_str(), IFNAMSIZ - 1);
    m.ifr_mtu = mtu;
    int rc = ::ioctl(s, SIOCSIFMTU, &m);
    int err = errno;
    ::close(s);
    if (rc < 0) {
      ::close(fd);
      return common::Fail(common::Error::FromErrno(err, "set mtu", actual));
    }
  }
  return std::unique_ptr<Tun>(new LinuxTun(fd, actual, mtu));
}

}  // namespace device

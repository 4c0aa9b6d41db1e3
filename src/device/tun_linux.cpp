/*
 * Implements the Tun interface on Linux over a nonblocking /dev/net/tun descriptor. With the vnet
 * header, each read takes one kernel packet into big_ and TsoSplitter hands out its pieces,
 * possibly across several calls; writes go through GroMerger, which turns runs of one flow into a
 * single packet with a header. Without the header, packets pass through as they are. Close swaps
 * the descriptor for -1, so it is closed at most once and later reads and writes fail as closed.
 */
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/format.h"
#include "device/tun.h"
#include "device/tun_offload.h"

namespace device {
namespace {

class LinuxTun : public Tun {
 public:
  LinuxTun(int fd, std::string name, int mtu, bool vnet)
      : fd_(fd),
        name_(std::move(name)),
        mtu_(mtu),
        vnet_(vnet),
        big_(vnet ? kVnetHdrLen + 65536 : 0) {}
  ~LinuxTun() override { Close(); }

  std::string Name() const override { return name_; }
  int MTU() const override { return mtu_; }

  common::Result<int> Read(uint8_t* const* bufs, size_t cap, size_t* sizes, int n,
                           int timeoutMs) override {
    int fd = fd_.load();
    if (fd < 0) return common::Fail("tun: closed");
    int got = 0;
    // Segments of a large packet that did not fit into the previous call come first.
    if (vnet_ && splitter_.Pending()) got += splitter_.Next(bufs, cap, sizes, n);
    while (got < n) {
      ssize_t r;
      if (vnet_) {
        r = ::read(fd, big_.data(), big_.size());
      } else {
        r = ::read(fd, bufs[got], cap);
      }
      if (r > 0) {
        if (!vnet_) {
          sizes[got++] = size_t(r);
          continue;
        }
        // A read shorter than the header cannot be split and is skipped.
        if (size_t(r) < kVnetHdrLen) continue;
        splitter_.Start(big_.data(), size_t(r));
        // The splitter fills the buffers that remain; the rest stays pending for the next call.
        got += splitter_.Next(bufs + got, cap, sizes + got, n - got);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Packets already gathered are returned at once instead of waiting for more.
        if (got > 0) break;
        pollfd p{fd, POLLIN, 0};
        int pr = ::poll(&p, 1, timeoutMs);
        if (pr == 0) return 0;
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) return common::Fail(common::Error::FromErrno(errno, "poll", name_));
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return common::Fail("tun: device gone");
        // Later polls do not block, so one call waits at most timeoutMs; a wakeup with nothing
        // readable ends in a 0 return.
        timeoutMs = 0;
        continue;
      }
      // On end of file or another error, gathered packets are returned first; otherwise the error
      // is returned, with end of file reported as EIO.
      if (got > 0) break;
      return common::Fail(common::Error::FromErrno(r < 0 ? errno : EIO, "read", name_));
    }
    return got;
  }

  common::Status Write(const uint8_t* pkt, size_t len) override {
    return WriteBatch(&pkt, &len, 1);
  }

  common::Status WriteBatch(const uint8_t* const* pkts, const size_t* lens, int n) override {
    int fd = fd_.load();
    if (fd < 0) return common::Fail("tun: closed");
    if (!vnet_) {
      for (int k = 0; k < n; k++) {
        if (auto st = WriteV(fd, nullptr, 0, pkts[k], lens[k]); !st) return st;
      }
      return common::Ok();
    }
    // Merge runs of segments of one TCP flow into one large packet for the kernel.
    int k = 0;
    while (k < n) {
      // Plan gives how many packets from k merge into one. A count of 1 or less sends this packet
      // alone behind an all-zero header, which requests no offload.
      int m = merger_.Plan(pkts + k, lens + k, n - k);
      if (m <= 1) {
        static const uint8_t zero[kVnetHdrLen] = {0};
        if (auto st = WriteV(fd, zero, sizeof(zero), pkts[k], lens[k]); !st) return st;
        k++;
        continue;
      }
      iov_.clear();
      merger_.Build(pkts + k, lens + k, m, iov_);
      if (auto st = WriteIov(fd); !st) return st;
      k += m;
    }
    return common::Ok();
  }

  void LimitSegments(size_t maxPacket) override { splitter_.LimitPacket(maxPacket); }

  void Close() override {
    // exchange makes the close happen once, even when the destructor follows an explicit Close.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  common::Status WriteV(int fd, const uint8_t* hdr, size_t hlen, const uint8_t* pkt, size_t len) {
    iov_.clear();
    if (hlen) iov_.push_back({const_cast<uint8_t*>(hdr), hlen});
    iov_.push_back({const_cast<uint8_t*>(pkt), len});
    return WriteIov(fd);
  }

  common::Status WriteIov(int fd) {
    for (;;) {
      ssize_t r = ::writev(fd, iov_.data(), int(iov_.size()));
      if (r >= 0) return common::Ok();
      if (errno == EINTR) continue;
      // A full queue is waited on for up to 100 ms at a time and retried without limit.
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      // A packet the kernel refuses (malformed) is dropped; the device itself is still fine.
      if (errno == EINVAL || errno == EMSGSIZE) return common::Ok();
      return common::Fail(common::Error::FromErrno(errno, "write", name_));
    }
  }

  std::atomic<int> fd_;
  std::string name_;
  int mtu_;
  bool vnet_;
  std::vector<uint8_t> big_;
  TsoSplitter splitter_;
  GroMerger merger_;
  std::vector<iovec> iov_;
};

}  // namespace

common::Result<std::unique_ptr<Tun>> CreateTUNWithOptions(const std::string& name, int mtu,
                                                          const TunOptions&) {
  // IFNAMSIZ includes the terminating NUL, hence the strict bound; the zeroed ifreq and the copy
  // of IFNAMSIZ − 1 bytes keep the name terminated.
  if (name.empty() || name.size() >= IFNAMSIZ)
    return common::Fail(common::Sprintf("invalid interface name %q", name));
  if (mtu <= 0) mtu = 1420;
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", "/dev/net/tun"));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return common::Fail(common::Error::FromErrno(err, "create tun", name));
  }
  int hdrLen = int(kVnetHdrLen);
  // Offload is used only if the kernel accepts both the header size and the checksum and TSO
  // flags.
  bool vnet = ::ioctl(fd, TUNSETVNETHDRSZ, &hdrLen) == 0 &&
              ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  if (!vnet) {
    // Without offloads the header only costs; recreate the device without it.
    ::close(fd);
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return common::Fail(common::Error::FromErrno(errno, "open", "/dev/net/tun"));
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      int err = errno;
      ::close(fd);
      return common::Fail(common::Error::FromErrno(err, "create tun", name));
    }
  }
  // TUNSETIFF fills ifr_name with the device's actual name, and that name is used from here on.
  std::string actual = ifr.ifr_name;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    ifreq m{};
    std::strncpy(m.ifr_name, actual.c_str(), IFNAMSIZ - 1);
    m.ifr_mtu = mtu;
    int rc = ::ioctl(s, SIOCSIFMTU, &m);
    // errno is saved before close can overwrite it.
    int err = errno;
    ::close(s);
    if (rc < 0) {
      ::close(fd);
      return common::Fail(common::Error::FromErrno(err, "set mtu", actual));
    }
  }
  return std::unique_ptr<Tun>(new LinuxTun(fd, actual, mtu, vnet));
}

}  // namespace device

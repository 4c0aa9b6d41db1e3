// Blocking socket streams and datagram flows. Close may come from any thread while another one is
// blocked in recv/send: it shuts the socket down (which wakes them) and the descriptor is closed
// only once no call uses it any more, so a recycled descriptor number is never read or written.

#include <cstring>
#include <mutex>

#include "common/format.h"
#include "proxycore/outbound.h"
#include "proxycore/transport_internal.h"

namespace proxycore {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;

namespace {

constexpr const char* kClosedText = "use of closed network connection";

using platform::NetSocket;

Error OpError(const char* op, int err) {
  return Error::WithPayload(common::Sprintf("%s: %s", op, platform::NetErrorText(err)),
                            common::SysErrno{platform::NetErrno(err)});
}

// The descriptor with a count of the calls that use it.
class SharedFd {
 public:
  explicit SharedFd(NetSocket fd) : fd_(fd) {}
  ~SharedFd() {
    if (fd_ >= 0) platform::NetClose(fd_);
  }

  // The descriptor for one call, or -1 once closed. Pair with Release.
  NetSocket Acquire() {
    std::lock_guard lk(mu_);
    if (closed_ || fd_ < 0) return -1;
    ++users_;
    return fd_;
  }
  void Release() {
    std::lock_guard lk(mu_);
    if (--users_ == 0 && closed_ && fd_ >= 0) {
      platform::NetClose(fd_);
      fd_ = -1;
    }
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void Close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (fd_ < 0) return;
    if (users_ == 0) {
      platform::NetClose(fd_);
      fd_ = -1;
    } else {
      // Wakes the blocked calls; the last of them closes.
      platform::NetShutdown(fd_, platform::NetShut::Both);
    }
  }

 private:
  std::mutex mu_;
  NetSocket fd_;
  int users_ = 0;
  bool closed_ = false;
};

class Use {
 public:
  explicit Use(SharedFd& s) : s_(s), fd_(s.Acquire()) {}
  ~Use() {
    if (fd_ >= 0) s_.Release();
  }
  NetSocket fd() const { return fd_; }

 private:
  SharedFd& s_;
  NetSocket fd_;
};

class SocketStream final : public Stream {
 public:
  explicit SocketStream(NetSocket fd) : fd_(fd) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    Use u(fd_);
    if (u.fd() < 0) return Fail(kClosedText);
    long n = platform::NetRecv(u.fd(), buf.data(), buf.size());
    if (fd_.Closed()) return Fail(kClosedText);
    if (n >= 0) return static_cast<size_t>(n);
    return Fail(OpError("read", platform::NetLastError()));
  }

  Status Write(std::span<const uint8_t> data) override {
    Use u(fd_);
    if (u.fd() < 0) return Fail(kClosedText);
    while (!data.empty()) {
      long n = platform::NetSend(u.fd(), data.data(), data.size());
      if (n < 0) {
        if (fd_.Closed()) return Fail(kClosedText);
        return Fail(OpError("write", platform::NetLastError()));
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return common::Ok();
  }

  void CloseWrite() override {
    Use u(fd_);
    if (u.fd() >= 0) platform::NetShutdown(u.fd(), platform::NetShut::Write);
  }

  void Close() override { fd_.Close(); }

 private:
  SharedFd fd_;
};

class SocketPacketConn final : public PacketConn {
 public:
  explicit SocketPacketConn(NetSocket fd) : fd_(fd) {}

  Status WritePacket(std::span<const uint8_t> payload) override {
    Use u(fd_);
    if (u.fd() < 0) return Fail(kClosedText);
    long n = platform::NetSend(u.fd(), payload.data(), payload.size());
    if (n >= 0) return common::Ok();
    if (fd_.Closed()) return Fail(kClosedText);
    return Fail(OpError("write", platform::NetLastError()));
  }

  Result<size_t> ReadPacket(std::span<uint8_t> buf) override {
    Use u(fd_);
    if (u.fd() < 0) return Fail(kClosedText);
    long n = platform::NetRecv(u.fd(), buf.data(), buf.size());
    // After a shutdown recv gives 0, which an empty datagram also gives: the flag decides.
    if (fd_.Closed()) return Fail(kClosedText);
    if (n >= 0) return static_cast<size_t>(n);
    return Fail(OpError("read", platform::NetLastError()));
  }

  void Close() override { fd_.Close(); }

 private:
  SharedFd fd_;
};

}  // namespace

std::unique_ptr<Stream> NewSocketStream(NetSocket fd) {
  return std::make_unique<SocketStream>(fd);
}

namespace transport {
std::unique_ptr<PacketConn> NewSocketPacketConn(NetSocket fd) {
  return std::make_unique<SocketPacketConn>(fd);
}

ReadAhead::ReadAhead(size_t capacity, std::vector<uint8_t> already)
    : buf_(std::move(already)), len_(buf_.size()) {
  if (buf_.size() < capacity) buf_.resize(capacity);
}

Result<bool> ReadAhead::Fill(Stream& from, size_t n, std::string_view cutError) {
  if (n > buf_.size()) buf_.resize(n);
  while (len_ - pos_ < n) {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    auto r = from.Read(std::span<uint8_t>(buf_).subspan(len_));
    if (!r) return Fail(r.error());
    if (*r == 0) {
      if (len_ == pos_) return false;
      return Fail(std::string(cutError));
    }
    len_ += *r;
  }
  return true;
}

}  // namespace transport

}  // namespace proxycore

#include "proxycore/engine_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <vector>

namespace proxycore {

relayEnds::~relayEnds() {
  if (remote_) remote_->Close();
  if (fd_ >= 0) ::close(fd_);
}

void relayEnds::SetRemote(std::unique_ptr<Stream> s) {
  std::lock_guard lk(mu_);
  remote_ = std::move(s);
  if (aborted_.load()) remote_->Close();
}

void relayEnds::Abort() {
  aborted_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
  std::lock_guard lk(mu_);
  if (remote_) remote_->Close();
}

bool SendAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(size_t(n));
  }
  return true;
}

relayResult Relay(relayEnds& ends, std::span<const uint8_t> first, engineThreads& threads) {
  relayResult res;
  Stream* remote = ends.Remote();
  std::mutex mu;
  std::condition_variable cv;
  bool upDone = false;
  std::string upErr;
  uint64_t up = first.size();

  if (!first.empty()) {
    if (auto st = remote->Write(first); !st) {
      res.error = "write: " + st.error().Text();
      ends.Abort();
      return res;
    }
  }
  auto upward = [&] {
    std::vector<uint8_t> buf(kRelayBuffer);
    std::string err;
    for (;;) {
      ssize_t n = ::recv(ends.Fd(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        remote->CloseWrite();  // the client is done sending; answers may still come
        break;
      }
      if (n < 0) {
        err = ends.Aborted() ? "" : std::string("read from client: ") + std::strerror(errno);
        ends.Abort();
        break;
      }
      if (auto st = remote->Write(std::span<const uint8_t>(buf.data(), size_t(n))); !st) {
        err = ends.Aborted() ? "" : "write: " + st.error().Text();
        ends.Abort();
        break;
      }
      up += uint64_t(n);
    }
    std::lock_guard lk(mu);
    upErr = err;
    upDone = true;
    cv.notify_all();
  };
  if (!threads.Spawn(upward)) {
    res.error = "no thread for the flow";
    ends.Abort();
    return res;
  }

  std::vector<uint8_t> buf(kRelayBuffer);
  for (;;) {
    auto n = remote->Read(buf);
    if (!n) {
      if (!ends.Aborted()) res.error = "read: " + n.error().Text();
      ends.Abort();
      break;
    }
    if (*n == 0) {
      ::shutdown(ends.Fd(), SHUT_WR);
      break;
    }
    if (!SendAll(ends.Fd(), std::span<const uint8_t>(buf.data(), *n))) {
      if (!ends.Aborted()) res.error = std::string("write to client: ") + std::strerror(errno);
      ends.Abort();
      break;
    }
    res.down += *n;
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return upDone; });
  res.up = up;
  if (res.error.empty()) res.error = upErr;
  return res;
}

}  // namespace proxycore

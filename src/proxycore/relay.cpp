/*
 * Copies bytes both ways between a client socket and a remote Stream until each side ends,
 * counting the bytes in each direction. relayEnds owns both ends. Its abort flag, socket shutdown
 * and remote Close let either direction stop the other, and SetRemote closes a remote that arrives
 * after an abort. Relay sends the first bytes and runs the client-to-remote copy on a thread from
 * engineThreads. It runs the remote-to-client copy on the caller's thread, then waits for that
 * thread before returning.
 */
#include "proxycore/engine_relay.h"

#include <condition_variable>
#include <vector>

namespace proxycore {

relayEnds::~relayEnds() {
  if (remote_) remote_->Close();
  platform::NetClose(fd_);
}

void relayEnds::SetRemote(std::unique_ptr<Stream> s) {
  std::lock_guard lk(mu_);
  remote_ = std::move(s);
  // Checked under mu_, which Abort also holds while closing, so a remote set after an abort is
  // closed here instead of left open.
  if (aborted_.load()) remote_->Close();
}

void relayEnds::Abort() {
  aborted_.store(true);
  // Shutting the socket down wakes any NetRecv or NetSend blocked on it in the other direction.
  platform::NetShutdown(fd_, platform::NetShut::Both);
  std::lock_guard lk(mu_);
  if (remote_) remote_->Close();
}

bool SendAll(platform::NetSocket fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    long n = platform::NetSend(fd, data.data(), data.size());
    // Zero or an error ends the send; after a partial send the span moves past the bytes taken and
    // the loop sends the rest.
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
  // The lambda captures this frame's locals by reference, so Relay must not return while it runs;
  // the wait on upDone at the end ensures that.
  auto upward = [&] {
    std::vector<uint8_t> buf(kRelayBuffer);
    std::string err;
    for (;;) {
      long n = platform::NetRecv(ends.Fd(), buf.data(), buf.size());
      if (n == 0) {
        remote->CloseWrite();  // the client is done sending; answers may still come
        break;
      }
      if (n < 0) {
        // An error that follows an abort is its consequence, so it is recorded as empty and the
        // first cause is kept.
        err = ends.Aborted()
                  ? ""
                  : "read from client: " + platform::NetErrorText(platform::NetLastError());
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
      platform::NetShutdown(ends.Fd(), platform::NetShut::Write);
      break;
    }
    if (!SendAll(ends.Fd(), std::span<const uint8_t>(buf.data(), *n))) {
      if (!ends.Aborted())
        res.error = "write to client: " + platform::NetErrorText(platform::NetLastError());
      ends.Abort();
      break;
    }
    res.down += *n;
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return upDone; });
  res.up = up;
  // A downward error wins; the upward error is used only when the downward side ended without one.
  if (res.error.empty()) res.error = upErr;
  return res;
}

}  // namespace proxycore

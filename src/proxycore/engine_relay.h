#pragma once
// The TCP relay between an accepted client socket and an outbound stream.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/error.h"
#include "platform/netsocket.h"
#include "proxycore/engine_threads.h"
#include "proxycore/stream.h"

namespace proxycore {

// What both ends of a relayed flow share, so that Shutdown (or an error in one direction) can
// end both: the client socket and the outbound stream.
class relayEnds {
 public:
  explicit relayEnds(platform::NetSocket clientFd) : fd_(clientFd) {}
  ~relayEnds();
  platform::NetSocket Fd() const { return fd_; }
  void SetRemote(std::unique_ptr<Stream> s);
  Stream* Remote() const { return remote_.get(); }
  // Wakes both directions: they fail and return. Safe from any thread, any number of times.
  void Abort();
  bool Aborted() const { return aborted_.load(); }

 private:
  platform::NetSocket fd_;
  std::mutex mu_;
  std::unique_ptr<Stream> remote_;
  std::atomic<bool> aborted_{false};
};

struct relayResult {
  uint64_t up = 0, down = 0;  // bytes client->remote, remote->client
  std::string error;          // the first failure, empty when both directions ended cleanly
};

// Copies both directions (client->remote on a thread of `threads`, remote->client on the caller's)
// until both have ended; a half-close in one direction is passed on and the other goes on.
// `first` is sent to the remote before anything else (bytes read while sniffing).
relayResult Relay(relayEnds& ends, std::span<const uint8_t> first, engineThreads& threads);

// Buffer size of one direction of a relay.
constexpr size_t kRelayBuffer = 16 * 1024;

// Sends all of data on a socket (no SIGPIPE); false on failure.
bool SendAll(platform::NetSocket fd, std::span<const uint8_t> data);

}  // namespace proxycore

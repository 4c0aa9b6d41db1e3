#pragma once
// A UDP flow of the TUN inbound: datagrams of one 5-tuple, sent through the outbound the rules
// chose, answers written back to the TUN as datagrams from the original destination.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "proxycore/stream.h"
#include "proxycore/tun_packet.h"

namespace proxycore {

class tunInbound;

class tunUdpFlow : public tunpkt::UdpFlow, public std::enable_shared_from_this<tunUdpFlow> {
 public:
  // Datagrams waiting while the flow dials (or the outbound is slow) are bounded.
  static constexpr size_t kMaxQueued = 64;
  static constexpr size_t kMaxQueuedBytes = 256 * 1024;

  tunUdpFlow(tunInbound& owner, const tunpkt::FlowKey& key) : owner_(owner), key_(key) {}
  void Deliver(std::span<const uint8_t> payload) override;
  void Close() override;
  // The flow's life: route, dial, then send queued datagrams until closed. Runs on a flow
  // thread; starts the reader of answers on another.
  void Run();

 private:
  void readAnswers();

  tunInbound& owner_;
  const tunpkt::FlowKey key_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t queuedBytes_ = 0;
  bool closed_ = false;
  std::shared_ptr<PacketConn> conn_;
};

}  // namespace proxycore

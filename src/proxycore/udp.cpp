/*
 * The TUN inbound's UDP flow runs on three threads. The packet loop calls Deliver to queue
 * payloads. Run, on a flow thread, routes the 5-tuple, dials the chosen outbound and drains the
 * queue into the connection. readAnswers, on another thread, turns each answer into a datagram
 * from the original destination to the original source and writes it to the TUN. Close can come
 * from any of them or from the table: it marks the flow closed, empties the queue and closes the
 * connection, which wakes both loops. Failures call ForgetUdp, so a later datagram of the same
 * 5-tuple dials anew.
 */
#include "proxycore/tun_udp.h"

#include "common/format.h"
#include "proxycore/tun_inbound.h"

namespace proxycore {

void tunUdpFlow::Deliver(std::span<const uint8_t> payload) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // A flow that cannot keep up loses datagrams, as the network would.
    if (queue_.size() >= kMaxQueued || queuedBytes_ + payload.size() > kMaxQueuedBytes) return;
    queue_.emplace_back(payload.begin(), payload.end());
    queuedBytes_ += payload.size();
  }
  // Notified after the lock is released, so the woken Run can take mu_ at once.
  cv_.notify_one();
}

void tunUdpFlow::Close() {
  std::shared_ptr<PacketConn> conn;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // The connection is taken under mu_ but closed outside it, so a slow carrier close never holds
    // up Deliver.
    conn = conn_;
    queue_.clear();
    queuedBytes_ = 0;
  }
  if (conn) conn->Close();
  cv_.notify_all();
}

void tunUdpFlow::Run() {
  // Keeps the flow alive while Run executes; the same pointer goes to the reader thread, so the
  // object survives the table forgetting it.
  auto self = shared_from_this();
  auto rt = owner_.Current();
  const LogSink& log = owner_.Log();
  if (!rt) {
    Close();
    owner_.ForgetUdp(key_, this);
    return;
  }
  Metadata md;
  md.network = Network::Udp;
  md.srcIP = key_.srcIP;
  md.srcPort = key_.srcPort;
  md.dst.ip = key_.dstIP;
  md.dst.port = key_.dstPort;
  std::string target = rt->Route(md);
  std::string what =
      common::Sprintf("udp %s:%d -> %s", key_.srcIP.String(), int(key_.srcPort), md.dst.String());
  if (target == kReject || target == kRejectDrop) {
    // Kept in the table (closed) so that the flow's further datagrams are dropped at once.
    log(LogLevel::Info, common::Sprintf("%s: %s by rule", what, target));
    Close();
    return;
  }
  auto ctx = common::Context::WithTimeout(owner_.StopContext(), std::chrono::seconds(15));
  auto conn = rt->DialUDP(ctx, target, md.dst);
  if (!conn) {
    log(LogLevel::Warning, common::Sprintf("%s via %s: %v", what, target, conn.error()));
    Close();
    owner_.ForgetUdp(key_, this);  // the next datagram tries again
    return;
  }
  log(LogLevel::Debug, common::Sprintf("%s via %s", what, target));
  {
    std::lock_guard lk(mu_);
    conn_ = std::shared_ptr<PacketConn>(std::move(*conn));
    // Close may have run during the dial, while conn_ was still null; closing here means the new
    // connection does not outlive the flow.
    if (closed_) conn_->Close();
  }
  if (!owner_.Threads().Spawn([self] { self->readAnswers(); })) {
    Close();
    owner_.ForgetUdp(key_, this);
    return;
  }
  for (;;) {
    std::vector<uint8_t> dgram;
    {
      std::unique_lock lk(mu_);
      // closed_ is tested before the queue, so after Close nothing more is written even if
      // datagrams raced in.
      cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (closed_) break;
      dgram = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= dgram.size();
    }
    if (auto st = conn_->WritePacket(dgram); !st) {
      log(LogLevel::Debug, common::Sprintf("%s via %s: %v", what, target, st.error()));
      Close();
      owner_.ForgetUdp(key_, this);
      break;
    }
  }
}

void tunUdpFlow::readAnswers() {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    // conn_ is read without mu_: it was set before this thread was spawned and is never replaced
    // afterwards.
    auto n = conn_->ReadPacket(buf);
    if (!n) break;
    Heard(tunpkt::Clock::now());
    auto pkt = tunpkt::BuildUdp(key_.dstIP, key_.dstPort, key_.srcIP, key_.srcPort,
                                std::span<const uint8_t>(buf.data(), *n));
    if (!pkt.empty()) owner_.WritePacket(pkt);
  }
  // When the flow was closed here, the read failed because of that close, and whoever closed it
  // has already dealt with the table.
  bool wasClosed;
  {
    std::lock_guard lk(mu_);
    wasClosed = closed_;
  }
  if (!wasClosed) {
    // The far end went away: forget the flow so that new datagrams dial anew.
    Close();
    owner_.ForgetUdp(key_, this);
  }
}

}  // namespace proxycore

#pragma once
// The TUN inbound: the device with its address, the reader thread that runs every packet
// through the packet path, the listener that takes the rewritten TCP connections, the UDP flows,
// DNS hijack, and (with auto-route) the routes. Flows take the configuration that is current
// when they start.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "device/tun.h"
#include "platform/netconfig.h"
#include "platform/netsocket.h"
#include "proxycore/engine_autoroute.h"
#include "proxycore/engine_runtime.h"
#include "proxycore/engine_threads.h"
#include "proxycore/tun_packet.h"

namespace proxycore {

// Everything of a configuration that decides how the adapter is made: two applies with the same
// key keep the running adapter.
std::string tunSettingsKey(const Config& cfg);

// The resolver the system gets while the TUN takes its default route: an IPv4 address whose UDP
// port 53 the core answers (caught by dns-hijack, routed into the TUN); none when the core's DNS
// is off or nothing there would catch the queries. `own` and `portal` are the TUN's addresses.
std::optional<IP> tunResolver(const Config& cfg, const IP& own, const IP& portal);

// The system's network configuration as the core reaches it (addresses, routes, DNS of the TUN
// and the physical default route). A test sets a stand-in of its own where it cannot change the
// system's; an empty function puts the system's back.
using NetConfigFactory = std::function<std::unique_ptr<platform::NetConfig>()>;
void setEngineNetConfig(NetConfigFactory make);
std::unique_ptr<platform::NetConfig> engineNetConfig();

class tunInbound {
 public:
  using RuntimeFn = std::function<std::shared_ptr<engineRuntime>()>;

  static constexpr size_t kMaxUdpFlows = 256;
  static constexpr size_t kMaxTcpFlows = 16384;
  // DNS queries caught by dns-hijack wait in a bounded queue for a few workers: a fake answer
  // takes microseconds, so a handful keep up with a flood, and a slow upstream holds only its
  // own worker. When the queue is full the oldest query goes (its client has retried by then).
  static constexpr int kDnsWorkers = 16;
  static constexpr size_t kMaxDnsQueued = 4096;

  // Creates the device, brings it up with its address, starts the listener and the reader and,
  // with auto-route, the routes (keeping `keepPhysical` outside the TUN).
  static common::Result<std::unique_ptr<tunInbound>> Start(const Config& cfg, RuntimeFn current,
                                                           std::vector<IP> keepPhysical,
                                                           LogSink log);
  ~tunInbound();

  // Ends every flow, removes the routes and the device. Idempotent.
  void Stop();
  uint32_t Ifindex() const { return ifindex_; }
  const std::string& Name() const { return name_; }
  void KeepPhysical(std::vector<IP> hosts);
  // The physical interface outbound sockets are bound to (auto-detect-interface), else empty.
  std::string PhysicalInterface() const;
  size_t RunningThreads() const { return threads_.Running(); }

 private:
  tunInbound() = default;
  common::Status setUp(const Config& cfg, std::vector<IP> keepPhysical);
  common::Result<platform::NetSocket> listenOn(const IP& addr, uint16_t& port);
  void readLoop();
  void acceptLoop();
  void handleTcp(platform::NetSocket fd, bool v6, uint16_t portalPort);
  void handleDnsTcp(platform::NetSocket fd, const std::shared_ptr<engineRuntime>& rt);
  void handleDnsUdp(const tunpkt::FlowKey& key, std::vector<uint8_t> query);
  void queueDnsUdp(const tunpkt::FlowKey& key, std::span<const uint8_t> query);
  void dnsWorker();
  void onUdp(const tunpkt::FlowKey& key, std::span<const uint8_t> payload,
             tunpkt::Clock::time_point now);  // caller holds tablesMu_
  void onPhysical(const std::string& name);

 public:
  // Writes one packet to the device (any thread).
  void WritePacket(std::span<const uint8_t> pkt);
  engineThreads& Threads() { return threads_; }
  const common::Context& StopContext() const { return stopCtx_; }
  std::shared_ptr<engineRuntime> Current() const { return current_(); }
  const LogSink& Log() const { return log_; }
  // Forgets the flow of the key when it is still `flow` (a newer one stays).
  void ForgetUdp(const tunpkt::FlowKey& key, const tunpkt::UdpFlow* flow);

 private:
  RuntimeFn current_;
  LogSink log_;
  std::string name_;
  uint32_t ifindex_ = 0;
  bool ipv6_ = false;
  std::vector<DnsHijack> tcpHijack_;
  std::shared_ptr<platform::NetConfig> net_;
  std::unique_ptr<device::Tun> dev_;
  std::vector<platform::NetRoute> extraRoutes_;
  std::unique_ptr<engineAutoRoute> route_;
  std::atomic<bool> detect_{false};

  std::mutex writeMu_;
  std::mutex tablesMu_;
  tunpkt::PacketTables tables_;
  std::unique_ptr<tunpkt::UdpFlowTable> udp_;
  struct dnsJob {
    tunpkt::FlowKey key;
    std::vector<uint8_t> query;
  };
  std::mutex dnsMu_;
  std::condition_variable dnsCv_;
  std::deque<dnsJob> dnsQueue_;  // dnsMu_
  bool dnsStop_ = false;         // dnsMu_
  uint64_t dnsDropped_ = 0;      // dnsMu_

  platform::NetSocket listen4_ = platform::kNoNetSocket, listen6_ = platform::kNoNetSocket;
  std::atomic<bool> stopping_{false};
  common::Context stopCtx_ = common::Context::WithCancel(common::Context::Background());
  engineThreads threads_;
  std::thread reader_, acceptor_;
  bool stopped_ = false;
};

}  // namespace proxycore

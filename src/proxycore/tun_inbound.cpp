/*
 * Runs the TUN inbound. setUp creates the adapter, gives it an address and a listener for each
 * family, and starts the DNS workers, a reader thread, an accept thread and, optionally,
 * auto-routing. The reader passes each batch of packets through tunpkt::HandlePacket under
 * tablesMu_: rewritten TCP segments go back to the device, UDP datagrams go to per-flow objects,
 * and hijacked DNS goes to a bounded queue that the workers serve. The TCP NAT steers client
 * connections to the local listener, so acceptLoop sees ordinary sockets and handleTcp recovers
 * the original endpoints from the peer port, routes them and relays them. Stop undoes all of this
 * and is also the cleanup path when Start fails.
 */
#include "proxycore/tun_inbound.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/format.h"
#include "proxycore/engine_relay.h"
#include "proxycore/sniff.h"
#include "proxycore/tun_udp.h"

namespace proxycore {

namespace {

// At most this many packets are taken from the device per Read, and their write-backs go out in
// one WriteBatch.
constexpr int kReadBatch = 64;
// How long handleTcp waits for a client's first bytes, to sniff a host name, before it routes
// without one.
constexpr auto kSniffWait = std::chrono::milliseconds(300);
// The deadlines here are derived from stopCtx_ by their callers, so Stop cuts them short.
constexpr auto kDialDeadline = std::chrono::seconds(20);
constexpr auto kDnsDeadline = std::chrono::seconds(10);
constexpr auto kRejectDropHold = std::chrono::seconds(30);
// The TUN's IPv6 address when ipv6 is on (the configuration names only the IPv4 one).
constexpr const char* kInet6Address = "fdfe:dcba:9876::1/126";

using platform::NetSocket;

// The adapter's GUID, the same for every start of a device name: Windows keeps a network
// profile (and the user's private or public choice) per adapter GUID, so a GUID of the driver's
// choosing would make a new profile at every connect. Name-based (version 5 and the RFC 4122
// variant in the Windows memory layout); Linux takes no GUID.
std::array<uint8_t, 16> adapterGUID(const std::string& device) {
  // The text is hashed with SHA-256 and cut to its first 16 bytes, so a device name always yields
  // the same GUID.
  const std::string text = "proxy core TUN adapter, v1: " + device;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::array<uint8_t, 16> g;
  std::memcpy(g.data(), digest, g.size());
  // Example: a digest byte 0xab at index 7 becomes 0x5b, and a byte 0xff at index 8 becomes 0xbf.
  g[7] = uint8_t((g[7] & 0x0f) | 0x50);  // Data3's high byte: the version
  g[8] = uint8_t((g[8] & 0x3f) | 0x80);  // Data4[0]: the variant
  return g;
}

// Reads exactly buf.size() bytes; false at the end or on failure.
bool recvAll(NetSocket fd, std::span<uint8_t> buf) {
  // NetRecv may return fewer bytes than asked for. The span shrinks by what arrived until it is
  // empty, so an empty buffer returns true at once.
  while (!buf.empty()) {
    long n = platform::NetRecv(fd, buf.data(), buf.size());
    if (n <= 0) return false;
    buf = buf.subspan(size_t(n));
  }
  return true;
}

void resetAndClose(relayEnds& ends) {
  platform::NetResetOnClose(ends.Fd());
}

// Waits up to timeoutMs for the socket to become readable (or to end).
bool waitReadable(NetSocket fd, int timeoutMs) {
  platform::NetPollItem p{fd, false, false};
  return platform::NetPoll(std::span(&p, 1), timeoutMs) > 0 && p.ready;
}

// Guards gMakeNet. engineNetConfig calls the factory while it holds this lock, so a setter waits
// for any creation already in progress.
std::mutex gNetMu;
NetConfigFactory gMakeNet;  // empty: the system's

}  // namespace

void setEngineNetConfig(NetConfigFactory make) {
  std::lock_guard lk(gNetMu);
  gMakeNet = std::move(make);
}

std::unique_ptr<platform::NetConfig> engineNetConfig() {
  std::lock_guard lk(gNetMu);
  return gMakeNet ? gMakeNet() : platform::NewNetConfig();
}

// Only UDP entries on port 53 count. An entry without an address returns the portal at once, even
// after a named entry was seen. Otherwise the first IPv4 entry that is not the TUN's own address
// wins, and nullopt is returned when there is none.
std::optional<IP> tunResolver(const Config& cfg, const IP& own, const IP& portal) {
  if (!cfg.dns.enable) return std::nullopt;
  std::optional<IP> named;
  for (const auto& h : cfg.tun.dnsHijack) {
    if (h.tcp || h.port != 53) continue;
    // The TUN's second address is routed into it and nothing else uses it for UDP.
    if (!h.ip) return portal;
    // The TUN's own address is answered by the kernel, and never reaches the core.
    if (!named && !h.ip->v6 && *h.ip != own) named = *h.ip;
  }
  return named;
}

// Flags print as 0 or 1. Each hijack entry prints as ',', the tcp flag, the address or 'any', ':'
// and the port, so one UDP catch-all on 53 adds ',0any:53'. Any change to a listed field, or to
// the order of a list, gives a different key.
std::string tunSettingsKey(const Config& cfg) {
  const TunConfig& t = cfg.tun;
  std::ostringstream o;
  o << t.enable << '|' << t.device << '|' << t.stack << '|' << t.mtu << '|'
    << t.inet4Address.String() << '|' << t.inet4Host.String() << '|' << t.autoRoute << '|'
    << t.autoDetectInterface << '|' << t.udpTimeoutSeconds << '|' << cfg.ipv6 << '|'
    << cfg.dns.enable << "|hijack";
  for (const auto& h : t.dnsHijack)
    o << ',' << h.tcp << (h.ip ? h.ip->String() : "any") << ':' << h.port;
  o << "|route";
  for (const auto& c : t.routeAddress) o << ',' << c.String();
  o << "|exclude";
  for (const auto& c : t.routeExcludeAddress) o << ',' << c.String();
  return o.str();
}

common::Result<std::unique_ptr<tunInbound>> tunInbound::Start(const Config& cfg, RuntimeFn current,
                                                              std::vector<IP> keepPhysical,
                                                              LogSink log) {
  // The constructor is private, so Start is the only way to make one. current_ and log_ are set
  // before setUp because its threads and the route callback use them.
  std::unique_ptr<tunInbound> in(new tunInbound());
  in->current_ = std::move(current);
  in->log_ = std::move(log);
  if (auto st = in->setUp(cfg, std::move(keepPhysical)); !st) {
    // setUp may fail half way. Stop tears down whatever was made, and it checks each part
    // (threads, listeners, routes, device) before touching it.
    in->Stop();
    return common::Fail(st.error());
  }
  return in;
}

common::Status tunInbound::setUp(const Config& cfg, std::vector<IP> keepPhysical) {
  const TunConfig& t = cfg.tun;
  name_ = t.device;
  ipv6_ = cfg.ipv6;
  // 576 is the IPv4 datagram size every host must accept, and 65535 is the largest value of the IP
  // length field.
  if (t.inet4Address.ip.v6) return common::Fail("tun: inet4-address is not an IPv4 prefix");
  if (t.mtu < 576 || t.mtu > 65535)
    return common::Fail(common::Sprintf("tun: mtu %d out of range", int(t.mtu)));

  device::TunOptions options;
  options.requestedGUID = adapterGUID(t.device);
  auto dev = device::CreateTUNWithOptions(t.device, int(t.mtu), options);
  if (!dev) return common::Fail(common::Errorf("create TUN %q: %w", t.device, dev.error()));
  dev_ = std::move(*dev);
  // A Wintun adapter knows its index (its name may be taken by a stale one); a Linux device is
  // found by its name.
  ifindex_ = dev_->InterfaceIndex();
  if (ifindex_ == 0) ifindex_ = platform::NetInterfaceIndex(dev_->Name());
  if (ifindex_ == 0)
    return common::Fail(common::Sprintf("TUN %q has no interface index", t.device));

  // The auto-route object receives this same config, so it is held by shared_ptr.
  net_ = std::shared_ptr<platform::NetConfig>(engineNetConfig());
  IP own4, portal4;
  // For each family, this assigns the TUN address and routes the portal into the TUN when the
  // portal lies outside the prefix. It then opens the listener on the TUN address and hands (tun,
  // portal, listen port) to the NAT. An address that already exists (EEXIST) is accepted, so a
  // leftover one does not fail the start.
  auto addFamily = [&](const CIDR& prefix, const IP& host, bool v6) -> common::Status {
    tunpkt::TunAddrs a = tunpkt::AddrsIn(prefix, host);
    CIDR own = prefix;
    own.ip = a.tun;
    platform::NetPrefix p = engineToPrefix(own);
    if (auto st = net_->AddAddress(ifindex_, p); !st && st.error().Errno() != EEXIST)
      return common::Fail(
          common::Errorf("TUN %q: address %s: %w", name_, own.String(), st.error()));
    if (a.portalNeedsRoute) {
      CIDR pc;
      pc.ip = a.portal;
      pc.bits = v6 ? 128 : 32;
      platform::NetRoute r;
      r.destination = engineToPrefix(pc);
      r.gateway.family = r.destination.address.family;
      r.ifindex = ifindex_;
      // Only routes that were actually added are recorded, so Stop deletes nothing it did not
      // create. A failed add is not fatal.
      if (auto st = net_->AddRoute(r); st) extraRoutes_.push_back(r);
    }
    uint16_t port = 0;
    auto fd = listenOn(a.tun, port);
    if (!fd) return common::Fail(common::Errorf("TUN %q: listener: %w", name_, fd.error()));
    (v6 ? listen6_ : listen4_) = *fd;
    tables_.nat.SetAddrs(v6, {a.tun, a.portal, port});
    // The IPv4 pair is kept for tunResolver, which offers only IPv4 resolvers.
    if (!v6) {
      own4 = a.tun;
      portal4 = a.portal;
    }
    return common::Ok();
  };

  if (auto st = net_->SetMTU(ifindex_, t.mtu); !st)
    return common::Fail(common::Errorf("TUN %q: mtu: %w", name_, st.error()));
  if (ipv6_) {
    if (auto link = net_->Link(ifindex_)) (void)net_->DisableIPv6Autoconf(*link);
  }
  if (auto st = net_->SetLinkUp(ifindex_); !st)
    return common::Fail(common::Errorf("TUN %q: link up: %w", name_, st.error()));
  // IPv4 is always set up. IPv6 is set up only when configured, using the fixed prefix with its
  // address plus one as host.
  if (auto st = addFamily(t.inet4Address, t.inet4Host, false); !st) return st;
  if (ipv6_) {
    auto v6 = *CIDR::Parse(kInet6Address);
    if (auto st = addFamily(v6, tunpkt::AddrPlus(v6.ip, 1), true); !st) return st;
  }

  tables_.allowV6 = ipv6_;
  // TCP hijack entries are checked for each connection in handleTcp. UDP entries go into the
  // packet tables for HandlePacket.
  for (const auto& h : t.dnsHijack) (h.tcp ? tcpHijack_ : tables_.dnsHijack).push_back(h);
  // A timeout of 0 seconds is raised to 1, so flows are not all swept on the first expiry pass.
  udp_ = std::make_unique<tunpkt::UdpFlowTable>(
      kMaxUdpFlows, std::chrono::seconds(std::max<uint32_t>(1, t.udpTimeoutSeconds)));

  // Threads start only after the tables are complete, because the reader uses them at once. A
  // failed spawn returns an error, and Start's Stop then joins the workers already running.
  for (int i = 0; i < kDnsWorkers; i++)
    if (!threads_.Spawn([this] { dnsWorker(); }))
      return common::Fail(common::Sprintf("TUN %q: no thread for DNS", name_));
  reader_ = std::thread([this] { readLoop(); });
  acceptor_ = std::thread([this] { acceptLoop(); });

  if (t.autoRoute || t.autoDetectInterface) {
    detect_ = true;  // without it, DIRECT sockets would follow the routes back into the TUN
    auto r = engineAutoRoute::Start(
        net_, ifindex_, t, ipv6_, std::move(keepPhysical),
        [this](const std::string& n) { onPhysical(n); }, log_, tunResolver(cfg, own4, portal4));
    if (!r) return common::Fail(r.error());
    route_ = std::move(*r);
  }
  log_(LogLevel::Info, common::Sprintf("TUN %q up (index %d, %s/%d, mtu %d)", name_, int(ifindex_),
                                       t.inet4Host.String(), int(t.inet4Address.bits), int(t.mtu)));
  return common::Ok();
}

common::Result<NetSocket> tunInbound::listenOn(const IP& addr, uint16_t& port) {
  platform::NetEndpoint at;
  at.v6 = addr.v6;
  at.bytes = addr.bytes;
  // NetListen writes the bound port into `port`. That port becomes the NAT's listen port, which
  // client segments are steered to.
  NetSocket fd = platform::NetListen(at, 4096, &port);
  // Non-blocking: the accept loop takes every waiting connection until none is left.
  if (fd == platform::kNoNetSocket || platform::NetSetBlocking(fd, false) != 0) {
    int e = platform::NetLastError();
    platform::NetClose(fd);
    return common::Fail(common::Error::WithPayload(
        common::Sprintf("listen %s: %s", addr.String(), platform::NetErrorText(e)),
        common::SysErrno{platform::NetErrno(e)}));
  }
  return fd;
}

tunInbound::~tunInbound() {
  Stop();
}

void tunInbound::Stop() {
  // stopped_ makes any later call do nothing, for example an explicit Stop followed by the
  // destructor.
  if (stopped_) return;
  stopped_ = true;
  // stopping_ is set first. The reader and acceptor wait at most 200 ms per turn and exit at their
  // next check, and WritePacket stops writing.
  stopping_ = true;
  // Cancelling stopCtx_ ends pending dials and DNS lookups, whose deadlines are derived from it.
  stopCtx_.Cancel();
  {
    std::lock_guard lk(dnsMu_);
    dnsStop_ = true;
    // Queued queries are discarded. Workers return on dnsStop_ without draining the queue.
    dnsQueue_.clear();
  }
  dnsCv_.notify_all();
  // Both loops are joined before the listeners close, so the acceptor never polls a closed socket.
  if (reader_.joinable()) reader_.join();
  if (acceptor_.joinable()) acceptor_.join();
  for (NetSocket* fd : {&listen4_, &listen6_}) {
    platform::NetClose(*fd);
    *fd = platform::kNoNetSocket;
  }
  if (udp_) {
    std::lock_guard lk(tablesMu_);
    // Every UDP flow is closed under tablesMu_, the same lock that onUdp and ForgetUdp take.
    udp_->Expire(tunpkt::Clock::now(), true);
  }
  // CloseAll runs the registered closers, which abort each TCP relay. WaitAll then waits for every
  // spawned flow and DNS worker.
  threads_.CloseAll();
  threads_.WaitAll();
  route_.reset();
  for (const auto& r : extraRoutes_) (void)net_->DeleteRoute(r);
  extraRoutes_.clear();
  if (dev_) {
    dev_->Close();
    dev_.reset();
    // The system removes the interface when the device closes (Linux: a moment after the
    // descriptor); wait for it so that "gone" means gone for the caller. Only our own interface
    // is waited for: a stale adapter of the same name is not ours to wait on.
    for (int i = 0; i < 100 && ifindex_ && platform::NetInterfaceIndex(name_) == ifindex_; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log_(LogLevel::Info, common::Sprintf("TUN %q removed", name_));
  }
}

void tunInbound::KeepPhysical(std::vector<IP> hosts) {
  if (route_) route_->KeepPhysical(std::move(hosts));
}

std::string tunInbound::PhysicalInterface() const {
  return route_ ? route_->PhysicalInterface() : std::string();
}

void tunInbound::onPhysical(const std::string& name) {
  // Points the current runtime's outbound sockets at the new physical interface. Nothing happens
  // when no runtime is current.
  if (auto rt = current_()) rt->Env().SetBindInterface(name);
}

void tunInbound::WritePacket(std::span<const uint8_t> pkt) {
  // writeMu_ serializes this write with the reader's WriteBatch. Once Stop has begun, packets are
  // discarded.
  std::lock_guard lk(writeMu_);
  if (dev_ && !stopping_) (void)dev_->Write(pkt.data(), pkt.size());
}

void tunInbound::ForgetUdp(const tunpkt::FlowKey& key, const tunpkt::UdpFlow* flow) {
  std::lock_guard lk(tablesMu_);
  if (!udp_) return;
  // Find also refreshes the entry's idle time. Comparing pointers stops an old flow, as it exits,
  // from removing a newer flow that Add stored under the same key.
  auto f = udp_->Find(key, tunpkt::Clock::now());
  if (f && f.get() == flow) udp_->Remove(key);
}

void tunInbound::readLoop() {
  size_t cap = size_t(dev_->MTU()) + 256;
  std::vector<std::vector<uint8_t>> store(kReadBatch, std::vector<uint8_t>(cap));
  uint8_t* bufs[kReadBatch];
  size_t sizes[kReadBatch];
  for (int k = 0; k < kReadBatch; k++) bufs[k] = store[k].data();
  const uint8_t* out[kReadBatch];
  size_t outLens[kReadBatch];
  auto lastExpire = tunpkt::Clock::now();

  while (!stopping_) {
    // Read waits at most 200 ms, so stopping_ is checked again regularly. A read failure ends the
    // reader for good, and it is logged only when not stopping.
    auto n = dev_->Read(bufs, cap, sizes, kReadBatch, 200);
    if (!n) {
      if (!stopping_)
        log_(LogLevel::Error, common::Sprintf("TUN %q read failed: %v", name_, n.error()));
      break;
    }
    auto now = tunpkt::Clock::now();
    int m = 0;
    {
      std::lock_guard lk(tablesMu_);
      for (int k = 0; k < *n; k++) {
        // HandlePacket rewrites in place, so a write-back verdict points at the same buffer with
        // its new length. For a reset, that length is the RST built over the packet.
        auto v = tunpkt::HandlePacket(std::span<uint8_t>(bufs[k], sizes[k]), tables_, now);
        switch (v.kind) {
          case tunpkt::Verdict::kWriteBack:
            out[m] = bufs[k];
            outLens[m++] = v.length;
            break;
          case tunpkt::Verdict::kUdp:
            onUdp(v.key, v.payload, now);
            break;
          case tunpkt::Verdict::kDnsUdp:
            queueDnsUdp(v.key, v.payload);
            break;
          case tunpkt::Verdict::kDrop:
            break;
        }
      }
      // NAT and UDP entries are swept at most once a second, inside the same lock as packet
      // handling.
      if (now - lastExpire > std::chrono::seconds(1)) {
        tables_.nat.Expire(now);
        udp_->Expire(now);
        lastExpire = now;
      }
    }
    // The batch is written after the table lock is released but before the next Read reuses the
    // buffers that `out` points into.
    if (m > 0) {
      std::lock_guard lk(writeMu_);
      (void)dev_->WriteBatch(out, outLens, m);
    }
  }
}

void tunInbound::onUdp(const tunpkt::FlowKey& key, std::span<const uint8_t> payload,
                       tunpkt::Clock::time_point now) {
  // Runs under tablesMu_ from readLoop. A new flow enters the table before its thread starts. If
  // no thread can be spawned, Remove takes the flow out again and closes it, and the datagram is
  // lost.
  auto f = udp_->Find(key, now);
  if (!f) {
    auto nf = std::make_shared<tunUdpFlow>(*this, key);
    if (!udp_->Add(key, nf, now)) {
      log_(LogLevel::Debug, "udp: flow table full, datagram dropped");
      return;
    }
    if (!threads_.Spawn([nf] { nf->Run(); })) {
      udp_->Remove(key);
      return;
    }
    f = nf;
  }
  f->Deliver(payload);
}

void tunInbound::queueDnsUdp(const tunpkt::FlowKey& key, std::span<const uint8_t> query) {
  {
    std::lock_guard lk(dnsMu_);
    if (dnsStop_) return;
    // When the queue is full, the oldest query is dropped. dnsDropped_ is tested before its
    // increment, so the warning fires on the 1st, 1001st, 2001st drop and so on, and the first
    // message reports 1.
    if (dnsQueue_.size() >= kMaxDnsQueued) {
      dnsQueue_.pop_front();
      if (dnsDropped_++ % 1000 == 0)
        log_(LogLevel::Warning,
             common::Sprintf("dns: more than %d queries wait for an answer; the oldest are dropped "
                             "(%d so far)",
                             int(kMaxDnsQueued), int64_t(dnsDropped_)));
    }
    // The query is copied because its span points into a read buffer that the next batch
    // overwrites.
    dnsQueue_.push_back({key, std::vector<uint8_t>(query.begin(), query.end())});
  }
  // Notifying after the unlock lets the woken worker take dnsMu_ at once.
  dnsCv_.notify_one();
}

void tunInbound::dnsWorker() {
  for (;;) {
    dnsJob job;
    {
      std::unique_lock lk(dnsMu_);
      dnsCv_.wait(lk, [&] { return dnsStop_ || !dnsQueue_.empty(); });
      // On stop, workers return even if jobs remain; Stop has already cleared the queue.
      if (dnsStop_) return;
      job = std::move(dnsQueue_.front());
      dnsQueue_.pop_front();
    }
    handleDnsUdp(job.key, std::move(job.query));
  }
}

void tunInbound::handleDnsUdp(const tunpkt::FlowKey& key, std::vector<uint8_t> query) {
  // The runtime is fetched for each query, so a configuration swap applies from the next query on.
  // With no runtime current, the query goes unanswered.
  auto rt = current_();
  if (!rt) return;
  auto ctx = common::Context::WithTimeout(stopCtx_, kDnsDeadline);
  auto answer = rt->Dns().Handle(ctx, query);
  if (!answer) {
    log_(LogLevel::Debug,
         common::Sprintf("dns %s:%d: %v", key.dstIP.String(), int(key.dstPort), answer.error()));
    return;
  }
  // Source and destination are swapped, so the reply appears to come from the address the client
  // queried. An empty result (too large, or mixed families) sends nothing.
  auto pkt = tunpkt::BuildUdp(key.dstIP, key.dstPort, key.srcIP, key.srcPort, *answer);
  if (!pkt.empty()) WritePacket(pkt);
}

void tunInbound::acceptLoop() {
  while (!stopping_) {
    platform::NetPollItem p[2];
    int np = 0;
    for (NetSocket fd : {listen4_, listen6_})
      if (fd != platform::kNoNetSocket) p[np++] = platform::NetPollItem{fd, false, false};
    // The 200 ms timeout bounds how long the loop takes to notice stopping_. Errors and timeouts
    // just poll again.
    int r = platform::NetPoll(std::span(p, size_t(np)), 200);
    if (r <= 0) continue;
    for (int i = 0; i < np; i++) {
      if (!p[i].ready) continue;
      // The listener is non-blocking, so accept repeats until no connection is left.
      for (;;) {
        platform::NetEndpoint peer;
        NetSocket fd = platform::NetAccept(p[i].socket, &peer);
        if (fd == platform::kNoNetSocket) break;
        bool v6 = peer.v6;
        // After the NAT's rewrite the peer is portal:port, so this port is the key that handleTcp
        // looks the original flow up by.
        uint16_t port = peer.port;
        platform::NetSetNoDelay(fd);
        // A connection that cannot get a thread is closed at once.
        if (!threads_.Spawn([this, fd, v6, port] { handleTcp(fd, v6, port); }))
          platform::NetClose(fd);
      }
    }
  }
}

void tunInbound::handleTcp(NetSocket fd, bool v6, uint16_t portalPort) {
  auto ends = std::make_shared<relayEnds>(fd);
  // The closer lets Stop's CloseAll abort this relay. The guard below removes it on every return
  // path.
  uint64_t closer = threads_.AddCloser([ends] { ends->Abort(); });
  struct unregister {
    engineThreads& t;
    uint64_t id;
    ~unregister() { t.RemoveCloser(id); }
  } unreg{threads_, closer};
  // This is checked after registering the closer. A flow that registered only after CloseAll ran
  // still sees stopping_ and leaves, so no flow outlives Stop.
  if (stopping_) return;

  std::optional<tunpkt::NatEntry> orig;
  {
    std::lock_guard lk(tablesMu_);
    // The NAT entry may already be gone, expired or reset. In that case, or when there is no
    // runtime, the client is reset.
    orig = tables_.nat.Lookup(v6, portalPort);
  }
  auto rt = current_();
  if (!orig || !rt) {
    resetAndClose(*ends);
    return;
  }
  // TCP DNS hijack matches the original destination, before any routing.
  if (tunpkt::HijackMatches(tcpHijack_, true, orig->dstIP, orig->dstPort)) {
    handleDnsTcp(fd, rt);
    return;
  }

  Metadata md;
  md.network = Network::Tcp;
  md.srcIP = orig->srcIP;
  md.srcPort = orig->srcPort;
  md.dst.ip = orig->dstIP;
  md.dst.port = orig->dstPort;
  std::string what =
      common::Sprintf("tcp %s:%d -> %s", orig->srcIP.String(), int(orig->srcPort), md.dst.String());
  DnsServer& dns = rt->Dns();
  // A fake address is replaced by its domain and the IP is cleared, so the dial goes by name.
  if (dns.IsFakeIP(orig->dstIP)) {
    auto domain = dns.DomainForFakeIP(orig->dstIP);
    if (!domain) {
      // A fake address we no longer know (say, from before a restart): nothing to connect to.
      log_(LogLevel::Debug, what + ": unknown fake address");
      resetAndClose(*ends);
      return;
    }
    md.dst.domain = *domain;
    md.dst.ip.reset();
    what = common::Sprintf("tcp %s:%d -> %s", orig->srcIP.String(), int(orig->srcPort),
                           md.dst.String());
  }

  // Without a domain, the first bytes may name one (TLS SNI, HTTP Host) for the domain rules.
  std::vector<uint8_t> first;
  Metadata ruled = md;
  if (md.dst.domain.empty()) {
    // There is at most one recv of up to 2048 bytes, within 300 ms. The bytes read stay in `first`
    // and are handed to Relay, so nothing the client sent is lost.
    if (waitReadable(fd, int(kSniffWait.count()))) {
      first.resize(2048);
      long n = platform::NetRecv(fd, first.data(), first.size());
      first.resize(n > 0 ? size_t(n) : 0);
      if (auto host = SniffHost(first)) ruled.dst.domain = *host;
    }
  }
  // Only `ruled` carries the sniffed name. Routing uses it; dialing does not.
  std::string target = rt->Route(ruled);

  if (target == kReject) {
    log_(LogLevel::Info, what + ": REJECT by rule");
    resetAndClose(*ends);
    return;
  }
  if (target == kRejectDrop) {
    // Dropped: nothing is answered; the connection is held silently until the client gives up.
    log_(LogLevel::Info, what + ": REJECT-DROP by rule");
    auto until = std::chrono::steady_clock::now() + kRejectDropHold;
    std::vector<uint8_t> sink(1024);
    // Each turn waits up to 500 ms. The hold ends after 30 s, when the client closes or fails, or
    // when Stop aborts the ends.
    while (!ends->Aborted() && std::chrono::steady_clock::now() < until) {
      if (waitReadable(fd, 500) && platform::NetRecv(fd, sink.data(), sink.size()) <= 0) break;
    }
    return;
  }

  // The flow goes where the client sent it: a sniffed name only chose the rule.
  auto ctx = common::Context::WithTimeout(stopCtx_, kDialDeadline);
  auto stream = rt->DialTCP(ctx, target, md.dst);
  if (!stream) {
    log_(LogLevel::Warning, common::Sprintf("%s via %s: %v", what, target, stream.error()));
    resetAndClose(*ends);
    return;
  }
  log_(LogLevel::Debug, common::Sprintf("%s via %s", what, target));
  ends->SetRemote(std::move(*stream));
  auto res = Relay(*ends, first, threads_);
  if (!res.error.empty())
    log_(LogLevel::Debug, common::Sprintf("%s via %s: %s", what, target, res.error));
  log_(LogLevel::Debug, common::Sprintf("%s via %s closed (up %d, down %d bytes)", what, target,
                                        int64_t(res.up), int64_t(res.down)));
}

void tunInbound::handleDnsTcp(NetSocket fd, const std::shared_ptr<engineRuntime>& rt) {
  std::vector<uint8_t> msg;
  for (;;) {
    uint8_t lenBuf[2];
    // DNS over TCP frames each message with a two-byte big-endian length; for example, 0x01 0x2c
    // announces 300 bytes. A zero length reads nothing and passes an empty message on.
    if (!recvAll(fd, lenBuf)) return;
    size_t len = size_t(lenBuf[0]) << 8 | lenBuf[1];
    msg.resize(len);
    if (!recvAll(fd, msg)) return;
    auto ctx = common::Context::WithTimeout(stopCtx_, kDnsDeadline);
    auto answer = rt->Dns().Handle(ctx, msg);
    // The loop serves queries on the same connection until EOF, a failed answer, or an answer too
    // long for the 16-bit prefix.
    if (!answer || answer->size() > 0xffff) return;
    std::vector<uint8_t> out(2 + answer->size());
    out[0] = uint8_t(answer->size() >> 8);
    out[1] = uint8_t(answer->size());
    std::copy(answer->begin(), answer->end(), out.begin() + 2);
    if (!SendAll(fd, out)) return;
  }
}

}  // namespace proxycore

#pragma once
// The TUN inbound's packet path without a device: parsing IP packets defensively, the TCP
// address-rewriting table (flows to anywhere are turned into connections to our own listener on
// the TUN's address and back), the UDP flow table, and building answer datagrams. Everything
// here is a function of (packet, tables, time), so that tests and the fuzzer drive it alone.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "proxycore/config.h"
#include "proxycore/netaddr.h"

namespace proxycore::tunpkt {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

// A parsed TCP or UDP packet (IPv4, or IPv6 without extension headers). Offsets are into the
// packet the parse was given; `length` is the IP datagram's own length (trailing bytes that the
// device delivered beyond it are not part of it).
struct Packet {
  bool v6 = false;
  uint8_t proto = 0;
  size_t length = 0;
  size_t l4Offset = 0;
  size_t l4Length = 0;  // TCP: to the datagram's end; UDP: the UDP header's length
  size_t payloadOffset = 0;
  size_t payloadLength = 0;
  IP src, dst;
  uint16_t srcPort = 0, dstPort = 0;
  uint8_t tcpFlags = 0;
};

// Nullopt for anything we do not carry: not IPv4/IPv6, lengths that do not add up, fragments,
// IPv6 extension headers, protocols other than TCP and UDP, IPv6 when `allowV6` is off.
std::optional<Packet> Parse(std::span<const uint8_t> pkt, bool allowV6);

// The Internet checksum of the IPv4 header / of the TCP or UDP segment with its pseudo-header,
// computed over the whole packet (what the incremental updates must agree with).
uint16_t FullIPv4HeaderChecksum(std::span<const uint8_t> pkt);
uint16_t FullL4Checksum(std::span<const uint8_t> pkt, const Packet& p);

// Rewrites the addresses and ports of a parsed packet in place, updating the IPv4 header and the
// TCP/UDP checksums incrementally. A UDP/IPv4 packet without checksum (0) stays without one.
void Rewrite(std::span<uint8_t> pkt, Packet& p, const IP& src, uint16_t srcPort, const IP& dst,
             uint16_t dstPort);

// Overwrites a parsed TCP packet with the RST that refuses it (from its destination back to its
// source, acknowledging what it carried); returns the new length. The buffer is never too
// small: the answer has no options and no payload.
size_t BuildResetInPlace(std::span<uint8_t> pkt, const Packet& p);

// An IPv4 or IPv6 UDP datagram from src to dst with the payload (checksums computed).
std::vector<uint8_t> BuildUdp(const IP& src, uint16_t srcPort, const IP& dst, uint16_t dstPort,
                              std::span<const uint8_t> payload);

// The original endpoints of a rewritten TCP flow.
struct NatEntry {
  IP srcIP;
  uint16_t srcPort = 0;
  IP dstIP;
  uint16_t dstPort = 0;
};

struct FlowKey {
  IP srcIP, dstIP;
  uint16_t srcPort = 0, dstPort = 0;
  bool operator==(const FlowKey&) const = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const;
};

// The TCP rewriting table. A flow from A:a to B:b (first seen as a SYN) gets a port p of the
// portal address; its packets become portal:p -> tun:listenPort, and our listener's answers
// tun:listenPort -> portal:p become B:b -> A:a again. Entries are bounded in number and expire;
// expiry visits entries in deadline order, so a full table (a SYN flood) costs little per packet.
class TcpNat {
 public:
  struct Addrs {
    IP tun;     // the TUN's own address, where the listener is bound
    IP portal;  // an address of the TUN's subnet that is not ours: the rewritten source
    uint16_t listenPort = 0;
  };
  TcpNat(size_t capacity = 16384) : capacity_(capacity) {}

  void SetAddrs(bool v6, const Addrs& a) { (v6 ? a6_ : a4_) = a; }
  const std::optional<Addrs>& AddrsFor(bool v6) const { return v6 ? a6_ : a4_; }

  enum class Action {
    kDrop,     // nothing to do with it
    kForward,  // rewritten in place
    kReset,    // a new flow with no room in the table: answer it with a RST at once
  };
  // Rewrites a TCP packet read from the TUN.
  Action Process(std::span<uint8_t> pkt, Packet& p, Clock::time_point now);

  // The original endpoints of the connection our listener accepted from portal:port.
  std::optional<NatEntry> Lookup(bool v6, uint16_t portalPort) const;
  // Forgets flows idle past their deadline.
  void Expire(Clock::time_point now);
  size_t Size() const { return byPort_.size(); }
  // How many entries expiry has looked at so far: the work a flood can make it do.
  uint64_t ExpiryVisits() const { return visits_; }

  // Idle limits: a flow that finished (FIN both ways or RST) or never got past the SYN goes
  // quickly; an established one may idle long.
  static constexpr std::chrono::seconds kClosedIdle{10};
  static constexpr std::chrono::seconds kOpeningIdle{30};
  static constexpr std::chrono::seconds kEstablishedIdle{7200};
  // The handshake with our own listener takes microseconds: a flow still half-open this long
  // after its SYN is a flood's or a dead client's, and gives its place to a new flow when the
  // table is full.
  static constexpr std::chrono::seconds kStaleOpening{5};

 private:
  struct Slot {
    NatEntry orig;
    bool v6 = false;
    bool finOut = false, finIn = false, rst = false, established = false;
    Clock::time_point last;
    // The slot's place in byDeadline_: never later than its real deadline. Packets that only
    // push the deadline on leave it alone; expiry moves it when it comes due.
    Clock::time_point indexed;
    Clock::time_point opened;  // the SYN's time, while the flow is in opening_
    bool opening = true;
  };
  using PortKey = uint32_t;  // v6 flag << 16 | port
  static Clock::time_point deadline(const Slot& s);
  std::optional<uint16_t> allocate(bool v6, Clock::time_point now);
  void erase(PortKey k);
  void touched(PortKey k, Slot& s);
  void forget(std::unordered_map<PortKey, Slot>::iterator it);

  size_t capacity_;
  std::optional<Addrs> a4_, a6_;
  std::unordered_map<PortKey, Slot> byPort_;
  std::unordered_map<FlowKey, uint16_t, FlowKeyHash> byFlow_;
  std::set<std::pair<Clock::time_point, PortKey>> byDeadline_;
  std::set<std::pair<Clock::time_point, PortKey>> opening_;  // half-open flows by SYN time
  uint16_t next_ = 0;
  uint64_t visits_ = 0;
};

// A UDP flow as the table sees it: the engine's flow object behind it.
class UdpFlow {
 public:
  virtual ~UdpFlow() = default;
  // Hands one datagram's payload to the flow; must not block.
  virtual void Deliver(std::span<const uint8_t> payload) = 0;
  // Ends the flow (the table forgot it).
  virtual void Close() = 0;
  // An answer came from the far end: like an outgoing datagram, it keeps the flow alive.
  // Called from the flow's own reader thread.
  void Heard(Clock::time_point now) {
    heard_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::time_point LastHeard() const {
    return Clock::time_point(Clock::duration(heard_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<Clock::rep> heard_{0};
};

class UdpFlowTable {
 public:
  UdpFlowTable(size_t capacity, std::chrono::seconds timeout)
      : capacity_(capacity), timeout_(timeout) {}
  // The flow of the 5-tuple (refreshing its deadline), or null.
  std::shared_ptr<UdpFlow> Find(const FlowKey& k, Clock::time_point now);
  // Adds a flow; false when the table is full even after forgetting expired flows.
  bool Add(const FlowKey& k, std::shared_ptr<UdpFlow> flow, Clock::time_point now);
  void Remove(const FlowKey& k);
  // Closes and forgets flows idle longer than the timeout (every flow when `all`).
  void Expire(Clock::time_point now, bool all = false);
  size_t Size() const { return flows_.size(); }
  void SetTimeout(std::chrono::seconds t) { timeout_ = t; }

 private:
  struct Entry {
    std::shared_ptr<UdpFlow> flow;
    Clock::time_point last;
  };
  size_t capacity_;
  std::chrono::seconds timeout_;
  std::unordered_map<FlowKey, Entry, FlowKeyHash> flows_;
};

// What to do with one packet read from the TUN.
struct Verdict {
  enum Kind {
    kDrop,       // nothing
    kWriteBack,  // the packet was rewritten in place: write pkt[0, length) to the TUN
    kUdp,        // a UDP datagram for a flow: key, payload
    kDnsUdp,     // a UDP datagram caught by dns-hijack: key, payload
  } kind = kDrop;
  size_t length = 0;
  FlowKey key;
  std::span<const uint8_t> payload;
};

struct PacketTables {
  bool allowV6 = false;
  std::vector<DnsHijack> dnsHijack;
  TcpNat nat;
};

// The TUN's own address (`own` when inside the prefix) and the portal, the rewritten source of
// the TCP flows: another address of the prefix, neither its network nor its broadcast address.
// A /32 has no room: the next address then, which must be routed into the TUN.
struct TunAddrs {
  IP tun, portal;
  bool portalNeedsRoute = false;
};
TunAddrs AddrsIn(const CIDR& prefix, const IP& own);
IP AddrPlus(IP ip, unsigned k);

bool HijackMatches(const std::vector<DnsHijack>& list, bool tcp, const IP& dst, uint16_t port);

// The whole decision for one packet from the TUN; may rewrite the packet in place.
Verdict HandlePacket(std::span<uint8_t> pkt, PacketTables& tables, Clock::time_point now);

}  // namespace proxycore::tunpkt

#pragma once
// The kill switch: one firewall table of the client's own that lets only the tunnel and what
// the tunnel needs leave the machine. Created, replaced and removed in one step each, so that
// there is never a moment with half the rules; other tables are never touched.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/netconfig.h"

namespace platform {

// A server the tunnel itself talks to outside the tunnel: the datagram tunnel's endpoint, or a
// proxy server of the proxy transport.
struct KillSwitchServer {
  NetAddress address;
  uint16_t port = 0;
  bool tcp = false;  // the proxy transport's connections; datagrams otherwise
};

struct KillSwitchRules {
  std::string tunnelInterface;  // empty while no tunnel device exists (connecting)
  std::vector<KillSwitchServer> servers;
  // DNS (UDP and TCP port 53) to these passes: the system's upstream resolvers, given only while
  // no tunnel is in the table (a server's host name and the configuration download must resolve
  // then); beside a tunnel they would be a leak.
  std::vector<NetAddress> resolvers;
};

// What may leave with the kill switch on: loopback; everything through the tunnel interface;
// the servers' traffic; DNS to the resolvers given; the private, link-local and multicast ranges of
// the LAN; DHCP (both families); IPv6 neighbour and router discovery; and sockets that carry
// kKillSwitchMark (the interface-bound client's service and configuration requests). The rest is
// refused at once.
inline constexpr uint32_t kKillSwitchMark = 0x6f73726c;

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Puts the table in place with these rules, replacing the one there (also one left by a run
  // that crashed).
  virtual common::Status Apply(const KillSwitchRules& rules) = 0;
  // Removes the table; nothing when there is none.
  virtual common::Status Remove() = 0;
  // Whether the table is in place (e.g. left by a run that crashed).
  virtual common::Result<bool> Present() = 0;
  // Whether the table can be put on this system at all (Linux: nftables answers and the process
  // may change it; Windows: not yet). Where it cannot, the setting is not offered.
  virtual bool Available() = 0;
};

// The system's firewall (Linux: the nftables table "inet ostrel").
std::unique_ptr<Firewall> NewFirewall();

}  // namespace platform

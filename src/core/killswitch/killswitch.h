#pragma once
// When the kill switch's table is put, changed and lifted. The decision lives here, apart from
// the firewall, so that the connect path's use of it can be checked without the system's
// firewall (and without root).
//
// While the setting is on and a connection is wanted (from the connect until the user's
// disconnect, through reconnects and a tunnel that died on its own), the table lets only the
// tunnel, its servers and what the machine needs locally leave. A table left by a run that
// crashed stays until this run decides on it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/dnsservers.h"
#include "platform/firewall.h"

namespace proxycore {
struct Config;
}

namespace killswitch {

// The servers named by a configuration as the firewall takes them: each host resolved to every
// address it has (the tunnel may pick any of them; an address literal as it is); a name that
// does not resolve is an error, unless the endpoint is optional (a name server the core can do
// without): that one is left out with a log line.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
  bool tcp = false;
  bool optional = false;
};
using Lookup =
    std::function<common::Result<std::vector<platform::NetAddress>>(const std::string& host)>;
common::Result<std::vector<platform::KillSwitchServer>> ResolveServers(
    const std::vector<Endpoint>& endpoints, const Lookup& lookup);
// Every address the system's resolver gives for a host name, asked once.
common::Result<std::vector<platform::NetAddress>> LookupAll(const std::string& host);

// What the proxy core reaches outside its tunnel: the proxy servers' connections, and the name
// servers that resolve them (`proxy-server-nameserver`, `default-nameserver`). A plain one
// takes both datagrams and TCP (a truncated answer is asked again over TCP).
std::vector<Endpoint> ProxyEndpoints(const proxycore::Config& cfg);

class Controller {
 public:
  // enabled: the setting's current value. interfaceName: the name of the interface with an
  // index ("" when there is none).
  // systemResolvers: the resolvers the system's own lookups go to.
  Controller(std::shared_ptr<platform::Firewall> firewall, std::function<bool()> enabled,
             std::function<std::string(uint32_t)> interfaceName,
             std::function<std::vector<platform::NetAddress>()> systemResolvers =
                 platform::SystemResolvers);

  // Whether this system can put the table at all.
  bool Available();

  // At start-up: a table left by an earlier run is reported, kept when the setting is on (until
  // the user's next connect or disconnect) and lifted when it is off.
  void Startup();
  // The servers of a configuration, worked out only when the table needs them (a host name costs
  // a lookup).
  using ServerSource = std::function<common::Result<std::vector<platform::KillSwitchServer>>()>;
  // A connect (the user's, or a silent reconnect) is about to start towards these servers: the
  // table (when on) lets them and the system's resolvers through, and nothing else until the
  // tunnel is up. A table that cannot be put fails the connect (it must not go on unguarded);
  // what was in place before stays, and so does what the controller believes.
  common::Status Connecting(ServerSource servers);
  // The tunnel is up on the interface with this index: DNS now goes through it. A failure means
  // the table still passes only the servers and the resolvers (no tunnel).
  common::Status Connected(uint32_t tunnelIndex);
  // The user's disconnect: no connection is wanted any more; the table goes.
  void Disconnected();
  // The setting was changed: on puts the table when a connection is wanted, off lifts it. A
  // table that cannot be put is the failure (nothing is blocked then).
  common::Status SettingChanged(bool on);

  // Tests look at what the controller believes.
  bool ConnectionWanted();

 private:
  // Puts rules_; mu_ held on entry and exit, released while the servers are looked up (a slow
  // lookup must not hold up a disconnect). A change meanwhile supersedes this one: its own call
  // puts (or lifts) the newer state.
  common::Status apply(std::unique_lock<std::mutex>& lk);
  void lift();  // mu_ held
  void report(const common::Error& err);

  const std::shared_ptr<platform::Firewall> firewall_;
  const std::function<bool()> enabled_;
  const std::function<std::string(uint32_t)> interfaceName_;
  const std::function<std::vector<platform::NetAddress>()> systemResolvers_;
  std::mutex mu_;
  uint64_t generation_ = 0;  // counts changes of what is wanted
  bool wanted_ = false;
  ServerSource source_;
  bool serversKnown_ = false;
  platform::KillSwitchRules rules_;
  std::string lastError_;  // the same failure is logged once
};

}  // namespace killswitch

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
#include "platform/firewall.h"

namespace killswitch {

// The servers named by a configuration as the firewall takes them: each host resolved (an
// address literal as it is); a name that does not resolve is an error.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
  bool tcp = false;
};
common::Result<std::vector<platform::KillSwitchServer>> ResolveServers(
    const std::vector<Endpoint>& endpoints,
    const std::function<common::Result<std::string>(const std::string&)>& resolve);

class Controller {
 public:
  // enabled: the setting's current value. interfaceName: the name of the interface with an
  // index ("" when there is none).
  Controller(std::shared_ptr<platform::Firewall> firewall, std::function<bool()> enabled,
             std::function<std::string(uint32_t)> interfaceName);

  // At start-up: a table left by an earlier run is reported, kept when the setting is on (until
  // the user's next connect or disconnect) and lifted when it is off.
  void Startup();
  // The servers of a configuration, worked out only when the table needs them (a host name costs
  // a lookup).
  using ServerSource = std::function<common::Result<std::vector<platform::KillSwitchServer>>()>;
  // A connect (the user's, or a silent reconnect) is about to start towards these servers: the
  // table (when on) lets them through, and nothing else until the tunnel is up.
  void Connecting(ServerSource servers);
  // The tunnel is up on the interface with this index.
  void Connected(uint32_t tunnelIndex);
  // The user's disconnect: no connection is wanted any more; the table goes.
  void Disconnected();
  // The setting was changed: on puts the table when a connection is wanted, off lifts it.
  void SettingChanged(bool on);

  // Tests look at what the controller believes.
  bool ConnectionWanted();

 private:
  void apply();  // mu_ held
  void lift();   // mu_ held
  void report(const common::Error& err);

  const std::shared_ptr<platform::Firewall> firewall_;
  const std::function<bool()> enabled_;
  const std::function<std::string(uint32_t)> interfaceName_;
  std::mutex mu_;
  bool wanted_ = false;
  ServerSource source_;
  bool serversKnown_ = false;
  platform::KillSwitchRules rules_;
  std::string lastError_;  // the same failure is logged once
};

}  // namespace killswitch

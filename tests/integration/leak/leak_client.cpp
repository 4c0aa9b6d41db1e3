// Runs one tunnel through the in-process tunnel service with the system's network
// configuration (routes, DNS), the way the client does. Prints "up" once the run is running,
// then keeps it until standard input ends; the run's log lines are copied to standard error.
// With --kill-switch the kill switch's controller guards the run as the client's connect path
// does: put before the start, lifted when standard input ends. The lines "stop" and "start" on
// standard input end the run (as a tunnel that died) and start it again, the guard kept.
// --startup on|off runs the controller's start-up decision on a table left behind, and ends.
// --vless runs the VLESS transport's proxy core instead, CONFIG-FILE being its configuration
// (its TUN named TUNNEL-NAME); the kill switch then lets the proxies' TCP ports through.
//
//   leak_client CONFIG-FILE TUNNEL-NAME UAPI-DIR [--kill-switch]
//   leak_client --vless CONFIG-FILE [--kill-switch]
//   leak_client --startup on|off

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "conf/config.h"
#include "core/killswitch/killswitch.h"
#include "core/logger/logger.h"
#include "proxycore/config.h"
#include "proxycore/core.h"
#include "ringlogger/ringlogger.h"
#include "tunnelservice/tunnelmanager.h"

namespace {

void dumpLog() {
  if (ringlogger::Ringlogger* g = ringlogger::Global())
    for (const auto& l : g->Lines()) std::fprintf(stderr, "ring: %s\n", l.text.c_str());
}

std::shared_ptr<tunnelservice::TunnelManager> start(const std::string& conf,
                                                    const std::string& name) {
  auto tm = tunnelservice::TunnelManager::NewTunnelManager(conf, name);
  if (auto st = tm->Start(); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return nullptr;
  }
  if (auto st = tm->WaitStarted(); !st) {
    std::fprintf(stderr, "the tunnel did not start: %s\n", st.error().Text().c_str());
    dumpLog();
    return nullptr;
  }
  return tm;
}

bool stop(const std::shared_ptr<tunnelservice::TunnelManager>& tm) {
  (void)tm->Stop();
  auto st = tm->Wait();
  dumpLog();
  return bool(st);
}

// The VLESS transport's core with the configuration, driven like the tunnel above.
int runVless(const std::string& config, bool killSwitch) {
  auto parsed = proxycore::ParseConfig(config, [](proxycore::LogLevel, std::string_view) {});
  if (!parsed) {
    std::fprintf(stderr, "config: %s\n", parsed.error().Text().c_str());
    return 2;
  }
  const std::string name = parsed->tun.device;
  auto sub = proxycore::DefaultCore().SubscribeLogs();
  std::thread logs([sub] {
    while (auto ev = sub->Next()) std::fprintf(stderr, "core: %s\n", ev->text.c_str());
  });
  std::unique_ptr<killswitch::Controller> ks;
  if (killSwitch) {
    ks = std::make_unique<killswitch::Controller>(
        platform::NewFirewall(), [] { return true; }, [name](uint32_t) { return name; });
    auto st = ks->Connecting([&]() -> common::Result<std::vector<platform::KillSwitchServer>> {
      return killswitch::ResolveServers(killswitch::ProxyEndpoints(*parsed), killswitch::LookupAll);
    });
    if (!st) {
      std::fprintf(stderr, "kill switch: %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  auto start = [&] {
    if (auto st = proxycore::DefaultCore().ApplyConfig(config); !st) {
      std::fprintf(stderr, "apply: %s\n", st.error().Text().c_str());
      return false;
    }
    if (ks && !ks->Connected(1)) return false;
    std::printf("up\n");
    std::fflush(stdout);
    return true;
  };
  int rc = start() ? 0 : 1;
  bool running = rc == 0;
  std::string line;
  while (rc == 0 && std::getline(std::cin, line)) {
    if (line == "stop" && running) {
      proxycore::DefaultCore().Shutdown();
      running = false;
      std::printf("stopped\n");
    } else if (line == "start" && !running) {
      if (!start()) rc = 1;
      running = rc == 0;
    }
    std::fflush(stdout);
  }
  proxycore::DefaultCore().Shutdown();
  if (ks) ks->Disconnected();
  proxycore::DefaultCore().UnsubscribeLogs(sub);
  logs.join();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--vless") == 0) {
    std::ifstream f(argv[2]);
    std::string conf((std::istreambuf_iterator<char>(f)), {});
    return runVless(conf, argc == 4 && std::strcmp(argv[3], "--kill-switch") == 0);
  }
  if (argc == 3 && std::strcmp(argv[1], "--startup") == 0) {
    const bool on = std::strcmp(argv[2], "on") == 0;
    killswitch::Controller ks(
        platform::NewFirewall(), [on] { return on; }, [](uint32_t) { return std::string(); });
    ks.Startup();
    return 0;
  }
  const bool killSwitch = argc == 5 && std::strcmp(argv[4], "--kill-switch") == 0;
  if (argc != 4 && !killSwitch) {
    std::fprintf(stderr,
                 "usage: leak_client CONFIG-FILE TUNNEL-NAME UAPI-DIR [--kill-switch]\n"
                 "       leak_client --startup on|off\n");
    return 2;
  }
  std::ifstream f(argv[1]);
  std::string conf((std::istreambuf_iterator<char>(f)), {});
  const std::string name = argv[2];
  tunnelservice::internal::runHooks hooks;
  hooks.uapiDir = argv[3];
  tunnelservice::internal::setRunHooks(hooks);

  std::unique_ptr<killswitch::Controller> ks;
  if (killSwitch) {
    ks = std::make_unique<killswitch::Controller>(
        platform::NewFirewall(), [] { return true; }, [name](uint32_t) { return name; });
    auto st = ks->Connecting([conf]() -> common::Result<std::vector<platform::KillSwitchServer>> {
      auto parsed = conf::FromWgQuick(conf, "leak");
      if (!parsed) return common::Fail(parsed.error());
      std::vector<killswitch::Endpoint> eps;
      for (const auto& p : parsed->Peers) eps.push_back({p.Endpoint.Host, p.Endpoint.Port, false});
      return killswitch::ResolveServers(eps, killswitch::LookupAll);
    });
    if (!st) {
      std::fprintf(stderr, "kill switch: %s\n", st.error().Text().c_str());
      return 1;
    }
  }

  auto tm = start(conf, name);
  if (!tm) return 1;
  if (ks && !ks->Connected(1)) return 1;
  std::printf("up\n");
  std::fflush(stdout);
  std::string line;
  bool ok = true;
  while (std::getline(std::cin, line)) {
    if (line == "stop" && tm) {
      ok = stop(tm) && ok;
      tm = nullptr;
      std::printf("stopped\n");
    } else if (line == "start" && !tm) {
      tm = start(conf, name);
      if (!tm) return 1;
      if (ks && !ks->Connected(1)) return 1;
      std::printf("up\n");
    }
    std::fflush(stdout);
  }
  if (tm) ok = stop(tm) && ok;
  if (ks) ks->Disconnected();
  return ok ? 0 : 1;
}

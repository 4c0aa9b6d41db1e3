// Runs one tunnel through the in-process tunnel service with the system's network
// configuration (routes, DNS), the way the client does. Prints "up" once the run is running,
// then keeps it until standard input ends; the run's log lines are copied to standard error.
//
//   leak_client CONFIG-FILE TUNNEL-NAME UAPI-DIR

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "ringlogger/ringlogger.h"
#include "tunnelservice/tunnelmanager.h"

namespace {

void dumpLog() {
  if (ringlogger::Ringlogger* g = ringlogger::Global())
    for (const auto& l : g->Lines()) std::fprintf(stderr, "ring: %s\n", l.text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: leak_client CONFIG-FILE TUNNEL-NAME UAPI-DIR\n");
    return 2;
  }
  std::ifstream f(argv[1]);
  std::string conf((std::istreambuf_iterator<char>(f)), {});
  tunnelservice::internal::runHooks hooks;
  hooks.uapiDir = argv[3];
  tunnelservice::internal::setRunHooks(hooks);

  auto tm = tunnelservice::TunnelManager::NewTunnelManager(conf, argv[2]);
  if (auto st = tm->Start(); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return 1;
  }
  if (auto st = tm->WaitStarted(); !st) {
    std::fprintf(stderr, "the tunnel did not start: %s\n", st.error().Text().c_str());
    dumpLog();
    return 1;
  }
  std::printf("up\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)tm->Stop();
  auto st = tm->Wait();
  dumpLog();
  return st ? 0 : 1;
}

// Runs one tunnel through the in-process tunnel service as whatever user it was started as, the
// way the client does, and stops it again: its process log goes to standard error (the console)
// until the run hands it over to the ring log. Prints "uid=N elevated=0|1" first.
//
//   ringlog_user_run CONFIG-FILE TUNNEL-NAME

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "ringlogger/ringlogger.h"
#include "tunnelservice/tunnelmanager.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ringlog_user_run CONFIG-FILE TUNNEL-NAME\n");
    return 2;
  }
  std::printf("uid=%d elevated=%d\n", int(::geteuid()), tunnelservice::IsElevated() ? 1 : 0);
  std::fflush(stdout);
  std::ifstream f(argv[1]);
  std::string conf((std::istreambuf_iterator<char>(f)), {});
  // Routes and DNS are not this test's subject; the TUN device and the log are.
  tunnelservice::internal::runHooks hooks;
  hooks.configureNetwork = false;
  tunnelservice::internal::setRunHooks(hooks);

  auto tm = tunnelservice::TunnelManager::NewTunnelManager(conf, argv[2]);
  if (auto st = tm->Start(); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return 1;
  }
  for (int i = 0; i < 200; i++) {
    if (ringlogger::Ringlogger* g = ringlogger::Global())
      for (const auto& l : g->Lines())
        if (l.text.find("Startup complete") != std::string::npos) {
          (void)tm->Stop();
          return tm->Wait() ? 0 : 1;
        }
    if (!tm->IsRunning()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto st = tm->Wait();
  std::fprintf(stderr, "the tunnel did not start: %s\n",
               st ? "no error" : st.error().Text().c_str());
  if (ringlogger::Ringlogger* g = ringlogger::Global())
    for (const auto& l : g->Lines()) std::fprintf(stderr, "ring: %s\n", l.text.c_str());
  return 1;
}

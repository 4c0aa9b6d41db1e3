// awgtun: runs the tunnel engine on a TUN device, configured through its UAPI socket.
//
//   awgtun [--socket-dir DIR] [--mtu N] [--config FILE|-] NAME
//
// Creates the TUN device NAME (link state and addresses are left to the caller), optionally
// applies an initial UAPI "set" body from FILE or standard input, brings the engine up, serves
// UAPI on DIR/NAME.sock (default /var/run/amneziawg, mode 0600) and runs until SIGINT/SIGTERM.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "core/logger/logger.h"
#include "device/device.h"

namespace {

// Until the process-wide logger exists, log lines go to standard error.
void Log(const std::string& line) {
  std::fprintf(stderr, "[awg] %s\n", line.c_str());
}

int Usage() {
  std::fprintf(stderr, "usage: awgtun [--socket-dir DIR] [--mtu N] [--config FILE|-] NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketDir = "/var/run/amneziawg", config, name;
  int mtu = 1420;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--socket-dir" || a == "--mtu" || a == "--config") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--socket-dir") socketDir = v;
      if (a == "--config") config = v;
      if (a == "--mtu") {
        char* end = nullptr;
        long m = std::strtol(v.c_str(), &end, 10);
        if (!end || *end || m < 576 || m > 4096) return Usage();
        mtu = int(m);
      }
    } else if (!a.empty() && a[0] != '-' && name.empty()) {
      name = a;
    } else {
      return Usage();
    }
  }
  if (name.empty() || name.find('/') != std::string::npos) return Usage();

  // Signals are taken synchronously by the main thread; every engine thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  device::Options options;
#ifdef AWGTUN_TEST_CLOCK
  // Test builds only: shorten the rekey interval so that a rekey can be watched.
  if (const char* s = std::getenv("AWGTUN_TEST_REKEY_AFTER_SECONDS")) {
    options.timing.rekeyAfterTime = int64_t(std::atoll(s)) * 1'000'000'000;
  }
#endif

  auto tun = device::CreateTUN(name, mtu);
  if (!tun) {
    Log("Failed to create TUN device: " + tun.error().Text());
    return 1;
  }
  device::Logger logger{Log, Log};
  auto dev =
      device::Device::Create(std::move(*tun), std::make_unique<device::Bind>(), logger, options);

  if (!config.empty()) {
    std::string text;
    if (config == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream f(config, std::ios::binary);
      if (!f) {
        Log("Failed to open " + config + ": " + std::strerror(errno));
        return 1;
      }
      text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (auto st = dev->IpcSet(text); !st) {
      Log("Failed to apply configuration: " + st.error().Text() +
          " (errno=" + std::to_string(device::ErrnoOf(st.error())) + ")");
      return 1;
    }
  }
  if (auto st = dev->Up(); !st) {
    Log("Failed to bring the device up: " + st.error().Text());
    return 1;
  }
  if (::mkdir(socketDir.c_str(), 0700) < 0 && errno != EEXIST) {
    Log("Failed to create " + socketDir + ": " + std::strerror(errno));
    return 1;
  }
  std::string sock = socketDir + "/" + name + ".sock";
  if (auto st = dev->ServeUAPI(sock); !st) {
    Log("Failed to serve UAPI: " + st.error().Text());
    return 1;
  }
  Log("UAPI listening on " + sock);

  for (;;) {
    timespec ts{0, 200'000'000};
    int sig = sigtimedwait(&sigs, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) {
      Log("Shutting down");
      break;
    }
    if (dev->IsClosed()) {
      Log("Device closed");
      return 1;
    }
  }
  dev->Close();
  return 0;
}

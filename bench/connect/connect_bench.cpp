// Runs inside the client namespace of the rig (bench/connect-latency.sh): times ConnectAWG from
// the call to the first byte that comes back through the tunnel, and one check of the
// background watcher, each next to a peer measured in the same run:
//  - connect: the script's plain WireGuard bring-up with Debian's wireguard-go, wg and ip,
//    passed in as CB_PEER_CONNECT_MS (median milliseconds);
//  - watcher check: a plain download of the same configuration with a kept-alive client.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "awg/manager.h"
#include "core/config/config.h"
#include "core/httpclient/httpclient.h"
#include "integration/connect/rig_app.h"
#include "integration/rig_util.h"
#include "ringlogger/ringlogger.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rigutil::env;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Polls the service's address echo through the tunnel until it answers with a tunnel address.
bool firstByteThroughTunnel(const std::string& url, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    httpclient::Options o;
    o.timeout = 300ms;
    httpclient::Client fresh(o);
    auto r = fresh.Get(common::Context::Background(), url);
    if (r && r->status == 200 && r->body.starts_with("198.18.")) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace

int main() {
  const int rounds = std::max(1, std::atoi(env("CB_ROUNDS").c_str()));
  const std::string api = env("CB_API"), product = env("CB_PRODUCT"), id = env("CB_REQUEST");
  if (api.empty() || product.empty() || id.empty()) {
    std::fprintf(stderr, "connect_bench: run through bench/connect-latency.sh\n");
    return 2;
  }
  ringlogger::internal::setRootDirectoryForTest(env("CB_RING_DIR"));
  config::SetSourceBaseURLs({api + "/"});
  auto app = core::NewSharedApp(product);
  core::SharedAppTestPeer::SetWatcherFirstDelay(*app, 1h);
  app->Startup(std::make_shared<rigapp::EventShell>());

  std::vector<double> connects;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto st = app->ConnectAWG(id, product, "");
    if (!st) {
      std::fprintf(stderr, "connect_bench: ConnectAWG: %s\n", st.error().Text().c_str());
      return 1;
    }
    if (!firstByteThroughTunnel(api + "/ip", t0 + 20s)) {
      std::fprintf(stderr, "connect_bench: no byte came back through the tunnel\n");
      return 1;
    }
    connects.push_back(ms(Clock::now() - t0));
    if (i + 1 < rounds) (void)app->DisconnectAWG();
  }

  // The watcher's check while connected, the configuration unchanged (the usual case).
  auto until = Clock::now() + 10s;
  while (core::SharedAppTestPeer::TunnelIndex(*app) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(10ms);
  const int checks = 20;
  std::vector<double> checkTimes, plainTimes;
  core::SharedAppTestPeer::Check(*app);  // warm: the kept-alive connection exists
  for (int i = 0; i < checks; ++i) {
    auto t0 = Clock::now();
    core::SharedAppTestPeer::Check(*app);
    checkTimes.push_back(ms(Clock::now() - t0));
  }
  httpclient::Client plain;
  const httpclient::Headers headers = {
      {"User-Agent", "bench"}, {"X-Device-Id", "bench-device"}, {"X-Supported-Awg-Version", "2"}};
  const std::string download =
      api + "/client-api/v1/download-awg-key?public_request_id=" + httpclient::QueryEscape(id);
  (void)plain.Get(common::Context::Background(), download, headers);
  for (int i = 0; i < checks; ++i) {
    auto t0 = Clock::now();
    auto r = plain.Get(common::Context::Background(), download, headers);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "connect_bench: plain download failed\n");
      return 1;
    }
    plainTimes.push_back(ms(Clock::now() - t0));
  }
  (void)app->DisconnectAWG();

  const double connect = median(connects), check = median(checkTimes),
               plainDownload = median(plainTimes);
  const double peer = std::atof(env("CB_PEER_CONNECT_MS").c_str());
  std::printf("connect: ConnectAWG call to first byte through the tunnel: %.1f ms (median of %d)\n",
              connect, rounds);
  if (peer > 0)
    std::printf(
        "connect: plain WireGuard bring-up (wireguard-go + wg + ip) to first byte: %.1f ms; "
        "ratio ours/peer %.2f\n",
        peer, connect / peer);
  std::printf(
      "watcher: one check (status request + download + hash): %.2f ms; plain download of the "
      "same configuration: %.2f ms; ratio %.2f (median of %d)\n",
      check, plainDownload, check / plainDownload, checks);
  return 0;
}

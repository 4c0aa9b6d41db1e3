// The simulator's VLESS end: the envelope a VLESS connection downloads, and Debian's v2ray as the
// VLESS server it runs, checked with a second v2ray as the client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/api/client.h"
#include "devservice/devservice_process.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Given to DownloadAWGKey as its relative path, so the client fetches the VLESS envelope instead
// of a WireGuard-style configuration.
constexpr const char* kVlessPath = "vless-api/v1/download-vless-config";
// Tests that need a real v2ray are skipped when this file is absent.
constexpr const char* kV2ray = "/usr/bin/v2ray";

// A fresh mkdtemp directory for each instance, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/devservice-vless-XXXXXX";
    path_ = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Joins with one slash. For example, `dir / "v2ray"` is the v2ray directory given to both the
  // simulator and the test clients.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<api::Client> clientFor(const std::string& base) {
  return api::NewClient(base, "ostrel-desktop/1.1.0.75", "dev-x", "2.1", 0ms, "");
}

int portOf(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// Binds on all addresses and releases the socket at once. A true result only means the port was
// free at that moment.
bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// True while something accepts TCP connections on the loopback port. It is polled to see v2ray
// start and stop.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A port N with N and N+1 free (the VLESS end's TLS and WebSocket ports).
int freePortPair() {
  // Binding to port 0 lets the system choose a free port, which getsockname reads back. The
  // candidate must be below 65000 so that p+1 stays in range, and both p and p+1 must bind. After
  // 50 attempts it returns 0, which the caller asserts against.
  for (int i = 0; i < 50; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    int p = ntohs(sa.sin_port);
    if (p < 65000 && bindable(p) && bindable(p + 1)) return p;
  }
  return 0;
}

// Generous: on a loaded machine a v2ray process takes seconds to start.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  // Polls every 50 ms until the limit. One last check follows after the deadline, so a condition
  // that became true during the final sleep still counts.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms))
    if (cond()) return true;
  return cond();
}

// A failed request gives an empty JSON value rather than throwing. json::parse would still throw
// on a body that is not JSON.
json productConfig(testsupport::DevService& svc) {
  auto ctx = common::Context::WithTimeout(common::Context::Background(), 10s);
  auto r = httpclient::DefaultClient().Get(ctx, svc.URL() + "/ostrel/desktop/config.json");
  EXPECT_TRUE(r && r->status == 200);
  return r ? json::parse(r->body) : json();
}

// DownloadAWGKey with the VLESS path gives a RawConfig that is the JSON envelope. `force` is
// passed through, and an empty JSON value is returned on failure.
json envelopeOf(testsupport::DevService& svc, const std::string& id, bool force = false) {
  auto r = clientFor(svc.URL())->DownloadAWGKey(common::Context::Background(), id, kVlessPath, "",
                                                force);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? json::parse(r->RawConfig) : json();
}

// The first proxy entry of the envelope's configuration. The proxy tests read network, port, uuid
// and fingerprint from it.
json proxyOf(testsupport::DevService& svc, const std::string& id) {
  return envelopeOf(svc, id)["data"]["mihomo_config"]["proxies"][0];
}

// Reads the client id stored on the account through the admin list. If no account has that request
// id, it returns "".
std::string vlessUUIDOf(testsupport::DevService& svc, const std::string& id) {
  const json all = json::parse(svc.AdminGet("accounts"));
  for (const auto& a : all["accounts"])
    if (a["public_request_id"] == id) return a["vless_uuid"];
  return "";
}

// --vless-port sets the TLS port, 20443 here. The WebSocket port is the next one, which the check
// further down expects as 20444.
TEST(DevServiceVless, EveryAccountGetsItsOwnClientIdInTheEnvelope) {
  testsupport::DevService svc({"--vless-port", "20443"});
  svc.Admin("accounts", R"({"email":"a@b.c","public_request_id":"r1","simplified_status":"paid"})");
  svc.Admin("accounts", R"({"email":"d@e.f","public_request_id":"r2","simplified_status":"paid"})");

  auto product = productConfig(svc);
  EXPECT_EQ(product["connections"][0]["relative_path_vless"], kVlessPath);
  EXPECT_EQ(product["connections"][0]["vpn_type"], "awg");

  json env = envelopeOf(svc, "r1");
  EXPECT_TRUE(env["error"].is_null());
  json cfg = env["data"]["mihomo_config"];
  ASSERT_TRUE(cfg.is_object()) << env;
  EXPECT_EQ(cfg["rules"].back(), "MATCH,PROXY");
  json p = cfg["proxies"][0];
  EXPECT_EQ(p["type"], "vless");
  EXPECT_EQ(p["server"], "127.0.0.1");
  EXPECT_EQ(p["port"], 20443);
  EXPECT_EQ(p["network"], "tcp");
  EXPECT_EQ(p["tls"], true);
  // The fingerprint is 64 hex digits. The uuid must have the version-4 layout, with "4" as the
  // version digit and 8, 9, a or b starting the fourth group.
  EXPECT_TRUE(std::regex_match(p["fingerprint"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(
      p["uuid"].get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(p["uuid"], vlessUUIDOf(svc, "r1"));
  EXPECT_NE(proxyOf(svc, "r2")["uuid"], p["uuid"]);
  // Both accounts see the same fingerprint because the simulator runs one server. Only the client
  // id differs between them.
  EXPECT_EQ(proxyOf(svc, "r2")["fingerprint"], p["fingerprint"]);  // one server
  EXPECT_EQ(envelopeOf(svc, "r1"), env);  // the same until something changes

  // The service issues a new configuration: a new client id.
  svc.Admin("rotate-config", R"({"public_request_id":"r1"})");
  EXPECT_NE(proxyOf(svc, "r1")["uuid"], p["uuid"]);

  // WebSocket per account, and a patch of the proxy entry for settings the client refuses.
  svc.Admin("account", R"({"public_request_id":"r2","vless_network":"ws",)"
                       R"("vless_proxy_patch":{"flow":"xtls-rprx-vision"}})");
  json ws = proxyOf(svc, "r2");
  EXPECT_EQ(ws["network"], "ws");
  EXPECT_EQ(ws["port"], 20444);
  EXPECT_EQ(ws["ws-opts"]["path"], "/vless");
  EXPECT_EQ(ws["flow"], "xtls-rprx-vision");
  // An unknown network and a patch that is not an object are refused. Admin throws on any status
  // other than 200, and r2 keeps "ws".
  EXPECT_THROW(svc.Admin("account", R"({"public_request_id":"r2","vless_network":"grpc"})"),
               std::runtime_error);
  EXPECT_THROW(svc.Admin("account", R"({"public_request_id":"r2","vless_proxy_patch":"x"})"),
               std::runtime_error);
  EXPECT_EQ(proxyOf(svc, "r2")["network"], "ws");  // nothing of a refused change is stored
}

// The download is forced so the service itself answers. Block gives the API error code "blocked",
// and deleting gives "request_deleted".
TEST(DevServiceVless, BlockedAndDeletedRequestsGetTheErrorForm) {
  testsupport::DevService svc;
  svc.Admin("accounts", R"({"email":"a@b.c","public_request_id":"r1","simplified_status":"paid"})");
  auto client = clientFor(svc.URL());
  auto download = [&] {
    // Forced: the service's own answer, not the client's check of the request state.
    return client->DownloadAWGKey(common::Context::Background(), "r1", kVlessPath, "", true);
  };
  svc.Admin("block", R"({"public_request_id":"r1"})");
  auto r = download();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<models::APIError>(), nullptr) << r.error().Text();
  EXPECT_EQ(r.error().As<models::APIError>()->Code, "blocked");

  svc.Admin("delete", R"({"public_request_id":"r1"})");
  r = download();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<models::APIError>(), nullptr) << r.error().Text();
  EXPECT_EQ(r.error().As<models::APIError>()->Code, "request_deleted");
}

// --vpn-type sets the vpn_type the product configuration announces. --vless-network sets the
// default network, which one account can then override.
TEST(DevServiceVless, CommandLineChoosesTheTransports) {
  testsupport::DevService svc({"--vpn-type", "vless", "--vless-network", "ws"});
  svc.Admin("accounts", R"({"email":"a@b.c","public_request_id":"r1","simplified_status":"paid"})");
  EXPECT_EQ(productConfig(svc)["connections"][0]["vpn_type"], "vless");
  EXPECT_EQ(proxyOf(svc, "r1")["network"], "ws");
  svc.Admin("account", R"({"public_request_id":"r1","vless_network":"tcp"})");
  EXPECT_EQ(proxyOf(svc, "r1")["network"], "tcp");
}

// Each line must exit with 2. The cases are an unknown network and type, ports 0, 65535 and "10x",
// and --v2ray without a path.
TEST(DevServiceVless, RefusesBadVlessFlags) {
  for (const char* args : {"--vless-network grpc", "--vpn-type wireguard", "--vless-port 0",
                           "--vless-port 65535", "--vless-port 10x", "--v2ray"}) {
    int st = std::system(
        ("'" + std::string(DEVSERVICE_PATH) + "' --listen 127.0.0.1:0 " + args + " >/dev/null 2>&1")
            .c_str());
    // Only the exit code is read. Output goes to /dev/null.
    EXPECT_EQ(WEXITSTATUS(st), 2) << args;
  }
}

// A v2ray client in front of the simulator's VLESS server: a local port leads, through VLESS
// with the given client id, to the simulator's own HTTP port.
class v2rayClient {
 public:
  // Picks a free loopback port the way freePortPair does. It then writes a v2ray configuration in
  // which a dokodemo-door inbound on that port forwards to `target` through a VLESS outbound with
  // `uuid`. The server's certificate is accepted without verification. Finally it forks v2ray and
  // waits until the port accepts.
  v2rayClient(const std::string& dir, const std::string& uuid, int serverPort, bool ws,
              int target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    port_ = ntohs(sa.sin_port);
    // For WebSocket the path "/vless" is added, the same path the envelope announces in ws-opts.
    json stream = {
        {"network", ws ? "ws" : "tcp"},
        {"security", "tls"},
        {"tlsSettings", {{"serverName", "vless.devservice.test"}, {"allowInsecure", true}}}};
    if (ws) stream["wsSettings"] = {{"path", "/vless"}};
    json cfg = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         json::array(
             {{{"listen", "127.0.0.1"},
               {"port", port_},
               {"protocol", "dokodemo-door"},
               {"settings", {{"address", "127.0.0.1"}, {"port", target}, {"network", "tcp"}}}}})},
        {"outbounds",
         json::array(
             {{{"protocol", "vless"},
               {"settings",
                {{"vnext", json::array({{{"address", "127.0.0.1"},
                                         {"port", serverPort},
                                         {"users", json::array({{{"id", uuid},
                                                                 {"encryption", "none"}}})}}})}}},
               {"streamSettings", stream}}})}};
    // The file name carries the chosen port, so several clients can share one directory without
    // overwriting each other.
    const std::string path = dir + "/client-" + std::to_string(port_) + ".json";
    std::ofstream(path) << cfg.dump();
    pid_ = fork();
    if (pid_ == 0) {
      // v2ray's output goes to a ".out" file beside its configuration, for inspection after a
      // failure.
      int null = ::open((path + ".out").c_str(), O_WRONLY | O_CREAT, 0644);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(kV2ray, kV2ray, "-config", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // EXPECT rather than ASSERT, since an assertion that returns cannot be used in a constructor.
    // The test goes on, and Get then reports 0.
    EXPECT_TRUE(eventually([&] { return accepts(port_); })) << "the v2ray client did not start";
  }
  // SIGTERM, then waitpid, so no v2ray outlives its scope or holds its port for the next client.
  ~v2rayClient() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // GET /ip of the simulator through the VLESS server; the status, 0 when the tunnel failed.
  int Get() const {
    // Each attempt is capped at three seconds, so `eventually` can poll many times within its
    // twenty-second limit.
    auto ctx = common::Context::WithTimeout(common::Context::Background(), 3s);
    auto r =
        httpclient::DefaultClient().Get(ctx, "http://127.0.0.1:" + std::to_string(port_) + "/ip");
    return r ? r->status : 0;
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// The simulator starts v2ray as its VLESS server on the pair of ports, TLS on `port` and WebSocket
// on `port + 1`. Test clients forward to the simulator's HTTP port, so a 200 from /ip proves the
// whole tunnel works.
TEST(DevServiceVless, RunsV2rayWithTheAccountsClientIdsAndStopsIt) {
  if (!std::filesystem::exists(kV2ray))
    GTEST_SKIP() << kV2ray << " is missing (scripts/install-deps)";
  TempDir dir;
  const int port = freePortPair();
  ASSERT_NE(port, 0);
  testsupport::DevService svc({"--v2ray", kV2ray, "--v2ray-dir", dir / "v2ray", "--vless-port",
                               std::to_string(port), "--data", dir / "accounts.json"});
  // Both ports must accept as soon as the DevService constructor returns.
  ASSERT_TRUE(accepts(port) && accepts(port + 1));
  svc.Admin("accounts", R"({"email":"a@b.c","public_request_id":"r1","simplified_status":"paid"})");
  const std::string first = vlessUUIDOf(svc, "r1");
  const int http = portOf(svc.URL());

  {
    v2rayClient tls(dir / "v2ray", first, port, false, http);
    EXPECT_TRUE(eventually([&] { return tls.Get() == 200; })) << "VLESS over TLS";
    v2rayClient ws(dir / "v2ray", first, port + 1, true, http);
    EXPECT_TRUE(eventually([&] { return ws.Get() == 200; })) << "VLESS over WebSocket";
    // A client id that belongs to no account must not get through. Get returns 0 because the
    // tunnel fails.
    v2rayClient stranger(dir / "v2ray", "0b5f4c7e-6a1d-4f7e-9c2b-1d3e5f7a9b0c", port, false, http);
    EXPECT_EQ(stranger.Get(), 0) << "an unknown client id is served";
  }
  // v2ray writes its access log in the background.
  EXPECT_TRUE(eventually([&] {
    // Polled because v2ray writes its access log in the background. The entry "email: r1" shows
    // connections are logged under the account's request id.
    return readFile(dir / "v2ray/v2ray-access.log").find("email: r1") != std::string::npos;
  }));

  // A new configuration for the account: the old client id stops working.
  svc.Admin("rotate-config", R"({"public_request_id":"r1"})");
  const std::string second = vlessUUIDOf(svc, "r1");
  {
    v2rayClient renewed(dir / "v2ray", second, port, false, http);
    EXPECT_TRUE(eventually([&] { return renewed.Get() == 200; }));
    v2rayClient old(dir / "v2ray", first, port, false, http);
    EXPECT_EQ(old.Get(), 0);
  }

  // The certificate survives a restart, so configurations stay the same.
  const std::string fingerprint = proxyOf(svc, "r1")["fingerprint"];
  EXPECT_EQ(svc.Stop(), 0);
  EXPECT_TRUE(eventually([&] { return !accepts(port) && !accepts(port + 1); }))
      << "v2ray outlived the simulator";
  // Same v2ray directory and accounts file. The fingerprint must match the one before the restart,
  // and the uuid must be the rotated one.
  testsupport::DevService again({"--v2ray", kV2ray, "--v2ray-dir", dir / "v2ray", "--vless-port",
                                 std::to_string(port), "--data", dir / "accounts.json"});
  EXPECT_EQ(proxyOf(again, "r1")["fingerprint"], fingerprint);
  EXPECT_EQ(proxyOf(again, "r1")["uuid"], second);
}

TEST(DevServiceVless, AV2rayThatCannotStartStopsTheSimulatorWithTheReason) {
  TempDir dir;
  std::ofstream(dir / "fake-v2ray") << "#!/bin/sh\necho 'bad config' >&2\nexit 23\n";
  // owner_all includes the execute bit, so the simulator can run the script.
  std::filesystem::permissions(dir / "fake-v2ray", std::filesystem::perms::owner_all);
  int st = std::system(("'" + std::string(DEVSERVICE_PATH) + "' --listen 127.0.0.1:0 --v2ray " +
                        (dir / "fake-v2ray") + " --v2ray-dir " + (dir / "v") + " >" +
                        (dir / "out") + " 2>&1")
                           .c_str());
  // The simulator exits with 1, not the script's 23, and its output carries both its own message
  // and the script's text.
  EXPECT_EQ(WEXITSTATUS(st), 1);
  std::string out = readFile(dir / "out");
  EXPECT_NE(out.find("cannot start the VLESS end"), std::string::npos) << out;
  EXPECT_NE(out.find("bad config"), std::string::npos) << out;
}

}  // namespace

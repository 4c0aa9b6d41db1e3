// The proxy core in the client namespace of the rig (run.sh): the core's TUN takes the traffic
// (auto-route), and the flows reach the service namespace's HTTP and DNS servers only through
// v2ray. With --serve / --gen-cert the same program is the rig's servers.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "integration/rig_util.h"
#include "proxycore/core.h"

using rigutil::env;
using rigutil::eventually;
using rigutil::sh;

namespace {

// ---------- the rig's servers (service namespace) ----------

int GenCert(const char* certPath, const char* keyPath) {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("web.test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  FILE* f = fopen(certPath, "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen(keyPath, "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  unsigned char md[32];
  unsigned len = 0;
  X509_digest(x, EVP_sha256(), md, &len);
  for (unsigned i = 0; i < len; i++) printf("%02x%s", md[i], i + 1 < len ? ":" : "\n");
  X509_free(x);
  EVP_PKEY_free(key);
  return 0;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, ',');) out.push_back(part);
  return out;
}

// Answers every A question with 10.77.0.1.
void DnsResponder(const std::string& addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    perror("dns bind");
    return;
  }
  uint8_t buf[1500];
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 17) continue;
    size_t q = 12;
    while (q < size_t(n) && buf[q] != 0) q += buf[q] + 1;
    q += 5;  // the root label, type, class
    if (q > size_t(n)) continue;
    std::vector<uint8_t> out(buf, buf + q);
    out[2] = 0x81;
    out[3] = 0x80;
    out[6] = 0;
    out[7] = 1;  // one answer
    out[8] = out[9] = out[10] = out[11] = 0;
    const uint8_t ans[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 77, 0, 1};
    out.insert(out.end(), ans, ans + sizeof ans);
    sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

// TcpExt ListenOverflows of this network namespace (/proc/net/netstat: a line of names, then one
// of values).
long ListenOverflows() {
  std::ifstream f("/proc/net/netstat");
  std::string names, values;
  while (std::getline(f, names) && std::getline(f, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ListenOverflows") return std::stol(value);
  }
  return -1;
}

int Serve(const std::string& httpAddrs, int httpPort, const std::string& dnsAddrs, int dnsPort) {
  std::vector<std::thread> threads;
  for (const auto& a : split(dnsAddrs))
    threads.emplace_back([a, dnsPort] { DnsResponder(a, uint16_t(dnsPort)); });
  std::vector<std::unique_ptr<httplib::Server>> servers;
  for (const auto& a : split(httpAddrs)) {
    for (int port : {httpPort, httpPort + 1}) {
      auto srv = std::make_unique<httplib::Server>();
      srv->Get("/ip", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.remote_addr, "text/plain");
      });
      srv->Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
        size_t n = std::stoul(req.get_param_value("n"));
        std::string body(n, 'x');
        for (size_t i = 0; i < n; i++) body[i] = char('a' + (i * 7 + i / 4096) % 26);
        res.set_content(body, "application/octet-stream");
      });
      srv->Get("/stream", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [](size_t, httplib::DataSink& sink) {
              std::string chunk(16384, 's');
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              return sink.write(chunk.data(), chunk.size());
            });
      });
      // The listen queue's overflows in this namespace: connections the server itself dropped.
      srv->Get("/listen-overflows", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::to_string(ListenOverflows()), "text/plain");
      });
      // A thread for every flow the tests hold open at once: none waits for the server.
      srv->new_task_queue = [] { return new httplib::ThreadPool(256); };
      // cpp-httplib (a compiled library here) listens with a backlog of 5: under a burst of
      // flows its server, not the core, would drop connections, and the clients wait out their
      // timeouts. Listening again on the bound socket raises the backlog.
      auto fd = std::make_shared<int>(-1);
      srv->set_socket_options([fd](socket_t sock) {
        httplib::default_socket_options(sock);
        *fd = sock;
      });
      if (!srv->bind_to_port(a, port) || ::listen(*fd, 4096) != 0) {
        std::fprintf(stderr, "serve: cannot listen on %s:%d\n", a.c_str(), port);
        _exit(1);  // the DNS threads run already
      }
      httplib::Server* p = srv.get();
      threads.emplace_back([p] { p->listen_after_bind(); });
      servers.push_back(std::move(srv));
    }
  }
  for (auto& t : threads) t.join();
  return 0;
}

// ---------- the client's side ----------

int Connect(const std::string& ip, uint16_t port, int timeoutMs = 5000) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct HttpResult {
  bool ok = false;
  std::string body;
};

// GET with Connection: close; ok when a 200 answer arrived and the body is complete.
HttpResult Get(const std::string& ip, uint16_t port, const std::string& path,
               int timeoutMs = 8000) {
  HttpResult r;
  int fd = Connect(ip, port, timeoutMs);
  if (fd < 0) return r;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + ip + "\r\nConnection: close\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (n < 0) all.clear();
      break;
    }
    all.append(buf, size_t(n));
  }
  close(fd);
  size_t hdrEnd = all.find("\r\n\r\n");
  if (!all.starts_with("HTTP/1.1 200") || hdrEnd == std::string::npos) return r;
  r.body = all.substr(hdrEnd + 4);
  auto cl = all.find("Content-Length: ");
  if (cl != std::string::npos && cl < hdrEnd)
    r.ok = std::stoul(all.substr(cl + 16)) == r.body.size();
  else
    r.ok = true;
  return r;
}

std::vector<uint8_t> DnsQuery(const std::string& name, uint16_t id) {
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// The A records of an answer.
std::vector<std::string> DnsAnswers(const uint8_t* b, size_t n) {
  std::vector<std::string> out;
  if (n < 12) return out;
  size_t an = size_t(b[6]) << 8 | b[7];
  size_t p = 12;
  auto skipName = [&] {
    while (p < n) {
      if ((b[p] & 0xc0) == 0xc0) {
        p += 2;
        return;
      }
      if (b[p] == 0) {
        p++;
        return;
      }
      p += b[p] + 1;
    }
  };
  skipName();
  p += 4;
  for (size_t i = 0; i < an && p < n; i++) {
    skipName();
    if (p + 10 > n) break;
    uint16_t type = uint16_t(b[p] << 8 | b[p + 1]);
    size_t rdlen = size_t(b[p + 8]) << 8 | b[p + 9];
    p += 10;
    if (p + rdlen > n) break;
    if (type == 1 && rdlen == 4) {
      char s[16];
      snprintf(s, sizeof s, "%d.%d.%d.%d", b[p], b[p + 1], b[p + 2], b[p + 3]);
      out.push_back(s);
    }
    p += rdlen;
  }
  return out;
}

std::vector<std::string> ResolveUdp(const std::string& server, uint16_t port,
                                    const std::string& name) {
  for (int attempt = 0; attempt < 3; attempt++) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, server.c_str(), &sa.sin_addr);
    auto q = DnsQuery(name, uint16_t(0x1000 + attempt));
    sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    uint8_t buf[1500];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    if (n > 0) return DnsAnswers(buf, size_t(n));
  }
  return {};
}

std::vector<std::string> ResolveTcp(const std::string& server, const std::string& name) {
  int fd = Connect(server, 53);
  if (fd < 0) return {};
  auto q = DnsQuery(name, 0x2222);
  std::vector<uint8_t> msg = {uint8_t(q.size() >> 8), uint8_t(q.size())};
  msg.insert(msg.end(), q.begin(), q.end());
  send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  uint8_t buf[4096];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += size_t(n);
    if (got >= 2 && got >= 2 + (size_t(buf[0]) << 8 | buf[1])) break;
  }
  close(fd);
  if (got < 2) return {};
  return DnsAnswers(buf + 2, got - 2);
}

std::string TunName() {
  return "pct" + env("PC_RIG_ID");
}

struct Opts {
  std::string match = "tcp";  // the proxy of MATCH
  std::string mode = "fake-ip";
  uint32_t mtu = 9000;
  std::string device = TunName();
  std::vector<std::string> extraRules;
};

std::string ConfigText(const Opts& o) {
  using nlohmann::json;
  std::string uuid = env("PC_UUID"), server = env("PC_SERVER");
  json tcp = {{"name", "tcp"}, {"type", "vless"}, {"server", server},
              {"port", 10001}, {"uuid", uuid},    {"udp", true}};
  json tls = {{"name", "tls"},
              {"type", "vless"},
              {"server", server},
              {"port", 10002},
              {"uuid", uuid},
              {"udp", true},
              {"tls", true},
              {"servername", "web.test"},
              {"fingerprint", env("PC_FINGERPRINT")}};
  json ws = {{"name", "ws"}, {"type", "vless"}, {"server", server}, {"port", 10003},
             {"uuid", uuid}, {"udp", true},     {"network", "ws"},  {"ws-opts", {{"path", "/ws"}}}};
  json rules = json::array();
  for (const auto& r : o.extraRules) rules.push_back(r);
  rules.push_back("IP-CIDR,10.77.0.2/32,DIRECT");
  rules.push_back("DST-PORT,8081,REJECT");
  rules.push_back("MATCH," + o.match);
  json cfg = {
      {"mode", "rule"},
      {"log-level", "debug"},
      {"proxies", {tcp, tls, ws}},
      {"rules", rules},
      {"dns",
       {{"enable", true},
        {"enhanced-mode", o.mode},
        {"fake-ip-range", "198.18.0.1/16"},
        {"nameserver", {"udp://10.77.0.53:5353"}}}},
      {"tun",
       {{"enable", true},
        {"device", o.device},
        {"stack", "system"},
        {"mtu", o.mtu},
        {"inet4-address", "172.19.0.1/30"},
        {"auto-route", true},
        {"auto-detect-interface", true},
        {"dns-hijack", {"any:53", "tcp://any:53"}}}},
  };
  return cfg.dump();
}

size_t CountDir(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

std::string Routes() {
  return sh("ip -4 route show table main; ip -6 route show table main");
}

// Collects the core's log while a test runs.
struct LogTap {
  std::shared_ptr<proxycore::LogSubscription> sub = proxycore::DefaultCore().SubscribeLogs();
  std::mutex mu;
  std::vector<proxycore::LogEvent> events;
  std::thread t{[this] {
    while (auto e = sub->Next()) {
      std::lock_guard lk(mu);
      events.push_back(*e);
    }
  }};
  ~LogTap() {
    proxycore::DefaultCore().UnsubscribeLogs(sub);
    t.join();
  }
  bool Has(proxycore::LogLevel l, const std::string& needle) {
    std::lock_guard lk(mu);
    for (const auto& e : events)
      if (e.level == l && e.text.find(needle) != std::string::npos) return true;
    return false;
  }
};

class ProxyCoreRig : public ::testing::Test {
 protected:
  void TearDown() override { proxycore::DefaultCore().Shutdown(); }
  void Apply(const Opts& o) {
    auto st = proxycore::DefaultCore().ApplyConfig(ConfigText(o));
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_NE(if_nametoindex(o.device.c_str()), 0u);
  }
  // /ip as the HTTP server saw the caller: through v2ray it is the server's own address.
  std::string CallerOf(const std::string& ip, uint16_t port = 8080) {
    auto r = Get(ip, port, "/ip");
    return r.ok ? r.body : "(failed)";
  }
};

TEST_F(ProxyCoreRig, HttpThroughEachTransportAndTheRules) {
  for (const char* proxy : {"tcp", "tls", "ws"}) {
    SCOPED_TRACE(proxy);
    Opts o;
    o.match = proxy;
    Apply(o);
    EXPECT_EQ(CallerOf("10.77.0.1"), "10.77.0.1");
    auto big = Get("10.77.0.1", 8080, "/bytes?n=3000000", 20000);
    ASSERT_TRUE(big.ok);
    ASSERT_EQ(big.body.size(), 3000000u);
    bool same = true;
    for (size_t i = 0; i < big.body.size() && same; i++)
      same = big.body[i] == char('a' + (i * 7 + i / 4096) % 26);
    EXPECT_TRUE(same) << "the body came back altered";
  }
  // DIRECT leaves from the client's own address; REJECT resets.
  EXPECT_EQ(CallerOf("10.77.0.2"), env("PC_CLIENT_IP"));
  EXPECT_FALSE(Get("10.77.0.1", 8081, "/ip").ok);
}

TEST_F(ProxyCoreRig, DnsThroughTheTunInFakeIpAndRealIpMode) {
  Apply(Opts{});
  auto fake = ResolveUdp("1.1.1.1", 53, "web.test");
  ASSERT_EQ(fake.size(), 1u);
  EXPECT_TRUE(fake[0].starts_with("198.18.")) << fake[0];
  EXPECT_EQ(ResolveTcp("9.9.9.9", "web.test"), fake) << "the same fake address over TCP";
  // The fake address leads to the domain, which v2ray resolves on its side.
  EXPECT_EQ(CallerOf(fake[0]), "10.77.0.1");

  Opts real;
  real.mode = "normal";
  unsigned index = if_nametoindex(TunName().c_str());
  Apply(real);
  EXPECT_EQ(if_nametoindex(TunName().c_str()), index) << "same TUN settings keep the adapter";
  // The nameserver sits behind the proxy: the upstream query went through v2ray.
  EXPECT_EQ(ResolveUdp("1.1.1.1", 53, "web.test"), std::vector<std::string>{"10.77.0.1"});
}

TEST_F(ProxyCoreRig, BurstOfDnsQueriesIsAnswered) {
  // Bursts of new names (a browser opening a page, a scanner) must all be answered, not only
  // as many as the core had threads in flight; every query waits its turn in a bounded queue.
  Apply(Opts{});
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int rcvbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  inet_pton(AF_INET, "1.1.1.1", &sa.sin_addr);
  // Bursts smaller than the adapter's own queue (500 packets), each sent at once.
  constexpr int kBurst = 400, kBursts = 25;
  int answered = 0;
  for (int b = 0; b < kBursts; b++) {
    for (int i = 0; i < kBurst; i++) {
      int id = b * kBurst + i;
      auto q = DnsQuery("q" + std::to_string(id) + ".burst.test", uint16_t(id));
      sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    int got = 0;
    uint8_t buf[1500];
    pollfd p{fd, POLLIN, 0};
    while (got < kBurst && poll(&p, 1, 1000) > 0)
      if (recv(fd, buf, sizeof buf, 0) > 0) got++;
    answered += got;
  }
  close(fd);
  EXPECT_EQ(answered, kBurst * kBursts);
}

TEST_F(ProxyCoreRig, UdpExchangeThroughTheProxy) {
  for (const char* proxy : {"tcp", "ws"}) {
    SCOPED_TRACE(proxy);
    Opts o;
    o.match = proxy;
    Apply(o);
    EXPECT_EQ(ResolveUdp("10.77.0.54", 5353, "anything.example"),
              std::vector<std::string>{"10.77.0.1"});
  }
}

TEST_F(ProxyCoreRig, ReapplyWhileRunningKeepsFlowsAndAdapter) {
  Apply(Opts{});
  unsigned index = if_nametoindex(TunName().c_str());
  // A connection that went through the proxy before the re-apply keeps working on the
  // configuration it started with (the new one rejects its destination).
  int fd = Connect("10.77.0.1", 8080);
  ASSERT_GE(fd, 0);
  auto exchange = [&](bool close) {
    std::string req = std::string("GET /ip HTTP/1.1\r\nHost: x\r\n") +
                      (close ? "Connection: close\r\n" : "") + "\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[512];
    // The answer is complete when the body (the caller's address) follows the header.
    while (got.find("\r\n\r\n10.77.0.1") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  };
  EXPECT_TRUE(exchange(false).starts_with("HTTP/1.1 200"));
  Opts ws;
  ws.match = "ws";
  ws.extraRules = {"IP-CIDR,10.77.0.1/32,REJECT"};
  Apply(ws);
  EXPECT_EQ(if_nametoindex(TunName().c_str()), index);
  EXPECT_TRUE(exchange(true).starts_with("HTTP/1.1 200"));
  close(fd);
  // New flows follow the new rules.
  EXPECT_FALSE(Get("10.77.0.1", 8080, "/ip").ok);

  // Other TUN settings, or forgotten ones, make a new adapter.
  Opts mtu;
  mtu.mtu = 1500;
  Apply(mtu);
  EXPECT_EQ(CallerOf("10.77.0.1"), "10.77.0.1");
  unsigned second = if_nametoindex(TunName().c_str());
  EXPECT_NE(second, index);
  proxycore::DefaultCore().ClearLastTunSettings();
  Apply(mtu);
  EXPECT_NE(if_nametoindex(TunName().c_str()), second);
  EXPECT_EQ(CallerOf("10.77.0.1"), "10.77.0.1");
}

TEST_F(ProxyCoreRig, ShutdownLeavesNothingBehindAndCanStartAgain) {
  std::string routesBefore = Routes();
  size_t fdsBefore = CountDir("/proc/self/fd");
  size_t threadsAfterFirst = 0;
  for (int round = 0; round < 2; round++) {
    Apply(Opts{});
    EXPECT_EQ(CallerOf("10.77.0.1"), "10.77.0.1");
    EXPECT_NE(Routes(), routesBefore);
    proxycore::DefaultCore().Shutdown();
    EXPECT_EQ(if_nametoindex(TunName().c_str()), 0u);
    EXPECT_EQ(Routes(), routesBefore);
    EXPECT_TRUE(eventually([&] { return CountDir("/proc/self/fd") <= fdsBefore; }))
        << CountDir("/proc/self/fd") << " descriptors, " << fdsBefore << " before";
    if (round == 0) threadsAfterFirst = CountDir("/proc/self/task");
  }
  // The main thread, and at most the transport's handshake watchdog (one idle thread for the
  // process); a second run leaves no more than the first.
  EXPECT_LE(threadsAfterFirst, 2u);
  EXPECT_TRUE(eventually([&] { return CountDir("/proc/self/task") <= threadsAfterFirst; }))
      << CountDir("/proc/self/task") << " threads";
}

TEST_F(ProxyCoreRig, TwoHundredConcurrentFlows) {
  Opts o;
  o.match = "ws";
  Apply(o);
  auto overflows = [] {
    auto r = Get("10.77.0.1", 8080, "/listen-overflows");
    return r.ok ? std::stol(r.body) : -1;
  };
  long overflowsBefore = overflows();
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; i++)
    clients.emplace_back([&] {
      auto r = Get("10.77.0.1", 8080, "/bytes?n=200000", 30000);
      if (r.ok && r.body.size() == 200000) good++;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 200);
  // Lost connections must be the core's: the rig's own server dropped none.
  ASSERT_GE(overflowsBefore, 0);
  EXPECT_EQ(overflows(), overflowsBefore);
}

TEST_F(ProxyCoreRig, ServerKilledMidDownloadFailsCleanlyAndRecovers) {
  Apply(Opts{});
  std::string ctl = env("PC_V2RAY_CTL");
  int fd = Connect("10.77.0.1", 8080, 5000);
  ASSERT_GE(fd, 0);
  std::string req = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[65536];
  size_t got = 0;
  while (got < 100000) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  sh(ctl + " stop");
  // The download ends (reset or end of stream) instead of hanging.
  auto start = std::chrono::steady_clock::now();
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(Get("10.77.0.1", 8080, "/ip", 8000).ok) << "no server, no answer";
  sh(ctl + " start");
  EXPECT_TRUE(
      eventually([&] { return CallerOf("10.77.0.1") == "10.77.0.1"; }, std::chrono::seconds(15)));
}

TEST_F(ProxyCoreRig, AdapterFailureIsAnErrorLineWithTun) {
  // A link of another kind holds the adapter's name, so the TUN cannot be made.
  std::string name = TunName();
  ASSERT_TRUE(rigutil::ok("ip link add " + name + " type veth peer name " + name + "p"));
  LogTap tap;
  auto st = proxycore::DefaultCore().ApplyConfig(ConfigText(Opts{}));
  EXPECT_FALSE(st);
  EXPECT_TRUE(eventually([&] { return tap.Has(proxycore::LogLevel::Error, "TUN"); }));
  rigutil::ok("ip link del " + name);
  // Nothing half-applied is left: the good configuration starts cleanly afterwards.
  Apply(Opts{});
  EXPECT_EQ(CallerOf("10.77.0.1"), "10.77.0.1");
}

// --run-core PROXY: the core as its own process for the benchmark. Applies the rig's
// configuration (MATCH through PROXY), prints the time from the apply to the first byte of an
// answer through the TUN, then runs until SIGTERM or SIGINT and prints its peak memory.
int RunCore(const std::string& proxy) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Opts o;
  o.match = proxy;
  auto start = std::chrono::steady_clock::now();
  auto st = proxycore::DefaultCore().ApplyConfig(ConfigText(o));
  if (!st) {
    std::printf("apply failed: %s\n", st.error().Text().c_str());
    return 1;
  }
  int fd = -1;
  char c;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    fd = Connect("10.77.0.1", 8080, 2000);
    if (fd >= 0) {
      std::string req = "GET /ip HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      bool gotByte = recv(fd, &c, 1, 0) == 1;
      close(fd);
      if (gotByte) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  std::printf("connect-ms %lld\nready\n", static_cast<long long>(ms.count()));
  std::fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  proxycore::DefaultCore().Shutdown();
  std::string status = sh("grep VmHWM /proc/" + std::to_string(getpid()) + "/status");
  std::printf("%s", status.c_str());
  return 0;
}

// --flows N: N concurrent downloads through the TUN, held open together for a moment.
int Flows(int n) {
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < n; i++)
    clients.emplace_back([&] {
      int fd = Connect("10.77.0.1", 8080, 20000);
      if (fd < 0) return;
      std::string req = "GET /bytes?n=1000000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[16384];
      size_t got = 0;
      for (ssize_t k; (k = recv(fd, buf, sizeof buf, 0)) > 0;) {
        got += size_t(k);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // keep all flows open at once
      }
      close(fd);
      if (got > 1000000) good++;
    });
  for (auto& t : clients) t.join();
  std::printf("flows-ok %d\n", good.load());
  return good.load() == n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--run-core") return RunCore(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--flows") return Flows(std::atoi(argv[2]));
  if (argc >= 4 && std::string(argv[1]) == "--gen-cert") return GenCert(argv[2], argv[3]);
  if (argc >= 6 && std::string(argv[1]) == "--serve")
    return Serve(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  ::testing::InitGoogleTest(&argc, argv);
  if (geteuid() != 0) {
    std::printf("SKIP: needs root (run through run.sh)\n");
    return 77;
  }
  return RUN_ALL_TESTS();
}

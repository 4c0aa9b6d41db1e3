// Load against a real HTTP server on loopback, and the local route built on it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "config/log_capture.h"
#include "core/httpclient/httpclient.h"
#include "core/localroute/localroute.h"
#include "core/logger/logger.h"
#include "httpclient/hostile.h"
#include "routing/routing.h"

namespace {

using namespace std::chrono_literals;

// Runs an httplib server on a loopback port it picks itself. Before any route runs, it counts each
// request and remembers its User-Agent; tests read hits directly and read lastUserAgent under mu.
class Server {
 public:
  httplib::Server srv;
  std::atomic<int> hits{0};
  std::mutex mu;
  std::string lastUserAgent;

  Server() {
    srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      ++hits;
      std::lock_guard lk(mu);
      lastUserAgent = req.get_header_value("User-Agent");
      // Unhandled lets the request go on to the route registered for its path, so the counting
      // step never answers a request itself.
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~Server() {
    // stop must come before join: listen_after_bind returns only once the server is stopped, so
    // joining first would wait forever.
    srv.stop();
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    // Binding to any port picks a free one and records it for URL. Listening runs on its own
    // thread, and Start waits until the server is running so the first request is not refused.
    port_ = srv.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int port_ = 0;
  std::thread thread_;
};

// Each test starts with an empty prefix list cache and a server with fixed routes: a good list in
// text, one in JSON, an empty JSON array, a list with an IPv6 prefix, a 404 that still carries a
// body, and a route that answers after 1.5 s.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Load keeps a cache across calls, so without this reset a list from an earlier test would
    // come back as "cache" and the hit counts would be off.
    routing::ResetCacheForTesting();
    server.srv.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("# list\n5.136.0.0/13\n77.88.0.0/18\n", "text/plain");
    });
    server.srv.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"prefixes": ["31.173.0.0/16"]})", "application/json");
    });
    server.srv.Get("/empty-array", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[]", "application/json");
    });
    server.srv.Get("/v6", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("1.0.0.0/8\n2a00::/16\n", "text/plain");
    });
    server.srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      // The body is a valid list, so taking it would show the 404 status was ignored.
      res.set_content("1.0.0.0/8\n", "text/plain");
    });
    server.srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("1.0.0.0/8\n", "text/plain");
    });
    server.Start();
  }

  Server server;
};

TEST_F(LoadTest, SecondLoadOfTheSameSourcesComesFromTheCache) {
  auto ctx = common::Context::Background();
  auto first = routing::Load(ctx, {server.URL("/text")}, nullptr);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Source, "network");
  ASSERT_EQ(first->Prefixes.size(), 2u);
  EXPECT_EQ(first->Prefixes[0].String(), "5.136.0.0/13");
  {
    std::lock_guard lk(server.mu);
    EXPECT_EQ(server.lastUserAgent, "quorvex-bypass/1.0");
  }

  auto second = routing::Load(ctx, {server.URL("/text")}, nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Source, "cache");
  EXPECT_EQ(second->Prefixes, first->Prefixes);
  // One hit in all: the second load never reached the server.
  EXPECT_EQ(server.hits, 1);

  // Another source list is another cache entry.
  auto other = routing::Load(ctx, {server.URL("/json"), server.URL("/text")}, nullptr);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Source, "network");
  EXPECT_EQ(other->Prefixes.size(), 1u);
  // The JSON source answered first with one prefix, so /text was not fetched, and this new source
  // list cost one more request.
  EXPECT_EQ(server.hits, 2);
}

// Every skipped source says why in one line of its own; a token in a source's query (a link from
// the remote configuration) stays out of the log.
TEST_F(LoadTest, FailingSourcesAreSkippedInOrderAndEachSaysWhy) {
  auto ctx = common::Context::Background();
  testlog::Capture log;
  auto got = routing::Load(
      ctx,
      {server.URL("/missing?token=s3cret"), "http://127.0.0.1:1/refused",
       server.URL("/empty-array"), server.URL("/v6"), server.URL("/json"), server.URL("/text")},
      nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Source, "network");
  ASSERT_EQ(got->Prefixes.size(), 1u);
  EXPECT_EQ(got->Prefixes[0].String(), "31.173.0.0/16");
  // Port 1 on loopback refuses the connection before any request arrives, so the hits are
  // /missing, /empty-array, /v6 and /json, which succeeds and ends the walk.
  EXPECT_EQ(server.hits, 4);  // /text was never asked
  const std::string text = log.Text();
  const std::string lines[] = {
      "[bypass] prefix list source " + server.URL("/missing?redacted") + " failed: http 404\n",
      "[bypass] prefix list source http://127.0.0.1:1/refused failed: ",
      "[bypass] prefix list source " + server.URL("/empty-array") + " failed: ",
      "[bypass] prefix list source " + server.URL("/v6") + " failed: ",
  };
  // Each failure gets a line of its own. The 404 line is matched through to its end, while the
  // others are matched only up to the reason.
  for (const auto& line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // The query of the failing link is logged as "redacted", so its token never appears.
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  // The source that succeeded is not logged.
  EXPECT_EQ(text.find(server.URL("/json")), std::string::npos) << text;
}

// When every source fails, Load returns the bundled snapshot, parsed the same way as here, and
// does not cache it. Each round therefore asks the server again, giving two hits per round.
TEST_F(LoadTest, EverySourceFailingGivesTheSnapshotWhichIsNotCached) {
  auto ctx = common::Context::Background();
  std::vector<std::string> sources = {server.URL("/missing"), server.URL("/empty-array")};
  auto want = routing::ParsePrefixList(routing::BundledSnapshot());
  ASSERT_TRUE(want);
  for (int round = 1; round <= 2; ++round) {
    auto got = routing::Load(ctx, sources, nullptr);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Source, "bundled");
    EXPECT_EQ(got->Prefixes, *want);
    EXPECT_EQ(server.hits, 2 * round) << "the network is tried again";
  }
}

TEST_F(LoadTest, ContextDeadlineEndsSlowSources) {
  // 300 ms is well under the 1.5 s that /slow takes, so the deadline ends that request. The
  // context is then spent, /text fails too, and the snapshot is used.
  auto ctx = common::Context::WithTimeout(common::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto got = routing::Load(ctx, {server.URL("/slow"), server.URL("/text")}, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "bundled") << "the expired context fails the later source too";
  // The 2 s bound shows the load did not wait out the slow response.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(LoadTest, OversizedBodyIsCutWithoutKeepingAHalfLine) {
  // 8 MiB end in the middle of a line, right after "11.22.33.0/2": kept, that half line would
  // read as 0.0.0.0/2.
  constexpr size_t kCap = 8 << 20;
  std::string body = "#abcd\n";
  while (body.size() < kCap + 4096) body += "11.22.33.0/24\n";
  ASSERT_EQ(body.substr(kCap - 12, 12), "11.22.33.0/2");
  server.srv.Get("/huge", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  auto got = routing::Load(common::Context::Background(), {server.URL("/huge")}, nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Source, "network");
  // (8388608 − 6 − 12) / 14 = 599185 whole lines are kept and the cut half line is dropped, so
  // every prefix is a /24.
  EXPECT_EQ(got->Prefixes.size(), (kCap - 6 - 12) / 14);
  for (auto& p : got->Prefixes) ASSERT_EQ(p.String(), "11.22.33.0/24");
}

// The cap goes with each request, so it also holds on a client the caller brings (the
// interface-bound one has no limit of its own): a body that inflates or runs on without end
// is cut at 8 MiB in a child process that stays small, and the next source is used.
TEST_F(LoadTest, HostileBodiesAreCutAlsoOnAGivenClient) {
  // One body inflates when unzipped and the other never ends; the same caller-given client serves
  // both loads.
  hostile::ServeGzipBomb(server.srv, "/bomb", 200, 1024);
  hostile::ServeEndless(server.srv, "/endless", 200, "1.2.3.0/24\n");
  httpclient::Client given;
  auto m = hostile::MeasureInChild([&] {
    auto bomb = routing::Load(common::Context::Background(),
                              {server.URL("/bomb"), server.URL("/text")}, &given);
    routing::ResetCacheForTesting();
    auto endless = routing::Load(common::Context::Background(), {server.URL("/endless")}, &given);
    // A failed load is reported as text, so the check below sees it in m.text.
    if (!bomb || !endless) return std::string("load failed");
    return bomb->Source + " " + std::to_string(bomb->Prefixes.size()) + ", " + endless->Source +
           " " + std::to_string(endless->Prefixes.size());
  });
  ASSERT_TRUE(m.finished) << (m.memoryBlown ? "memory grew past the guard" : "");
  // 8 MiB of "1.2.3.0/24\n" lines, the last one cut off.
  EXPECT_EQ(m.text, "network 2, network " + std::to_string((8 << 20) / 11));
  // The child's peak memory growth must stay under 160 MiB, showing neither body was held whole.
  EXPECT_LT(m.peakGrowthKB, 160 * 1024);
}

// The local route ------------------------------------------------------------------------------

class CaptureWriter : public logger::Writer {
 public:
  // Write and Text both take mu, so a read never sees a half-finished append, and Text hands back
  // a copy.
  common::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu);
    text.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Extends LoadTest with a captured logger and an app configuration of three connections: "off" has
// no local routing, "ru" points at /text, and "broken" points at /missing.
class LocalRouteTest : public LoadTest {
 protected:
  void SetUp() override {
    LoadTest::SetUp();
    capture = std::make_shared<CaptureWriter>();
    previous = logger::Default().GetOutput();
    logger::SetOutput(capture);
    // Without date and time, the captured lines can be compared whole; TearDown turns them back on
    // and restores the previous output.
    logger::SetDateTime(false);
    models::Connection ru;
    ru.KeyType = "ru";
    ru.IsLocalRoutingAvailable = true;
    ru.LocalRoutingLink = server.URL("/text");
    models::Connection off = ru;
    off.KeyType = "off";
    off.IsLocalRoutingAvailable = false;
    models::Connection broken = ru;
    broken.KeyType = "broken";
    broken.LocalRoutingLink = server.URL("/missing");
    appConfig.Connections = {off, ru, broken};
  }
  void TearDown() override {
    logger::SetOutput(previous);
    logger::SetDateTime(true);
  }

  std::shared_ptr<CaptureWriter> capture;
  std::shared_ptr<logger::Writer> previous;
  models::AppConfig appConfig;
  // A minimal configuration whose peer routes everything, IPv4 and IPv6, for the rewrite to
  // narrow.
  const std::string kConfig =
      "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\nAllowedIPs = 0.0.0.0/0, ::/0\n";
};

TEST_F(LocalRouteTest, RewritesWhenAskedAndOffered) {
  models::AWGConfig cfg{kConfig};
  // The option is set and "ru" offers local routing, so the config is rewritten.
  auto got = localroute::applyLocalRoute(common::Context::Background(), appConfig, cfg, "ru",
                                         models::ConnectOptions{true, ""});
  auto allow = routing::Complement(*routing::ParsePrefixList("5.136.0.0/13\n77.88.0.0/18\n"));
  // The expected config takes the complement of the two prefixes served at /text and writes it
  // into AllowedIPs, using the same routing calls directly.
  auto want = routing::RewriteAllowedIPs(kConfig, allow, true, 200);
  ASSERT_TRUE(want);
  EXPECT_EQ(got.RawConfig, *want);
  // The log line names the key type, the list's source, its 2 prefixes and the size of the
  // complement.
  EXPECT_NE(capture->Text().find(common::Sprintf(
                "[ui] bypass_ru applied key_type=ru source=network ru=2 allow=%d\n", allow.size())),
            std::string::npos)
      << capture->Text();
}

TEST_F(LocalRouteTest, LeavesTheConfigurationAloneOtherwise) {
  // Each case must leave the config text unchanged: the option off, a connection without local
  // routing, a key type not in the configuration, and a config with no [Peer] section. Only that
  // last case logs why.
  struct Case {
    const char* keyType;
    bool localRoute;
    std::string config;
    const char* log;  // expected log line start, or "" for none
  } cases[] = {
      {"ru", false, kConfig, ""},
      {"off", true, kConfig, ""},
      {"unknown", true, kConfig, ""},
      {"ru", true, "[Interface]\nPrivateKey = k\n",
       "[ui] routing.RewriteAllowedIPs failed, connecting without bypass: no [Peer] section "
       "found in config\n"},
  };
  for (const auto& c : cases) {
    capture->text.clear();
    models::AWGConfig cfg{c.config};
    auto got = localroute::applyLocalRoute(common::Context::Background(), appConfig, cfg, c.keyType,
                                           models::ConnectOptions{c.localRoute, ""});
    // The returned config text is compared byte for byte with the input.
    EXPECT_EQ(got.RawConfig, c.config) << c.keyType;
    EXPECT_EQ(capture->Text(), c.log) << c.keyType;
  }
}

TEST_F(LocalRouteTest, UnreachableLinkFallsBackToTheSnapshot) {
  models::AWGConfig cfg{kConfig};
  auto got = localroute::applyLocalRoute(common::Context::Background(), appConfig, cfg, "broken",
                                         models::ConnectOptions{true, ""});
  // /missing answers 404, so the bundled snapshot is used; the config still changes, and the log
  // reports source=bundled.
  EXPECT_NE(got.RawConfig, kConfig);
  EXPECT_NE(capture->Text().find("[ui] bypass_ru applied key_type=broken source=bundled ru=34 "),
            std::string::npos)
      << capture->Text();
}

}  // namespace

/*
 * Checks the API client against in-process servers: the method, target, headers and bodies it
 * sends, how download URLs are joined, which HTTP client it uses, switching the base address while
 * calls run, and what transport failures, broken or oversized bodies, the VLESS file override and
 * the display-address parser produce. WireTest records every request under a mutex and answers
 * with a fixed body. Tests change that body between calls to fit the endpoint they call next.
 */
#include "core/api/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "api/client_test_support.h"
#include "common/test_system.h"
#include "httpclient/hostile.h"
#include "httpclient/test_server.h"
#include "platform/test_env.h"

using namespace std::chrono_literals;

namespace {

using apitest::bg;
using apitest::clientFor;

// The exact requests on the wire, seen by an in-process server.
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on server threads, so the lock guards seen against last() on the test thread. Paths
    // ending in /get-request receive stateAnswer and every other path receives answer, so the
    // state check before a download passes whatever answer a test has set.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      seen.push_back(req);
      // The state check before a download gets a request it accepts.
      res.set_content(req.path.ends_with("/get-request") ? stateAnswer : answer,
                      "application/json");
    };
    server.srv.Get(".*", record);
    server.srv.Post(".*", record);
    server.Start();
  }
  // Returns a copy of the newest recorded request; callers make at least one request first.
  httplib::Request last() {
    std::lock_guard lk(mu);
    return seen.back();
  }
  testsupport::TestServer server;
  std::mutex mu;
  std::vector<httplib::Request> seen;
  // Both bodies start as a paid request; tests replace answer to suit the call under test, while
  // stateAnswer stays paid.
  std::string answer = R"({"data":{"request":{"simplified_status":"paid"}}})";
  std::string stateAnswer = R"({"data":{"request":{"simplified_status":"paid"}}})";
};

TEST_F(WireTest, RequestsCarryHeadersQueriesAndBodies) {
  // The base URL and download path are passed with extra slashes, and the expectations show both
  // trimmed: the base reads back as server.URL("") and the path as "custom/download". A 0ms limit
  // selects the default of 30 s, as GivenHttpClientIsUsedUnchanged checks.
  auto c = api::NewClient(server.URL("///"), "ostrel-desktop/1.1.0.75", "hw-1", "2.1", 0ms,
                          "///custom/download");
  EXPECT_EQ(c->BaseURL(), server.URL(""));
  EXPECT_EQ(c->AWGDownloadPath(), "custom/download");

  ASSERT_TRUE(c->GetRequest(bg(), "id 1&x"));
  auto req = last();
  EXPECT_EQ(req.method, "GET");
  // The space becomes %20 and & becomes %26, so the whole id arrives as one query value.
  EXPECT_EQ(req.target, "/client-api/v1/get-request?public_request_id=id%201%26x");
  EXPECT_EQ(req.get_header_value("User-Agent"), "ostrel-desktop/1.1.0.75");
  EXPECT_EQ(req.get_header_value("X-Device-Id"), "hw-1");
  EXPECT_EQ(req.get_header_value("X-Supported-Awg-Version"), "2.1");
  // A GET has no body, so it carries no Content-Type either.
  EXPECT_FALSE(req.has_header("Content-Type"));

  ASSERT_TRUE(c->CheckChangeServer(bg(), "r1", "", "DE"));
  // Empty arguments are left out of the query: an empty key type drops key_type, and an empty
  // country drops iso_country_code.
  EXPECT_EQ(last().target,
            "/client-api/v1/check-change-server?public_request_id=r1&iso_country_code=DE");
  ASSERT_TRUE(c->CheckChangeServer(bg(), "r1", "ostrel", ""));
  EXPECT_EQ(last().target,
            "/client-api/v1/check-change-server?public_request_id=r1&key_type=ostrel");

  answer = R"({"data":"ok"})";
  ASSERT_TRUE(c->GetOTPCode(bg(), "a<b>@c.d", "login", ""));
  req = last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/client-api/v1/request-email-verification");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"email":"a\u003cb\u003e@c.d","reason":"login"})");
  ASSERT_TRUE(c->GetOTPCode(bg(), "a@c.d", "register", "INVITE"));
  EXPECT_EQ(last().body, R"({"email":"a@c.d","reason":"register","referral_code":"INVITE"})");

  answer = R"({"data":{"success":true}})";
  ASSERT_TRUE(c->ChangeServer(bg(), "r1", "", ""));
  // With an empty key type and country, only the id is sent.
  EXPECT_EQ(last().body, R"({"public_request_id":"r1"})");
  ASSERT_TRUE(c->CheckOTPCode(bg(), "a@c.d", "1234"));
  EXPECT_EQ(last().body, R"({"email":"a@c.d","otp_code":"1234"})");
}

// An empty path falls back to client-api/v1/download-awg-key. A path with its own query keeps it,
// and the client's parameters follow after &. Force adds force_update_device=true, and "r/1" is
// escaped to r%2F1.
TEST_F(WireTest, DownloadUrlsJoinTheirParameters) {
  auto c = api::NewClient(server.URL(""), "ua", "hw", "2.1", 0ms, "");
  EXPECT_EQ(c->AWGDownloadPath(), "client-api/v1/download-awg-key");
  struct Case {
    std::string path, country;
    bool force;
    std::string target;
  } cases[] = {
      {"", "", false, "/client-api/v1/download-awg-key?public_request_id=r%2F1"},
      {"", "NL", true,
       "/client-api/v1/download-awg-key?public_request_id=r%2F1&iso_country_code=NL&force_update_"
       "device=true"},
      {"client-api/v1/download-awg-key?protocol=awg2", "", false,
       "/client-api/v1/download-awg-key?protocol=awg2&public_request_id=r%2F1"},
      {"vless-api/v1/config", "TR", false,
       "/vless-api/v1/config?public_request_id=r%2F1&iso_country_code=TR"},
  };
  for (const auto& tc : cases) {
    // The answer is plain configuration text, not JSON, and must come back unchanged as RawConfig.
    answer = "[Interface]\nAddress = 10.0.0.2/32\n";
    auto r = c->DownloadAWGKey(bg(), "r/1", tc.path, tc.country, tc.force);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->RawConfig, answer);
    EXPECT_EQ(last().target, tc.target);
  }
}

TEST_F(WireTest, GivenHttpClientIsUsedUnchanged) {
  // A given client is used as the same object, so its 5 s limit stands even though 100ms is
  // passed. Without one, the client builds its own: 30 s for 0ms, and the given limit otherwise.
  auto http = std::make_shared<const httpclient::Client>(httpclient::Options{.timeout = 5s});
  auto c = api::NewClient(server.URL(""), "ua", "hw", "2.1", 100ms, "", http);
  EXPECT_EQ(&c->HTTPClient(), http.get());
  auto own = api::NewClient(server.URL(""), "ua", "hw", "2.1", 0ms, "");
  EXPECT_EQ(own->HTTPClient().options().timeout, 30s);
  auto limited = api::NewClient(server.URL(""), "ua", "hw", "2.1", 1500ms, "");
  EXPECT_EQ(limited->HTTPClient().options().timeout, 1500ms);
}

// Four threads make 20 calls each while the main thread switches the base address 50 times between
// two servers whose answers GetRequest accepts. Any call that read a half-written address would
// count as a failure. The jthreads join at the end of the inner block, before failures is read.
TEST_F(WireTest, BaseUrlSwitchesAtomicallyUnderLoad) {
  testsupport::TestServer other;
  other.srv.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":null})", "application/json");
  });
  other.Start();
  auto c = api::NewClient(server.URL(""), "ua", "hw", "2.1", 0ms, "");
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t)
      callers.emplace_back([&] {
        for (int i = 0; i < 20; ++i)
          if (!c->GetRequest(bg(), "r")) ++failures;
      });
    for (int i = 0; i < 50; ++i) c->SetBaseURL(i % 2 ? other.URL("/") : server.URL("//"));
  }
  EXPECT_EQ(failures.load(), 0);
  // Trailing slashes are trimmed on each switch as well.
  c->SetBaseURL(other.URL("///"));
  EXPECT_EQ(c->BaseURL(), other.URL(""));
}

// The server sends the 8 bytes {"data": and then holds the rest for 1500 ms. The 400 ms client
// limit runs out while the body is being read, so the error names the body read rather than the
// request.
TEST_F(WireTest, BodyThatBreaksOffIsAReadFailure) {
  testsupport::TestServer stall;
  stall.srv.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [](size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0) {
                                         sink.write("{\"data\":", 8);
                                         return true;
                                       }
                                       std::this_thread::sleep_for(1500ms);
                                       sink.done();
                                       return true;
                                     });
  });
  stall.Start();
  auto c = api::NewClient(stall.URL(""), "ua", "hw", "2.1", 400ms, "");
  auto r = c->GetRequest(bg(), "r");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to read response body: net/http: request canceled (Client.Timeout or context "
            "cancellation while reading body)");
}

TEST(ApiClient, TransportFailuresAreWrapped) {
  // A port nobody listens on.
  int port;
  {
    // The server lives only long enough to obtain a port. It is destroyed at the end of the block,
    // so connecting to that port is refused.
    testsupport::TestServer s;
    s.Start();
    port = s.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto r = clientFor(base)->GetCountries(bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to execute request: Get \"" + base +
                                  "/client-api/v1/countries\": dial tcp 127.0.0.1:" +
                                  std::to_string(port) + ": " + testutil::RefusedConnectionText());

  // No API address yet: every call says so instead of failing on a URL without a scheme.
  for (const char* base : {"", "/", "  "}) {
    // Empty, "/" and blank addresses all count as no address. Both a plain call and a forced
    // download fail with the same text.
    auto none = clientFor(base);
    r = none->GetCountries(bg());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "service address is not configured") << '"' << base << '"';
    auto dl = none->DownloadAWGKey(bg(), "id", "", "", true);
    ASSERT_FALSE(dl);
    EXPECT_EQ(dl.error().Text(), "service address is not configured");
  }

  // The space in the host makes URL parsing fail while the request is being built, before anything
  // is sent.
  r = clientFor("http://bad host:1")->GetCountries(bg());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to create request: parse ")) << r.error().Text();
}

// Hostile answers, each read in a child process of its own: the call fails at the answer limit
// (or quotes a short excerpt of a long error body) and the child stays small.
TEST(ApiClient, HostileAnswersFailInBoundedMemory) {
  // Each path serves an oversized answer: a gzip bomb, an endless JSON prefix, an array of 50
  // million elements, and a status 500 body of 100 million two-byte sequences. Each case runs in a
  // child process, whose peak memory growth must stay under 48 * 1024 KB.
  testsupport::TestServer server;
  const std::string path = "/client-api/v1/get-request";
  hostile::ServeGzipBomb(server.srv, "/bomb" + path, 200, 1024);
  hostile::ServeEndless(server.srv, "/endless" + path, 200, R"({"data":{"request":{"x":[)");
  hostile::ServeRepeated(server.srv, "/array" + path, 200, "[", "0,", 50'000'000, "0]");
  hostile::ServeRepeated(server.srv, "/error" + path, 500, "", "\xd0\xbf", 100'000'000, "");
  server.Start();
  // 4194304 bytes is 4 MiB, the read limit that the first three cases must reach.
  const std::string tooLarge =
      "failed to read response body: response body too large (limit 4194304 bytes)";
  std::string errorText = "API error (status 500): ";
  // The excerpt holds kErrorExcerptBytes / 2 copies of the two-byte sequence, which is
  // kErrorExcerptBytes bytes in all, so no sequence is cut in half; "..." marks that text was
  // dropped.
  for (size_t i = 0; i < api::kErrorExcerptBytes / 2; ++i) errorText += "\xd0\xbf";
  errorText += "...";
  struct Case {
    const char* base;
    std::string text;
  } cases[] = {
      {"/bomb", tooLarge}, {"/endless", tooLarge}, {"/array", tooLarge}, {"/error", errorText}};
  for (const auto& tc : cases) {
    auto c = clientFor(server.URL(tc.base));
    auto m = hostile::MeasureInChild([&] {
      auto r = c->GetRequest(bg(), "id");
      return r ? std::string("success") : r.error().Text();
    });
    ASSERT_TRUE(m.finished) << tc.base << (m.memoryBlown ? ": memory grew past the guard" : "");
    EXPECT_EQ(m.text, tc.text) << tc.base;
    EXPECT_LT(m.peakGrowthKB, 48 * 1024) << tc.base;
  }
}

TEST(ApiClient, VlessDevelopmentOverrideReadsALocalFile) {
  testenv::TempDir dir;
  std::string file = dir / "vless.json";
  std::ofstream(file, std::ios::binary)
      << R"({"data":{"mihomo_config":{"proxies":[{"server":"203.0.113.7"}]}}})";
  auto c = clientFor("http://127.0.0.1:9");  // nothing may be asked of the service

  {
    // The value has blanks before it and a newline after it, yet the file is found, so the path is
    // trimmed before use.
    testenv::ScopedEnv env("VLESS_DEV_CONFIG_PATH", "  " + file + "\n");
    auto r = c->DownloadAWGKey(bg(), "r", "/vless-api/v1/config", "", false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->RawConfig, R"({"data":{"mihomo_config":{"proxies":[{"server":"203.0.113.7"}]}}})");

    // Only VLESS paths are served from the file.
    auto awg = c->DownloadAWGKey(bg(), "r", "client-api/v1/download-awg-key", "", false);
    ASSERT_FALSE(awg);
    // For a non-VLESS path the override is ignored and the client dials the address, which fails.
    EXPECT_TRUE(awg.error().Text().starts_with("failed to execute request: "))
        << awg.error().Text();
  }

  std::string missing = dir / "missing.json";
  testenv::ScopedEnv env("VLESS_DEV_CONFIG_PATH", missing);
  auto r = c->DownloadAWGKey(bg(), "r", "vless-api/v1/config", "", false);
  ASSERT_FALSE(r);
  // A missing file fails the download with the variable's name and value in front of the open
  // error.
  EXPECT_EQ(r.error().Text(), "read VLESS_DEV_CONFIG_PATH=" + missing + ": open " + missing + ": " +
                                  testutil::NoSuchFileText());
}

// Each case starts from c0/s0 and then applies one text. In INI-style text, Address takes the
// first entry of the last line without its prefix, Endpoint loses its brackets and port, and key
// case and CRLF do not matter. An unbracketed value with several colons is kept whole. JSON, even
// after leading blanks, takes the first proxy's server and clears the client address. A text with
// nothing usable, an empty last Address, an empty server or broken JSON leaves both values as they
// were.
TEST(ApiClient, UpdateDisplayIPsReadsBothConfigurationKinds) {
  struct Case {
    std::string config;
    std::string client, server;  // expected afterwards, starting from "c0"/"s0"
  } cases[] = {
      {"[Interface]\nAddress = 10.8.0.2/32, fd00::2/128\n[Peer]\nEndpoint = [2001:db8::1]:51820\n",
       "10.8.0.2", "2001:db8::1"},
      {"[Interface]\r\n  address=10.9.0.5\r\n[Peer]\r\nendpoint = vpn.example.org:443\r\n",
       "10.9.0.5", "vpn.example.org"},
      {"Address = 10.0.0.1/24\nAddress = 10.0.0.9/24\nEndpoint = 198.51.100.1\n", "10.0.0.9",
       "198.51.100.1"},
      {"Endpoint = a:b:c\n", "c0", "a:b:c"},
      {"[Interface]\nPrivateKey = x\n", "c0", "s0"},
      {"Address = 10.0.0.1\nAddress =\n", "c0", "s0"},
      {"  {\"data\":{\"mihomo_config\":{\"proxies\":[{\"server\":\"203.0.113.9\",\"port\":443}]}}}",
       "", "203.0.113.9"},
      {R"({"data":{"mihomo_config":{"proxies":[]}}})", "c0", "s0"},
      {R"({"data":{"mihomo_config":{"proxies":[{"server":""}]}}})", "c0", "s0"},
      {R"({"data":null})", "c0", "s0"},
      {R"({"data":{"mihomo_config":{"proxies":"x"}}})", "c0", "s0"},
      {"{not json", "c0", "s0"},
  };
  for (const auto& tc : cases) {
    auto c = clientFor("http://127.0.0.1:9");
    c->UpdateDisplayIPs("Address = c0\nEndpoint = s0\n");
    ASSERT_EQ(c->LastClientIP(), "c0");
    ASSERT_EQ(c->LastServerIP(), "s0");
    c->UpdateDisplayIPs(tc.config);
    EXPECT_EQ(c->LastClientIP(), tc.client) << tc.config;
    EXPECT_EQ(c->LastServerIP(), tc.server) << tc.config;
  }
}

}  // namespace

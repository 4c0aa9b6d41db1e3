/*
 * Tests how the app configuration is loaded from an ordered list of HTTP sources with an optional
 * environment override, and checks the helpers that read a loaded configuration. The fixture
 * installs three sources on a local server, a short fetch timeout and an unset AWG_CONFIG_URL.
 * Afterwards it restores the previous sources and the default timeout. LoadAppConfig tries the
 * override first, then each source in order, logging one failure line per source. It keeps the
 * first document that decodes and otherwise returns a built-in default. The helpers that pick a
 * connection path, match transports and key types, and choose localized text are checked directly.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>

#include "config/log_capture.h"
#include "config/test_server.h"
#include "core/models/json.h"
#include "platform/test_env.h"

namespace {

using namespace std::chrono_literals;

// Three sources on one real server (/s1/, /s2/, /s3/), a short fetch deadline, and no override.
class Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::SourceBaseURLs();
    config::SetSourceBaseURLs({srv.URL("/s1/"), srv.URL("/s2/"), srv.URL("/s3/")});
    config::SetFetchTimeout(400ms);
  }
  void TearDown() override {
    config::SetSourceBaseURLs(saved_);
    config::SetFetchTimeout(5000ms);
  }
  // Builds the path a source must serve for a product; for example, path(2, "x") is
  // "/s2/x/desktop/config.json".
  static std::string path(int source, const std::string& product = "ostrel") {
    return "/s" + std::to_string(source) + "/" + product + "/desktop/config.json";
  }

  testsrv::Server srv;
  // Unsets the override for the fixture's lifetime, so tests not about it are never redirected.
  testenv::ScopedEnv noOverride{"AWG_CONFIG_URL", std::nullopt};
  std::vector<std::string> saved_;
};

// A complete document. Its api_base_url shows which source won, and RawJSON must equal it byte for
// byte.
const char* kGood = R"({"product_name":"ostrel","api_base_url":"https://api.test/",
  "connections":[{"title":"Main","relative_path":"//client-api/v1/k","key_type":"ostrel"}],
  "update_info":{"available_version":"9.0","download_url":"https://dl.test/o.zip"}})";

TEST_F(Sources, EachKindOfSourceFailureMovesOnToTheNextSource) {
  // The failing source says why in one line (a broken or hostile source used to fall back
  // without a word).
  struct Case {
    const char* name;
    testsrv::Reply first;
    const char* why;
  };
  // Each case breaks source 1 in one way, and the logged reason after "failed: " is the HTTP or
  // JSON layer's message. A 201 is rejected just like 500, so a success code other than 200 fails
  // too. The hanging reply is cut off by the 400 ms deadline; its reason is empty, so only the
  // prefix is checked.
  const Case cases[] = {
      {"status 500", {500, kGood}, "unexpected status code 500"},
      {"status 201", {201, kGood}, "unexpected status code 201"},
      {"not JSON", {200, "{\"product_name\": "}, "unexpected end of JSON input"},
      {"HTML page", {200, "<!doctype html><html>maintenance</html>", "text/html"}, "invalid JSON"},
      {"empty body", {200, ""}, "unexpected end of JSON input"},
      {"connections as object",
       {200, R"({"connections":{"title":"x"}})"},
       "json: cannot unmarshal object"},
      {"boolean as text",
       {200, R"({"is_change_server_enabled":"true"})"},
       "json: cannot unmarshal"},
      {"fraction for integer",
       {200, R"({"config_refresh_interval_minutes":1.5})"},
       "json: cannot unmarshal number 1.5"},
      {"slow answer", {200, kGood, "application/json", /*hang=*/true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.On(path(1), c.first);
    srv.On(path(2), testsrv::Reply{200, kGood});
    // The capture is created inside the loop, so each case's log starts empty.
    testlog::Capture log;
    auto cfg = config::LoadAppConfig(common::Context::Background(), "ostrel");
    EXPECT_EQ(cfg.APIBaseURL, "https://api.test/");
    EXPECT_EQ(cfg.RawJSON, kGood);
    EXPECT_TRUE(log.Has("[config] loaded from " + srv.URL(path(2))));
    const std::string failed = "[config] source " + srv.URL(path(1)) + " failed: ";
    EXPECT_TRUE(log.Has(failed + c.why)) << log.Text();
    const std::string text = log.Text();
    // Equal first and last positions of the prefix mean the source's failure was logged exactly
    // once.
    EXPECT_EQ(text.find(failed), text.rfind(failed)) << "one line per source: " << text;
  }
}

TEST_F(Sources, UnreachableSourcesMoveOnWithinTheDeadline) {
  testsrv::BlackHole hole;
  // Source 1 refuses connections, source 2 accepts but never answers, source 3 answers.
  config::SetSourceBaseURLs({"http://127.0.0.1:" + std::to_string(testsrv::DeadPort()) + "/s1/",
                             hole.URL("/s2/"), srv.URL("/s3/")});
  srv.On(path(3), testsrv::Reply{200, kGood});
  // Source 2 can only be passed because of the fetch deadline, since its connection opens but no
  // reply ever comes.
  auto cfg = config::LoadAppConfig(common::Context::Background(), "ostrel");
  EXPECT_EQ(cfg.APIBaseURL, "https://api.test/");
}

TEST_F(Sources, AllSourcesFailingGivesTheMinimalDefault) {
  testlog::Capture log;
  auto cfg = config::LoadAppConfig(common::Context::Background(), "ostrel");
  // With no routes registered, each source is requested exactly once, with no retries.
  EXPECT_EQ(srv.Count(path(1)) + srv.Count(path(2)) + srv.Count(path(3)), 3u);
  EXPECT_EQ(cfg.ProductName, "ostrel");
  EXPECT_EQ(cfg.APIBaseURL, "");
  ASSERT_EQ(cfg.Connections.size(), 1u);
  // The minimal default has one connection with a fixed path and an empty key type. Its RawJSON is
  // the marshalled default itself, not any fetched text.
  EXPECT_EQ(cfg.Connections[0].RelativePath, "client-api/v1/download-awg-key");
  EXPECT_EQ(cfg.Connections[0].KeyType, "");
  EXPECT_EQ(cfg.RawJSON, models::Marshal(cfg));
  for (int source = 1; source <= 3; ++source)
    EXPECT_TRUE(log.Has("[config] source " + srv.URL(path(source)) + " failed: ")) << log.Text();
  EXPECT_TRUE(log.Has("[config] no source gave a configuration; using the built-in default"));
}

// A document of JSON null decodes to nothing: it fails its source like any undecodable one, so
// the next source (or the default) is used instead of an empty record.
TEST_F(Sources, NullDocumentFailsItsSource) {
  // Whitespace around null does not change the outcome.
  for (const char* body : {"null", " null\n"}) {
    SCOPED_TRACE(body);
    srv.On(path(1), testsrv::Reply{200, body});
    srv.On(path(2), testsrv::Reply{200, kGood});
    auto cfg = config::LoadAppConfig(common::Context::Background(), "ostrel");
    EXPECT_EQ(cfg.APIBaseURL, "https://api.test/");
    // FetchDocument is called directly to see the reason that LoadAppConfig turns into a fallback.
    auto direct = config::FetchDocument(common::Context::Background(), srv.URL(path(1)));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().Text(), "document is null");
  }
  // With no other source the minimal default stands, with its one connection.
  srv.On(path(1), testsrv::Reply{200, "null"});
  srv.On(path(2), testsrv::Reply{200, "null"});
  srv.On(path(3), testsrv::Reply{200, "null"});
  auto cfg = config::LoadAppConfig(common::Context::Background(), "ostrel");
  ASSERT_EQ(cfg.Connections.size(), 1u);
  EXPECT_EQ(cfg.Connections[0].RelativePath, "client-api/v1/download-awg-key");
}

TEST_F(Sources, EmptyObjectIsASuccessWithoutTheDefaultConnection) {
  for (const char* body : {"{}"}) {
    SCOPED_TRACE(body);
    srv.On(path(1, "dorvish"), testsrv::Reply{200, body});
    auto cfg = config::LoadAppConfig(common::Context::Background(), "dorvish");
    EXPECT_EQ(cfg.ProductName, "dorvish");
    // An empty object decodes successfully, so no default connection is added, and RawJSON stays
    // the literal body.
    EXPECT_TRUE(cfg.Connections.empty());
    EXPECT_EQ(cfg.APIBaseURL, "");
    EXPECT_EQ(cfg.RawJSON, body);
    // The update section comes from the built-in entry.
    EXPECT_EQ(cfg.UpdateInfo.AvailableVersion, "1.0.0.3");
    EXPECT_TRUE(cfg.UpdateInfo.DownloadURL.ends_with("dorvish/dorvish-1.0.0.3.zip"));
  }
}

TEST_F(Sources, UpdateSectionWithoutCommonDownloadURLIsReplacedWhole) {
  srv.On(path(1), testsrv::Reply{200, R"({"update_info":{"available_version":"2.0",
      "available_download_url":"https://x/a.zip","required_version":"2.0",
      "required_download_url":"https://x/r.zip"}})"});
  auto cfg = config::LoadAppConfig(common::Context::Background(), "ostrel");
  // An update section without download_url is replaced by a default-constructed UpdateInfo, so its
  // version fields are lost too.
  EXPECT_EQ(models::Marshal(cfg.UpdateInfo), models::Marshal(models::UpdateInfo{}));
  // A blank (not empty) download URL keeps the section.
  srv.On(path(1),
         testsrv::Reply{200, R"({"update_info":{"available_version":"2.0","download_url":" "}})"});
  cfg = config::LoadAppConfig(common::Context::Background(), "ostrel");
  EXPECT_EQ(cfg.UpdateInfo.AvailableVersion, "2.0");
}

// Whitespace around the override value is trimmed, and a failing override falls through to the
// regular sources. Credentials and query are redacted in every log line, and a value of only
// whitespace counts as unset.
TEST_F(Sources, OverrideIsTriedFirstAndRegularSourcesFollowWhenItFails) {
  srv.On("/override.json", testsrv::Reply{200, R"({"api_base_url":"https://override/"})"});
  srv.On(path(1), testsrv::Reply{200, kGood});
  {
    testenv::ScopedEnv env("AWG_CONFIG_URL", "  " + srv.URL("/override.json") + "\n");
    testlog::Capture log;
    auto cfg = config::LoadAppConfig(common::Context::Background(), "ostrel");
    EXPECT_EQ(cfg.APIBaseURL, "https://override/");
    EXPECT_TRUE(log.Has("[config] AWG_CONFIG_URL override active: " + srv.URL("/override.json")));
  }
  {
    testenv::ScopedEnv env("AWG_CONFIG_URL", srv.URL("/missing.json"));
    auto cfg = config::LoadAppConfig(common::Context::Background(), "ostrel");
    EXPECT_EQ(cfg.APIBaseURL, "https://api.test/");
    // The override is requested exactly once before source 1 is used.
    EXPECT_EQ(srv.Count("/missing.json"), 1u);
  }
  {
    // A token in the override (user information, query) never reaches the log.
    std::string url = srv.URL("/missing.json?key=s3cret");
    // Puts user information right after the scheme separator, so the URL carries both kinds of
    // secret.
    url.insert(url.find("://") + 3, "me:s3cret@");
    testenv::ScopedEnv env("AWG_CONFIG_URL", url);
    testlog::Capture log;
    auto cfg = config::LoadAppConfig(common::Context::Background(), "ostrel");
    EXPECT_EQ(cfg.APIBaseURL, "https://api.test/");
    // The query is replaced by the word "redacted", and the user information is dropped entirely.
    EXPECT_TRUE(
        log.Has("[config] AWG_CONFIG_URL override active: " + srv.URL("/missing.json?redacted")))
        << log.Text();
    EXPECT_TRUE(log.Has("[config] source " + srv.URL("/missing.json?redacted") + " failed: "))
        << log.Text();
    EXPECT_FALSE(log.Has("s3cret")) << log.Text();
  }
  {
    testenv::ScopedEnv env("AWG_CONFIG_URL", " \t ");
    testlog::Capture log;
    auto cfg = config::LoadAppConfig(common::Context::Background(), "ostrel");
    EXPECT_EQ(cfg.APIBaseURL, "https://api.test/");
    EXPECT_FALSE(log.Has("override"));
  }
}

TEST_F(Sources, CancelledContextStillYieldsTheDefault) {
  srv.On(path(1), testsrv::Reply{200, kGood});
  auto ctx = common::Context::WithCancel(common::Context::Background());
  ctx.Cancel();
  // With the context already cancelled, nothing is fetched, so the good document on source 1 is
  // ignored and the default is returned instead of an error.
  auto cfg = config::LoadAppConfig(ctx, "ostrel");
  EXPECT_EQ(cfg.ProductName, "ostrel");
  EXPECT_EQ(cfg.APIBaseURL, "");
}

TEST(Defaults, SiblingEntriesAndTheMinimalDefault) {
  // buildSources returns the URL list and the built-in default together; one product's default
  // connection carries its own key type and API base.
  auto [urls, calindo] = config::buildSources("calindo");
  ASSERT_EQ(calindo.Connections.size(), 1u);
  EXPECT_EQ(calindo.Connections[0].KeyType, "calindo");
  EXPECT_FALSE(calindo.APIBaseURL.empty());
  for (const auto& u : urls) EXPECT_TRUE(u.ends_with("/calindo/desktop/config.json")) << u;

  auto brevant = config::buildSources("brevant").second;
  ASSERT_EQ(brevant.Connections.size(), 1u);
  EXPECT_EQ(brevant.Connections[0].RelativePath, "client-api/v1/download-awg-key");
  EXPECT_EQ(brevant.SupportEmail, "");  // only the update section survives
  EXPECT_EQ(brevant.UpdateInfo.AvailableVersion, "1.0.0.0");
  // The built-in update URL does not appear in RawJSON.
  EXPECT_EQ(brevant.RawJSON.find("brevant-1.0.0.0"), std::string::npos);

  auto ostrel = config::buildSources("ostrel").second;
  // A product with no built-in update entry gets an empty version, while RawJSON still names the
  // product.
  EXPECT_EQ(ostrel.UpdateInfo.AvailableVersion, "");
  EXPECT_NE(ostrel.RawJSON.find("\"product_name\":\"ostrel\""), std::string::npos);
}

// Builds a connection with only the fields the lookups read.
models::Connection conn(std::string keyType, std::string path, std::string vpnType = "") {
  models::Connection c;
  c.KeyType = std::move(keyType);
  c.RelativePath = std::move(path);
  c.VPNType = std::move(vpnType);
  return c;
}

TEST(Lookups, AWGRelativePath) {
  struct Case {
    const char* name;
    std::vector<models::Connection> conns;
    std::string want;
  };
  // AWGRelativePath prefers the connection whose trimmed key type equals the product name,
  // skipping blank paths. It strips leading slashes but keeps the query. Otherwise it takes the
  // first non-blank path, and with none it returns the fixed default path.
  const Case cases[] = {
      {"product match wins", {conn("other", "/a"), conn(" ostrel ", "//b/c?x=1")}, "b/c?x=1"},
      {"blank path skipped", {conn("ostrel", "  "), conn("x", "///d")}, "d"},
      {"no match: first with a path", {conn("x", ""), conn("y", "/e")}, "e"},
      {"none", {conn("ostrel", " ")}, "client-api/v1/download-awg-key"},
      {"empty", {}, "client-api/v1/download-awg-key"},
  };
  for (const auto& c : cases) {
    models::AppConfig cfg;
    cfg.ProductName = "ostrel";
    cfg.Connections = c.conns;
    EXPECT_EQ(config::AWGRelativePath(cfg), c.want) << c.name;
  }
}

TEST(Lookups, TransportAndKeyTypeMatching) {
  models::AppConfig plain;
  plain.Connections = {conn("a", "p")};
  // A connection without a VPN type counts as AWG. VPN types are compared after trimming and
  // ignoring case, on both the query and the stored value.
  EXPECT_TRUE(config::HasVPNType(plain, "AWG "));
  EXPECT_FALSE(config::HasVPNType(plain, "vless"));
  models::AppConfig mixed;
  mixed.Connections = {conn("a", "p", " VLess"), conn("b", "p", "awg")};
  EXPECT_TRUE(config::HasVPNType(mixed, "vless"));
  EXPECT_TRUE(config::IsVLESS(mixed.Connections[0]));
  EXPECT_FALSE(config::IsVLESS(mixed.Connections[1]));

  // Key type matching is exact, with no trimming and case-sensitive, unlike the product match in
  // AWGRelativePath.
  EXPECT_TRUE(config::ConnectionByKeyType(mixed, "b"));
  EXPECT_FALSE(config::ConnectionByKeyType(mixed, " b"));
  EXPECT_FALSE(config::ConnectionByKeyType(mixed, "B"));
}

TEST(Lookups, LocalizedText) {
  models::LocalizedText t{{"en", "Hello"}, {"ru", "Привет"}, {"tr", ""}};
  // An empty translation falls back to the "en" entry just like a missing one; without an "en"
  // entry the result is empty.
  EXPECT_EQ(config::Lookup(t, "ru"), "Привет");
  EXPECT_EQ(config::Lookup(t, "tr"), "Hello");
  EXPECT_EQ(config::Lookup(t, "de"), "Hello");
  EXPECT_EQ(config::Lookup(models::LocalizedText{{"ru", "x"}}, "de"), "");
}

}  // namespace

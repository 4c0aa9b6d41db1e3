// Remote documents from a hostile or broken source: bodies that inflate or run on without end
// fail their source at the document limit, within the fetch deadline and in bounded memory,
// and the next source or the built-in default takes over.

#include <gtest/gtest.h>

#include "core/config/config.h"
#include "core/countries/countries.h"
#include "core/faq/faq.h"
#include "core/models/json.h"
#include "httpclient/hostile.h"
#include "httpclient/test_server.h"
#include "platform/test_env.h"

namespace {

using namespace std::chrono_literals;

class HostileSources : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = config::SourceBaseURLs(); }
  void TearDown() override {
    config::SetSourceBaseURLs(saved_);
    config::SetFetchTimeout(5000ms);
  }
  testsupport::TestServer server;
  testenv::ScopedEnv noOverride{"AWG_CONFIG_URL", std::nullopt};
  std::vector<std::string> saved_;
};

// Each document kind behind three hostile sources (a 1 GiB gzip bomb, an endless chunked
// answer, a 100 MB JSON array), read in a child process of its own: every source fails at the
// document limit (not at its deadline, made long here so that a slow machine cannot hide a
// missing limit), the built-in default comes back, and the child stays small.
TEST_F(HostileSources, OversizedDocumentsFailTheirSourcesInBoundedMemory) {
  for (const char* doc : {"config.json", "country-list.json", "help-config.json"}) {
    std::string tail = std::string("/elmarin/desktop/") + doc;
    hostile::ServeGzipBomb(server.srv, "/bomb" + tail, 200, 1024);
    hostile::ServeEndless(server.srv, "/endless" + tail, 200, R"({"topics":[)");
    hostile::ServeRepeated(server.srv, "/array" + tail, 200, R"({"countries":[)", "0,", 50'000'000,
                           "0]}");
  }
  server.Start();
  config::SetSourceBaseURLs({server.URL("/bomb/"), server.URL("/endless/"), server.URL("/array/")});
  config::SetFetchTimeout(std::chrono::seconds(60));
  for (const char* base : {"/bomb", "/endless", "/array"}) {
    auto direct =
        config::FetchDocument(common::Context::Background(),
                              server.URL(std::string(base) + "/elmarin/desktop/config.json"));
    ASSERT_FALSE(direct) << base;
    EXPECT_EQ(direct.error().Text(), "response body too large (limit 2097152 bytes)") << base;
  }

  struct Case {
    const char* name;
    std::function<std::string()> load;
    std::string fallback;
  } cases[] = {
      {"configuration",
       [] {
         auto cfg = config::LoadAppConfig(common::Context::Background(), "elmarin");
         return cfg.ProductName + " connections=" + std::to_string(cfg.Connections.size());
       },
       "elmarin connections=1"},
      {"countries",
       [] {
         auto list = countries::LoadCountries(common::Context::Background(), "elmarin");
         return "countries=" + std::to_string(list ? list->size() : 0);
       },
       "countries=35"},
      {"help",
       [] { return models::Marshal(faq::LoadFAQConfig(common::Context::Background(), "elmarin")); },
       R"({"main_description":"","topics":null})"},
  };
  for (const auto& tc : cases) {
    auto m = hostile::MeasureInChild(tc.load);
    ASSERT_TRUE(m.finished) << tc.name << (m.memoryBlown ? ": memory grew past the guard" : "");
    EXPECT_EQ(m.text, tc.fallback) << tc.name;
    EXPECT_LT(m.peakGrowthKB, 48 * 1024) << tc.name;
  }
}

// A compressed document that arrives slowly and never ends is cut by the fetch deadline while
// it is being decoded; the next source answers.
TEST_F(HostileSources, DeadlineHoldsWhileASlowBodyIsDecoded) {
  server.srv.Get("/slow/ostrel/desktop/config.json", [](const httplib::Request&,
                                                        httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_chunked_content_provider("application/json", [](size_t off, httplib::DataSink& sink) {
      if (off == 0) return sink.write(hostile::gzipHeader().data(), hostile::gzipHeader().size());
      std::this_thread::sleep_for(50ms);
      return sink.write(hostile::zeroMiBBlock().data(), 64);  // a sliver of a block
    });
  });
  server.srv.Get("/good/ostrel/desktop/config.json",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.set_content(R"({"api_base_url":"https://good/"})", "application/json");
                 });
  server.Start();
  config::SetSourceBaseURLs({server.URL("/slow/"), server.URL("/good/")});
  config::SetFetchTimeout(1000ms);
  auto start = std::chrono::steady_clock::now();
  auto cfg = config::LoadAppConfig(common::Context::Background(), "ostrel");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(cfg.APIBaseURL, "https://good/");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4000ms);
}

}  // namespace

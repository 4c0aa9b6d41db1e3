/*
 * Tests loading of the country list and the help catalogue from a local HTTP server registered as
 * three ordered sources. The fixture points the source list at /s1/, /s2/ and /s3/ and shortens
 * the fetch timeout, then restores both, so each test controls which source answers. The results
 * show that the loaders take the first source whose body decodes and treat a decoded empty
 * document as final. When every source fails, they fall back to a built-in list chosen by product.
 */
#include <gtest/gtest.h>

#include "config/test_server.h"
#include "core/config/config.h"
#include "core/countries/countries.h"
#include "core/faq/faq.h"
#include "core/models/json.h"

namespace {

using namespace std::chrono_literals;

class Catalogues : public ::testing::Test {
 protected:
  void SetUp() override {
    // The global source list is saved so TearDown can give later tests their original URLs back.
    saved_ = config::SourceBaseURLs();
    config::SetSourceBaseURLs({srv.URL("/s1/"), srv.URL("/s2/"), srv.URL("/s3/")});
    // A short timeout keeps sources with no registered route from slowing the tests.
    config::SetFetchTimeout(400ms);
  }
  void TearDown() override {
    config::SetSourceBaseURLs(saved_);
    config::SetFetchTimeout(5000ms);
  }
  testsrv::Server srv;
  std::vector<std::string> saved_;
};

TEST_F(Catalogues, CountriesFromTheFirstDecodableSource) {
  // A 502 and a body that is a JSON array both fail their source; only the third source's object
  // decodes and supplies the single entry.
  srv.On("/s1/ostrel/desktop/country-list.json", testsrv::Reply{502, "bad gateway"});
  srv.On("/s2/ostrel/desktop/country-list.json", testsrv::Reply{200, "[1,2]"});
  srv.On("/s3/ostrel/desktop/country-list.json",
         testsrv::Reply{
             200, R"({"countries":[{"country_label":"🇩🇪 Германия","iso_country_code":"DE"}]})"});
  auto list = countries::LoadCountries(common::Context::Background(), "ostrel");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ISOCountryCode, "DE");
}

TEST_F(Catalogues, EmptyDocumentIsASuccessWithAnAbsentList) {
  srv.On("/s1/elmarin/desktop/country-list.json", testsrv::Reply{200, "{}"});
  srv.On("/s2/elmarin/desktop/country-list.json",
         testsrv::Reply{200, R"({"countries":[{"iso_country_code":"DE"}]})"});
  auto list = countries::LoadCountries(common::Context::Background(), "elmarin");
  // A document of {} ends the search: the second source is never requested, and the result is an
  // empty optional that marshals as null.
  EXPECT_FALSE(list);
  EXPECT_EQ(srv.Count("/s2/elmarin/desktop/country-list.json"), 0u);
  EXPECT_EQ(models::Marshal(list), "null");
}

TEST_F(Catalogues, BuiltInListsWhenEverySourceFails) {
  // No routes are registered, so every source fails and the built-in list for each product is
  // used. One product has 35 entries sorted by ISO code, another has an empty but present list,
  // and a third has none at all.
  auto elmarin = countries::LoadCountries(common::Context::Background(), "elmarin");
  ASSERT_TRUE(elmarin);
  ASSERT_EQ(elmarin->size(), 35u);
  EXPECT_EQ(elmarin->front().ISOCountryCode, "AE");
  EXPECT_EQ(elmarin->front().CountryLabel, "🇦🇪 ОАЭ");
  EXPECT_EQ(elmarin->back().CountryLabel, "🇺🇸 США");
  EXPECT_TRUE(std::is_sorted(elmarin->begin(), elmarin->end(), [](const auto& a, const auto& b) {
    return a.ISOCountryCode < b.ISOCountryCode;
  }));
  auto brevant = countries::LoadCountries(common::Context::Background(), "brevant");
  ASSERT_TRUE(brevant);
  EXPECT_TRUE(brevant->empty());
  EXPECT_EQ(models::Marshal(brevant), "[]");
  EXPECT_FALSE(countries::LoadCountries(common::Context::Background(), "ostrel"));
}

TEST_F(Catalogues, HelpCatalogueAndItsBuiltInFallbacks) {
  srv.On("/s2/ostrel/desktop/help-config.json", testsrv::Reply{200, R"({"main_description":"Help",
      "topics":[{"id":"t1","title":"Start","questions":[
        {"id":"q1","title":"How?","type":"text","text":"Line 1\nLine 2"},
        {"id":"q2","title":"Where?","type":"link","text":"See","link":"https://x/y"}]}]})"});
  // Only /s2/ has a route, so /s1/ fails first. A question without a link field gets an empty
  // optional, which marshals back as an explicit null.
  auto help = faq::LoadFAQConfig(common::Context::Background(), "ostrel");
  EXPECT_EQ(help.MainDescription, "Help");
  ASSERT_TRUE(help.Topics);
  ASSERT_TRUE((*help.Topics)[0].Questions);
  const auto& qs = *(*help.Topics)[0].Questions;
  EXPECT_FALSE(qs[0].Link);
  EXPECT_EQ(qs[0].Text, "Line 1\nLine 2");
  EXPECT_EQ(qs[1].Link.value_or(""), "https://x/y");
  EXPECT_NE(models::Marshal(help).find(R"("link":null)"), std::string::npos);

  // Built-in help exists for some products; an unknown product gets an empty description and a
  // null topic list.
  auto brevant = faq::LoadFAQConfig(common::Context::Background(), "brevant");
  EXPECT_TRUE(brevant.MainDescription.starts_with("Собрали ответы"));
  EXPECT_EQ(models::Marshal(brevant.Topics), "[]");
  auto other = faq::LoadFAQConfig(common::Context::Background(), "nosuch");
  EXPECT_EQ(models::Marshal(other), R"({"main_description":"","topics":null})");
}

}  // namespace

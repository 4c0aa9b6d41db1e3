/*
 * Checks how the model records read and write JSON. Reading accepts numbers or quoted numbers for
 * prices and fails the whole read on strictly mismatched kinds, naming the failing field. Keys
 * match without case, and a later duplicate wins. Writing tells null apart from omitted fields,
 * escapes HTML characters, repairs UTF-8 and formats floats. Further tests cover malformed and
 * deeply nested input, APIError used as a wrapped error, %v formatting and an AppConfig round
 * trip. Each test drives Unmarshal and Marshal and compares exact text.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/format.h"
#include "core/models/records.h"

using namespace models;

TEST(Records, PriceRubReadsNumberOrQuotedNumber) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<double> price;
  } cases[] = {
      {R"({"price_rub":"199"})", true, 199},
      {R"({"price_rub":199})", true, 199},
      {R"({"price_rub":199.0})", true, 199},
      {R"({"price_rub":"12.5"})", true, 12.5},
      {R"({"price_rub":null})", true, std::nullopt},
      {R"({})", true, std::nullopt},
      {R"({"price_rub":""})", false, std::nullopt},
      {R"({"price_rub":"abc"})", false, std::nullopt},
      {R"({"price_rub":true})", false, std::nullopt},
      {R"({"price_rub":[1]})", false, std::nullopt},
      {R"({"price_rub":"1e400"})", false, std::nullopt},
      {R"({"price_rub":"NaN"})", false, std::nullopt},
  };
  // An empty string, non-numeric text, a value like "1e400" that overflows double, and "NaN" each
  // fail the whole read instead of leaving the price empty.
  for (const auto& c : cases) {
    auto r = Unmarshal<Request>(c.json);
    ASSERT_EQ(r.has_value(), c.ok) << c.json;
    if (!c.ok) continue;
    ASSERT_EQ(r->PriceRub.has_value(), c.price.has_value()) << c.json;
    if (c.price) {
      // The parsed number sits in Value. EXPECT_DOUBLE_EQ allows the small rounding of values like
      // 12.5 written as text.
      EXPECT_DOUBLE_EQ(r->PriceRub->Value, *c.price) << c.json;
    }
  }
}

TEST(Records, StrictKindsFailTheWholeRead) {
  const char* bad[] = {
      R"({"number_of_available_keys":2.5})",
      R"({"number_of_available_keys":1e2})",
      R"({"number_of_available_keys":"2"})",
      R"({"number_of_available_keys":9223372036854775808})",
      R"({"is_brand_new":"true"})",
      R"({"public_request_id":5})",
      R"({"user":"x"})",
      R"({"user":{"email":1}})",
      R"([])",
      R"("text")",
  };
  // The integer field refuses fractions, exponents, quoted digits and one past INT64_MAX. The
  // remaining documents fail on the wrong kind in other fields or at the top level.
  for (const char* j : bad) EXPECT_FALSE(Unmarshal<Request>(j).has_value()) << j;

  // INT64_MAX itself still reads, and key_limit takes negative numbers.
  auto r = Unmarshal<Request>(R"({"number_of_available_keys":9223372036854775807,"key_limit":-3})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->NumberOfAvailableKeys, INT64_MAX);
  EXPECT_EQ(r->KeyLimit, -3);
}

TEST(Records, TypeErrorNamesTheField) {
  auto r = Unmarshal<DefaultResponse>(R"({"data":{"request":{"key_limit":"x"}}})");
  ASSERT_FALSE(r.has_value());
  // The field path is the record type name followed by the JSON keys down to the failing one.
  EXPECT_EQ(r.error().Text(),
            "json: cannot unmarshal string into field DefaultResponse.data.request.key_limit of "
            "type int64");
}

TEST(Records, KeysMatchWithoutCaseAndLaterDuplicateWins) {
  auto r = Unmarshal<Request>(
      R"({"PUBLIC_REQUEST_ID":"a","public_request_id":"b","Public_Request_Id":"c","unknown":{"x":[1,2]}})");
  ASSERT_TRUE(r.has_value());
  // All three spellings match public_request_id and the last, "c", wins. The unknown key is
  // skipped together with its nested value.
  EXPECT_EQ(r->PublicRequestID, "c");

  // A null after a value leaves a plain field as it is but empties a may-be-null field.
  auto q =
      Unmarshal<Request>(R"({"payment_link":"x","payment_link":null,"alias":"a","ALIAS":null})");
  ASSERT_TRUE(q.has_value());
  // The plain string keeps "x" after the null. Alias is reset by the null even though that key is
  // spelled "ALIAS".
  EXPECT_EQ(q->PaymentLink, "x");
  EXPECT_FALSE(q->Alias.has_value());

  // Unicode simple folding: KELVIN SIGN matches "k".
  auto k = Unmarshal<ChangeServerRequest>(
      "{\"\xE2\x84\xAA"
      "ey_type\":\"t\"}");
  ASSERT_TRUE(k.has_value());
  // The key still reaches KeyType, so matching uses Unicode folding rather than ASCII-only
  // lowercasing.
  EXPECT_EQ(k->KeyType, "t");
}

TEST(Records, NullVersusAbsentOnWriting) {
  // Request: alias may be null and is not omitted -> written as null.
  auto r = Unmarshal<Request>(R"({"public_request_id":"p"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Alias.has_value());
  // Fields come out in declaration order. Optionals that are not marked for omission are written
  // as null.
  EXPECT_EQ(
      Marshal(*r),
      R"({"public_request_id":"p","simplified_status":"","paid_until":"","payment_link":"","alias":null,"is_brand_new":false,"number_of_available_keys":0,"key_limit":0,"user":{"email":""},"auto_renewal":null,"price_rub":null,"period":null,"period_name":null})");

  // UserData: alias and auto_renewal are omitted when absent, kept when present (even false).
  UserData u;
  u.Email = "e";
  EXPECT_EQ(
      Marshal(u),
      R"({"email":"e","public_request_id":"","simplified_status":"","paid_until":"","payment_link":"","is_brand_new":false})");
  u.AutoRenewal = false;
  u.Alias = "";
  // Presence, not value, decides: an empty alias and a false auto_renewal are both written.
  EXPECT_NE(Marshal(u).find(R"("alias":"")"), std::string::npos);
  EXPECT_NE(Marshal(u).find(R"("auto_renewal":false)"), std::string::npos);
}

TEST(Records, OmittedWhenEmpty) {
  GetOTPCodeRequest req{"a@b.c", "login", ""};
  // The empty referral code is left out; once set, it is written last, in declaration order.
  EXPECT_EQ(Marshal(req), R"({"email":"a@b.c","reason":"login"})");
  req.ReferralCode = "X1";
  EXPECT_EQ(Marshal(req), R"({"email":"a@b.c","reason":"login","referral_code":"X1"})");

  // The absent second member of GetOTPCodeResponse is omitted, while DefaultResponse writes null
  // for both of its members.
  EXPECT_EQ(Marshal(GetOTPCodeResponse{"ok", std::nullopt}), R"({"data":"ok"})");
  EXPECT_EQ(Marshal(DefaultResponse{}), R"({"data":null,"error":null})");
  EXPECT_EQ(Marshal(Preferences{}), "{}");
  EXPECT_EQ(Marshal(AWGConfig{}), "{}");
}

TEST(Records, HtmlSafeEscapingAndSortedMaps) {
  Preferences p;
  p.SettingValues["z"] = "1";
  p.SettingValues["a"] = "<b>&\"\n\x01";
  EXPECT_EQ(Marshal(p), R"({"setting_values":{"a":"\u003cb\u003e\u0026\"\n\u0001","z":"1"}})");
  auto back = Unmarshal<Preferences>(Marshal(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->SettingValues, p.SettingValues);

  // Invalid UTF-8 is written as U+FFFD, U+2028 escaped.
  EXPECT_EQ(Marshal(std::string("a\xff"
                                "b\xE2\x80\xA8")),
            R"("a\ufffdb\u2028")");
  // Overlong forms, surrogates and code points above U+10FFFF are invalid too: one U+FFFD per
  // byte, never a smuggled "/" or a lone surrogate in the file.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    std::string want = "\"";
    for (size_t i = 0; bad[i]; ++i) want += "\\ufffd";
    EXPECT_EQ(Marshal(std::string(bad)), want + "\"") << bad;
  }
}

TEST(Records, IndentedForm) {
  Preferences p;
  p.SelectedKeyType = "k";
  p.SettingValues["s"] = "v";
  EXPECT_EQ(
      MarshalIndent(p),
      "{\n  \"selected_key_type\": \"k\",\n  \"setting_values\": {\n    \"s\": \"v\"\n  }\n}");
  HelpConfig h;
  h.Topics.emplace();
  // A present but empty list is written as [], while an absent one is written as null.
  EXPECT_EQ(MarshalIndent(h), "{\n  \"main_description\": \"\",\n  \"topics\": []\n}");
  EXPECT_EQ(Marshal(HelpConfig{}), R"({"main_description":"","topics":null})");
}

TEST(Records, Floats) {
  struct Case {
    double v;
    const char* json;
  } cases[] = {{199, "199"},    {12.5, "12.5"},           {0.000001, "0.000001"}, {1e-7, "1e-7"},
               {1e21, "1e+21"}, {123456789, "123456789"}, {-0.5, "-0.5"}};
  // The cases bracket the switch to exponent form: 0.000001 stays plain while 1e-7 does not, and
  // 123456789 stays plain while 1e21 gets "+21".
  for (const auto& c : cases) EXPECT_EQ(Marshal(FlexFloat64{c.v}), c.json) << c.v;
}

TEST(Records, BadDocuments) {
  const char* bad[] = {"",      "{",        "{\"a\":",          "nul", "{\"a\":1,}",
                       "{} {}", "\"\xff\"", "{\"email\":\"x\"", "[1,2"};
  for (const char* j : bad) EXPECT_FALSE(Unmarshal<User>(j).has_value()) << j;
  // Empty input fails with this exact text.
  EXPECT_EQ(Unmarshal<User>("").error().Text(), "unexpected end of JSON input");

  std::string deep(100000, '[');
  auto r = Unmarshal<User>(deep);
  // 100000 unclosed brackets must fail.
  ASSERT_FALSE(r.has_value());
  std::string deepObj;
  for (int i = 0; i < 900; ++i) deepObj += "{\"x\":";
  deepObj += "1";
  for (int i = 0; i < 900; ++i) deepObj += "}";
  // 900 properly closed nested objects under the unknown key "x" are accepted.
  EXPECT_TRUE(Unmarshal<User>(deepObj).has_value());
  // A top-level null reads as the empty record, as the reference decoder does.
  EXPECT_TRUE(Unmarshal<User>("null").has_value());
}

TEST(Records, APIErrorIsAnErrorValue) {
  APIError e{"request_deleted", "Request was deleted"};
  EXPECT_EQ(ErrorText(e), "API Error [request_deleted]: Request was deleted");
  // An empty optional gives empty text.
  EXPECT_EQ(ErrorText(std::optional<APIError>{}), "");
  common::Error wrapped = common::Errorf("failed to get request: %w", AsError(e));
  EXPECT_EQ(wrapped.Text(),
            "failed to get request: API Error [request_deleted]: Request was deleted");
  // As<APIError> finds the APIError through the %w wrapping, so callers can read its Code.
  const APIError* found = wrapped.As<APIError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, "request_deleted");
}

TEST(Records, FormatWithFieldNames) {
  Connection c;
  c.Title = "Main";
  c.KeyType = "k1";
  std::vector<Connection> list{c};
  // %+v prints field names, <nil> for empty optionals and nothing for empty strings; %v prints the
  // values alone.
  EXPECT_EQ(common::Sprintf("%+v", list),
            "[{Title:Main LocalizedTitle:<nil> RelativePath: RelativePathVLESS: KeyType:k1 "
            "VPNType: IsLocalRoutingAvailable:false LocalRoutingLink:<nil>}]");
  EXPECT_EQ(common::Sprintf("%v", User{"a@b"}), "{a@b}");
}

TEST(Records, AppConfigRoundTrip) {
  const char* doc =
      R"({"product_name":"ostrel","api_base_url":"https://x/","connections":[{"title":"A","localized_title":{"en":"A"},"relative_path":"p","key_type":"a","is_local_routing_available":true,"local_routing_link":null}],"settings":[{"key":"vpn_type","type":"select","title":"T","default_value":"awg","select_options":[{"label":"L","value":"awg"}]}],"update_info":{"available_version":"1.2","download_url":"u"},"config_refresh_interval_minutes":30,"extra":1})";
  auto c = Unmarshal<AppConfig>(doc);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // LocalizedTitle is optional, hence the arrow.
  EXPECT_EQ(c->Connections.at(0).LocalizedTitle->at("en"), "A");
  EXPECT_EQ(c->Settings.at(0).SelectOptions.at(0).Value, "awg");
  EXPECT_EQ(c->ConfigRefreshIntervalMinutes, 30);
  auto again = Unmarshal<AppConfig>(Marshal(*c));
  ASSERT_TRUE(again.has_value());
  // The second writing is compared with the first, not with the input, because the unknown "extra"
  // key is dropped on reading.
  EXPECT_EQ(Marshal(*again), Marshal(*c));
  EXPECT_EQ(Marshal(*c).find("raw"), std::string::npos);
}

// The client against the service simulator, started as a child process on loopback (the
// simulator is a tool of the Linux build).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "api/client_test_support.h"
#include "core/api/client.h"
#include "devservice/devservice_process.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using apitest::apiError;
using apitest::bg;
using apitest::clientFor;

// One simulator for the whole suite; each test makes its own accounts.
class ServiceTest : public ::testing::Test {
 protected:
  // The simulator is started once for the suite and told to accept the one-time code 4321, the
  // right code in EmailSignInWithOneTimeCode. service_ stays null until this runs.
  static void SetUpTestSuite() { service_ = new testsupport::DevService({"--otp-code", "4321"}); }
  // Deleting the simulator stops it after the last test; the pointer is then reset to null so no
  // dangling address is left behind.
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // Clears any canned answers that a test left pending, for example after a failed ASSERT stopped
  // it before the faulted call, so they cannot reach the next test.
  void TearDown() override { service_->Admin("clear-faults"); }

  // Valid only between SetUpTestSuite and TearDownTestSuite; service_ is dereferenced without a
  // check.
  static testsupport::DevService& svc() { return *service_; }
  // A new account; returns its public request id.
  static std::string newAccount(json fields = json::object()) {
    static int n = 0;
    if (!fields.contains("email")) fields["email"] = "user" + std::to_string(++n) + "@example.org";
    // The admin answer is parsed, and its public_request_id is converted to std::string. If the
    // field is absent or not a string, the json conversion throws and the test fails.
    return json::parse(svc().Admin("accounts", fields.dump()))["public_request_id"];
  }
  // Per-path request counts kept by the simulator. A path never called is absent from the object
  // and counts as 0 through value().
  static int64_t hits(const std::string& path) {
    auto counts = json::parse(svc().AdminGet("requests"));
    return counts.value(path, int64_t{0});
  }
  // Queues a canned answer at the simulator; the tests below use the keys endpoint, status, body,
  // content_type, code, message, delay_ms and times.
  static void fault(json f) { svc().Admin("fault", f.dump()); }

  static testsupport::DevService* service_;
};
testsupport::DevService* ServiceTest::service_ = nullptr;

// Follows the sign-in path: request a code, send a wrong one, send the configured one, then read
// the new request back by its id.
TEST_F(ServiceTest, EmailSignInWithOneTimeCode) {
  auto c = clientFor(svc().URL());
  auto sent = c->GetOTPCode(bg(), "new.user@example.org", "login", "");
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->Data, "ok");
  EXPECT_FALSE(sent->Error);

  // 0000 differs from the 4321 given at start-up, so the service refuses it. The test checks both
  // the parsed code and the full "API Error [code]: message" text.
  auto wrong = c->CheckOTPCode(bg(), "new.user@example.org", "0000");
  ASSERT_FALSE(wrong);
  ASSERT_NE(apiError(wrong.error()), nullptr) << wrong.error().Text();
  EXPECT_EQ(apiError(wrong.error())->Code, "invalid_otp_code");
  EXPECT_EQ(wrong.error().Text(), "API Error [invalid_otp_code]: Неверный код");

  // The wrong try does not use the code up.
  auto ok = c->CheckOTPCode(bg(), "new.user@example.org", "4321");
  ASSERT_TRUE(ok) << ok.error().Text();
  // Data and its Request are both optional, so both are checked before Request is dereferenced.
  ASSERT_TRUE(ok->Data && ok->Data->Request);
  const auto& req = *ok->Data->Request;
  EXPECT_EQ(req.SimplifiedStatus, "trial");
  EXPECT_EQ(req.User.Email, "new.user@example.org");
  EXPECT_FALSE(req.PublicRequestID.empty());
  EXPECT_FALSE(req.Alias);

  auto again = c->GetRequest(bg(), req.PublicRequestID);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Data->Request->PublicRequestID, req.PublicRequestID);

  // The malformed address comes back as an API error with the service's code invalid_email.
  auto bad = c->GetOTPCode(bg(), "not-an-address", "login", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(apiError(bad.error())->Code, "invalid_email");
}

// Reads one account back through its fields, then the same client asks for an unknown id, the
// account over its device limit, and the account after deletion.
TEST_F(ServiceTest, GetRequestMapsServiceErrors) {
  auto c = clientFor(svc().URL(), "device-A");
  // price_rub is given as a string and period as a number. PriceRub is then read as the value 199
  // and Period as 1.
  std::string id = newAccount({{"price_rub", "199"}, {"period", 1}, {"period_name", "месяц"}});
  auto r = c->GetRequest(bg(), id);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->Data->Request->PriceRub);
  EXPECT_EQ(r->Data->Request->PriceRub->Value, 199);
  EXPECT_EQ(r->Data->Request->Period.value_or(0), 1);
  // This test sets no key_limit, so 3 is the limit the simulator gives a new account.
  EXPECT_EQ(r->Data->Request->KeyLimit, 3);

  auto unknown = c->GetRequest(bg(), "no-such-request");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(apiError(unknown.error())->Code, "request_not_found");

  // Once the limit is marked as exceeded, even reading the request fails with key_limit_exceeded.
  svc().Admin("exceed-device-limit", json{{"public_request_id", id}}.dump());
  auto limited = c->GetRequest(bg(), id);
  ASSERT_FALSE(limited);
  ASSERT_NE(apiError(limited.error()), nullptr);
  EXPECT_EQ(apiError(limited.error())->Code, "key_limit_exceeded");

  svc().Admin("delete", json{{"public_request_id", id}}.dump());
  auto deleted = c->GetRequest(bg(), id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(apiError(deleted.error())->Code, "request_deleted");
}

TEST_F(ServiceTest, IdsWithReservedCharactersArriveAsOneValue) {
  // The id contains &, space, +, =, / and ?, each of which would split or end a query if sent
  // unescaped. Getting the same id back shows it travelled as one value.
  std::string id = newAccount({{"public_request_id", "a&b c+d=e/?"}});
  auto c = clientFor(svc().URL());
  auto r = c->GetRequest(bg(), id);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Data->Request->PublicRequestID, "a&b c+d=e/?");
  auto cfg = c->DownloadAWGKey(bg(), id, "", "N L&x", false);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // The account's stored iso_country_code shows exactly what the download sent for "N L&x".
  auto acc = json::parse(svc().AdminGet("accounts"));
  for (const auto& a : acc["accounts"]) {
    if (a["public_request_id"] == id) {
      EXPECT_EQ(a["iso_country_code"], "N L&x");
    }
  }
}

// Without force, a download first checks the request's state and refuses non-trial, non-paid
// requests itself, without calling the download path.
TEST_F(ServiceTest, DownloadChecksTheRequestStateFirst) {
  auto c = clientFor(svc().URL(), "device-dl");
  std::string id = newAccount();
  auto cfg = c->DownloadAWGKey(bg(), id, "", "NL", false);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // A successful download returns the configuration text as is: an [Interface] section with an
  // Endpoint line.
  EXPECT_TRUE(cfg->RawConfig.starts_with("[Interface]\n")) << cfg->RawConfig;
  EXPECT_NE(cfg->RawConfig.find("Endpoint = "), std::string::npos);

  // action is the admin command and patch holds its extra fields. text is the exact expected
  // error. An empty code marks a client-side refusal with no API error behind it.
  struct Case {
    const char* action;
    json patch;
    std::string text;
    std::string code;
  } cases[] = {
      {"block", {}, "request is not a trial or paid", ""},
      {"expire", {}, "request is not a trial or paid", ""},
      {"account", {{"simplified_status", "Paid"}}, "request is not a trial or paid", ""},
      {"account",
       {{"simplified_status", "deleted"}},
       "API Error [request_deleted]: ",
       "request_deleted"},
  };
  // Each case uses a new account so the states do not pile up. The download path's hit count must
  // be the same before and after, proving the client stopped after the state check. "Paid" with a
  // capital letter is refused like block and expire, so the status comparison is case-sensitive.
  for (const auto& tc : cases) {
    std::string other = newAccount();
    json body = tc.patch;
    body["public_request_id"] = other;
    svc().Admin(tc.action, body.dump());
    int64_t before = hits("/client-api/v1/download-awg-key");
    auto r = c->DownloadAWGKey(bg(), other, "", "", false);
    ASSERT_FALSE(r) << tc.action;
    EXPECT_EQ(r.error().Text(), tc.text) << tc.action;
    if (!tc.code.empty()) {
      EXPECT_EQ(apiError(r.error())->Code, tc.code);
    }
    EXPECT_EQ(hits("/client-api/v1/download-awg-key"), before) << "download path was called";
  }

  // A request the service deleted fails in the state check with the service's own error.
  std::string gone = newAccount();
  // Reaches the same request_deleted outcome as the last table case, this time through the delete
  // command instead of a status patch.
  svc().Admin("delete", json{{"public_request_id", gone}}.dump());
  auto r = c->DownloadAWGKey(bg(), gone, "", "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(apiError(r.error())->Code, "request_deleted");

  // A forced download skips the check: the service itself answers for the blocked request.
  std::string blocked = newAccount();
  svc().Admin("block", json{{"public_request_id", blocked}}.dump());
  // With force set, the state check is skipped. The blocked request reaches the download endpoint,
  // and the service's own blocked code comes back instead of the client's "not a trial or paid"
  // text.
  r = c->DownloadAWGKey(bg(), blocked, "", "", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(apiError(r.error())->Code, "blocked");
}

TEST_F(ServiceTest, ForcedDownloadBindsThisDeviceBeyondTheLimit) {
  // With key_limit 1, only device-one may download at first. device-two is refused until it
  // forces; then it holds the only key, 0 remain, and device-one can no longer read the request.
  std::string id = newAccount({{"key_limit", 1}});
  auto first = clientFor(svc().URL(), "device-one");
  auto second = clientFor(svc().URL(), "device-two");
  ASSERT_TRUE(first->DownloadAWGKey(bg(), id, "", "", false));

  auto refused = second->DownloadAWGKey(bg(), id, "", "", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(apiError(refused.error())->Code, "key_limit_exceeded");

  auto forced = second->DownloadAWGKey(bg(), id, "", "", true);
  ASSERT_TRUE(forced) << forced.error().Text();
  auto now = second->GetRequest(bg(), id);
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_EQ(now->Data->Request->NumberOfAvailableKeys, 0);
  EXPECT_FALSE(first->GetRequest(bg(), id));  // the first device lost its place
}

TEST_F(ServiceTest, CountriesAndServerChange) {
  auto c = clientFor(svc().URL());
  auto list = c->GetCountries(bg());
  ASSERT_TRUE(list) << list.error().Text();
  // The result holds an optional list, so both layers are checked: *list is the optional and
  // **list the vector.
  ASSERT_TRUE(*list);
  ASSERT_FALSE((*list)->empty());
  EXPECT_EQ((*list)->front().ISOCountryCode, "NL");
  EXPECT_EQ((*list)->front().CountryLabel, "🇳🇱 Нидерланды");

  std::string id = newAccount();
  // Checks a move to DE for the ostrel key type; the download before and after the change shows
  // its effect.
  auto check = c->CheckChangeServer(bg(), id, "ostrel", "DE");
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_TRUE(check->Data && check->Data->IsChangeServerAvailable);

  auto before = c->DownloadAWGKey(bg(), id, "", "", false);
  ASSERT_TRUE(before);
  auto change = c->ChangeServer(bg(), id, "ostrel", "DE");
  ASSERT_TRUE(change) << change.error().Text();
  EXPECT_TRUE(change->Data && change->Data->Success);
  auto after = c->DownloadAWGKey(bg(), id, "", "", false);
  ASSERT_TRUE(after);
  // A changed server must produce a different configuration; comparing the raw texts before and
  // after shows it.
  EXPECT_NE(before->RawConfig, after->RawConfig);

  svc().Admin("account",
              json{{"public_request_id", id}, {"change_server_available", false}}.dump());
  // With the account's flag cleared, the check reports false and the change fails with
  // change_server_unavailable.
  check = c->CheckChangeServer(bg(), id, "", "");
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->Data->IsChangeServerAvailable);
  auto refused = c->ChangeServer(bg(), id, "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(apiError(refused.error())->Code, "change_server_unavailable");
}

// Each body is served for one call. The table separates an empty list (size 0), a null or missing
// list (-1, no value), a null or missing data object (an error), an error object, and a list of
// the wrong type (a decode failure).
TEST_F(ServiceTest, CountriesResponseShapes) {
  auto c = clientFor(svc().URL());
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: success
    int size;           // -1: absent list
  } cases[] = {
      {R"({"data":{"countries":[]}})", 200, "", 0},
      {R"({"data":{"countries":null}})", 200, "", -1},
      {R"({"data":{}})", 200, "", -1},
      {R"({"data":null})", 200, "empty countries response", 0},
      {R"({})", 200, "empty countries response", 0},
      {R"({"error":{"code":"maintenance","localized_message":"Позже"}})", 200,
       "API Error [maintenance]: Позже", 0},
      {R"({"data":{"countries":{"NL":"x"}}})", 200, "failed to decode response: ", 0},
  };
  for (const auto& tc : cases) {
    fault({{"endpoint", "countries"}, {"status", tc.status}, {"body", tc.body}, {"times", 1}});
    auto r = c->GetCountries(bg());
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << tc.body << ": " << r.error().Text();
      // has_value() tells an absent list from an empty one: null and a missing key give no list,
      // while [] gives a list of size 0.
      EXPECT_EQ(r->has_value() ? static_cast<int>((*r)->size()) : -1, tc.size) << tc.body;
    } else {
      ASSERT_FALSE(r) << tc.body;
      // Errors are compared by prefix, since a decode failure appends the decoder's own message
      // after "failed to decode response: ".
      EXPECT_TRUE(r.error().Text().starts_with(tc.error)) << r.error().Text();
    }
  }
}

// Every failed exchange, whatever its shape, becomes the error the callers look for.
TEST_F(ServiceTest, FailedAnswersMapToErrors) {
  auto c = clientFor(svc().URL());
  std::string id = newAccount();
  const std::string html = "<html><body><h1>404 Not Found</h1></body></html>";
  // Without a usable error object, the text is "API error (status N): " followed by the raw body:
  // HTML, a 201 outside 200, a null or string error, an empty body, or broken JSON. An error
  // object with code and localized_message becomes "API Error [code]: message" whatever the
  // status.
  struct Case {
    int status;
    std::string body;
    std::string contentType;
    std::string text;
    std::string code;
  } cases[] = {
      {404, html, "text/html", "API error (status 404): " + html, ""},
      {400, R"({"error":{"code":"bad","localized_message":"Плохо"}})", "application/json",
       "API Error [bad]: Плохо", "bad"},
      {403, R"({"error":{"code":"key_limit_exceeded","localized_message":"Limit"},"data":null})",
       "application/json", "API Error [key_limit_exceeded]: Limit", "key_limit_exceeded"},
      {201, R"({"data":{"request":{}}})", "application/json",
       R"(API error (status 201): {"data":{"request":{}}})", ""},
      {500, R"({"error":null})", "application/json", R"(API error (status 500): {"error":null})",
       ""},
      {500, R"({"error":"boom"})", "application/json",
       R"(API error (status 500): {"error":"boom"})", ""},
      {502, "", "text/plain", "API error (status 502): ", ""},
      {503, "[1,2", "application/json", "API error (status 503): [1,2", ""},
  };
  for (const auto& tc : cases) {
    fault({{"endpoint", "get-request"},
           {"status", tc.status},
           {"body", tc.body},
           {"content_type", tc.contentType},
           {"times", 1}});
    auto r = c->GetRequest(bg(), id);
    ASSERT_FALSE(r) << tc.status;
    EXPECT_EQ(r.error().Text(), tc.text);
    // apiError returns null for errors that carry no API code, so the expected code is empty in
    // those cases.
    const auto* e = apiError(r.error());
    EXPECT_EQ(e ? e->Code : "", tc.code) << tc.text;
  }
  // Here the simulator builds the error object itself from code and message, and the client maps
  // it the same way.
  fault({{"endpoint", "get-request"},
         {"status", 409},
         {"code", "busy"},
         {"message", "Занято"},
         {"times", 1}});
  auto r = c->GetRequest(bg(), id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "API Error [busy]: Занято");
}

TEST_F(ServiceTest, UndecodableSuccessBodiesFailTheCall) {
  auto c = clientFor(svc().URL());
  std::string id = newAccount();
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {"", false},
      {"not json", false},
      {R"({"data":{"request":{"number_of_available_keys":2.5}}})", false},
      {R"({"data":{"request":{"price_rub":""}}})", false},
      {R"({"data":{"request":{"public_request_id":5}}})", false},
      {R"({"data":{"request":{"price_rub":"199.5","PUBLIC_REQUEST_ID":"x"}},"extra":[1]})", true},
      {R"({"data":{"request":{"price_rub":199}},"error":{"code":"c","localized_message":"m"}})",
       true},
      {"null", false},  // decodes to nothing: an error, not an empty record
      {" null\r\n", false},
  };
  for (const auto& tc : cases) {
    fault({{"endpoint", "get-request"}, {"status", 200}, {"body", tc.body}, {"times", 1}});
    auto r = c->GetRequest(bg(), id);
    EXPECT_EQ(static_cast<bool>(r), tc.ok) << tc.body;
    if (!r) {
      EXPECT_TRUE(r.error().Text().starts_with("failed to decode response: ")) << r.error().Text();
    }
  }
  // A 200 record with an error object is the caller's to look at.
  fault({{"endpoint", "get-request"},
         {"status", 200},
         {"body", R"({"error":{"code":"blocked","localized_message":"m"}})"},
         {"times", 1}});
  // An error object in a 200 answer does not fail the call; it is returned in r->Error for the
  // caller to act on.
  auto r = c->GetRequest(bg(), id);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Error);
  EXPECT_EQ(r->Error->Code, "blocked");
}

TEST_F(ServiceTest, SlowServiceHitsTheTimeLimits) {
  std::string id = newAccount();
  // Two get-request answers are each delayed by 1500 ms: one for the client with its own 300 ms
  // limit, the other for a client bound by a 200 ms context.
  fault({{"endpoint", "get-request"}, {"delay_ms", 1500}, {"times", 2}});
  auto c = clientFor(svc().URL(), "device-1", 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c->GetRequest(bg(), id);
  ASSERT_FALSE(r);
  // 1200 ms is below the 1500 ms delay, so passing shows that the call was cut short instead of
  // waiting for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  std::string url = svc().URL() + "/client-api/v1/get-request?public_request_id=" + id;
  // Only the client's own limit adds "(Client.Timeout exceeded while awaiting headers)"; the
  // context deadline below ends with "context deadline exceeded" alone.
  EXPECT_EQ(r.error().Text(), "failed to execute request: Get \"" + url +
                                  "\": context deadline exceeded (Client.Timeout exceeded while "
                                  "awaiting headers)");

  auto patient = clientFor(svc().URL());
  auto ctx = common::Context::WithTimeout(bg(), 200ms);
  r = patient->GetRequest(ctx, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to execute request: Get \"" + url + "\": context deadline exceeded");
}

TEST_F(ServiceTest, TheServiceRefusesRequestsWithoutTheHeaders) {
  // With an empty device id, the service reports the X-Device-Id header as missing and answers
  // with missing_header.
  auto anonymous = clientFor(svc().URL(), "");
  auto r = anonymous->GetCountries(bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(apiError(r.error())->Code, "missing_header");
  EXPECT_EQ(r.error().Text(), "API Error [missing_header]: Missing required header X-Device-Id");
}

}  // namespace

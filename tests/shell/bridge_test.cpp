// The bridge's message handling: what the page sends is decoded, checked and dispatched, and
// every failure comes back as an error answer (never a crash or a lost call).

#include "shell/bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "shell/bind.h"
#include "shell/shell.h"

namespace {

using nlohmann::json;

// Strict JSON codec for the tests: a value of the wrong kind is an error, as in the record layer.
struct TestCodec {
  template <class T>
  static common::Result<T> Decode(std::string_view text) {
    // Parses without throwing, and the kind checks give the exact texts the malformed-call cases
    // expect. get<T> runs inside try, so other conversion failures, such as reading a map from a
    // non-object, come back as a Fail with the library's message.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return common::Fail("invalid JSON");
    try {
      if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) return common::Fail("want a text");
      } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) return common::Fail("want a boolean");
      } else if constexpr (std::is_integral_v<T>) {
        if (!j.is_number_integer()) return common::Fail("want an integer");
      }
      return j.get<T>();
    } catch (const std::exception& e) {
      return common::Fail(e.what());
    }
  }
  template <class T>
  static std::string Encode(const T& v) {
    return json(v).dump();
  }
};

// A small application object with every result shape a bound method may have.
class StandIn {
 public:
  std::string GetAppVersion() const { return "1.1.0.75"; }
  // Only code "1234" succeeds, giving "ok:" followed by the email.
  common::Result<std::string> CheckOTPCode(std::string email, std::string code) {
    if (code != "1234") return common::Fail("invalid code");
    return "ok:" + email;
  }
  // An empty key is the only failure; any other value is stored for GetSettingValues to return.
  common::Status UpdateSetting(const std::string& key, const std::string& value) {
    if (key.empty()) return common::Fail("unknown setting \"\"");
    settings[key] = value;
    return common::Ok();
  }
  void LogUI(const std::string& msg) { logged = msg; }
  std::map<std::string, std::string> GetSettingValues() { return settings; }
  int64_t Add(int64_t a, int64_t b) { return a + b; }
  // Always throws, to check that the bridge turns an exception into an error answer.
  bool Throws() { throw std::runtime_error("boom"); }
  std::string Slow() {
    // running counts calls in progress. The loop raises peak to now unless another thread already
    // stored a higher value, because compare_exchange_weak reloads seen on each failure.
    int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // The pause makes calls overlap when Handle runs them at the same time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    --running;
    return "slow";
  }
  // Atomic because Slow runs on several threads at once in the Handle test.
  std::atomic<int> running{0};
  std::atomic<int> peak{0};

  // Read and written only through Dispatch on the test thread.
  std::map<std::string, std::string> settings;
  std::string logged;
};

// Records what the shell was asked to do.
class FakeContext : public shell::Context {
 public:
  // Each operation appends a tag to ops in call order, so a test can compare the whole sequence.
  void EmitEvent(const std::string& name, const std::vector<std::string>& args) override {
    // Stored in the bridge's own event message form so that tests can parse it as the page would.
    events.push_back(shell::Bridge::EventMessage(name, args));
  }
  void WindowMinimise() override { ops.push_back("minimise"); }
  void WindowUnminimise() override { ops.push_back("unminimise"); }
  void WindowHide() override { ops.push_back("hide"); }
  void WindowShow() override { ops.push_back("show"); }
  void WindowSetAlwaysOnTop(bool on) override { ops.push_back(on ? "top:on" : "top:off"); }
  void WindowStartDrag() override { ops.push_back("drag"); }
  common::Status ClipboardSetText(const std::string& t) override {
    ops.push_back("clip:" + t);
    return common::Ok();
  }
  common::Status BrowserOpenURL(const std::string& url) override {
    // Uses the same URL rule as the shell, so a refused URL comes back as this error text.
    if (!shell::IsOpenableURL(url)) return common::Fail("refusing to open " + url);
    ops.push_back("open:" + url);
    return common::Ok();
  }
  void Quit() override { ops.push_back("quit"); }

  std::vector<std::string> ops;
  std::vector<std::string> events;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Binder<TestCodec, StandIn> bind(bridge, app);
    bind("GetAppVersion", &StandIn::GetAppVersion);
    bind("CheckOTPCode", &StandIn::CheckOTPCode);
    bind("UpdateSetting", &StandIn::UpdateSetting);
    bind("LogUI", &StandIn::LogUI);
    bind("GetSettingValues", &StandIn::GetSettingValues);
    bind("Add", &StandIn::Add);
    bind("Throws", &StandIn::Throws);
    bind("Slow", &StandIn::Slow);
  }
  json call(const std::string& message) {
    // Dispatch answers synchronously. The answer is parsed without throwing, so a non-JSON answer
    // fails the test instead of aborting it.
    std::string answer = bridge.Dispatch(message, ctx);
    json j = json::parse(answer, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << answer;
    return j;
  }

  StandIn app;
  shell::Bridge bridge;
  std::shared_ptr<FakeContext> ctx = std::make_shared<FakeContext>();
};

TEST_F(BridgeTest, AnswersCarryTheCallsIdAndResult) {
  // The answer echoes the caller's id next to the result.
  EXPECT_EQ(call(R"({"id":7,"method":"GetAppVersion","args":[]})"),
            json::parse(R"({"id":7,"result":"1.1.0.75"})"));
  // "args" may be left out for a method without arguments.
  EXPECT_EQ(call(R"({"id":8,"method":"GetAppVersion"})")["result"], "1.1.0.75");
  // 2 and 40 are decoded as integers, giving 42.
  EXPECT_EQ(call(R"({"id":9,"method":"Add","args":[2,40]})")["result"], 42);
  EXPECT_EQ(call(R"({"id":10,"method":"CheckOTPCode","args":["a@b.c","1234"]})")["result"],
            "ok:a@b.c");
}

TEST_F(BridgeTest, StatusAndVoidMethodsAnswerNullAndHaveTheirEffect) {
  // A successful Status and a void return both answer with a null result.
  EXPECT_EQ(call(R"({"id":1,"method":"UpdateSetting","args":["theme","dark"]})"),
            json::parse(R"({"id":1,"result":null})"));
  EXPECT_EQ(call(R"({"id":2,"method":"LogUI","args":["hello"]})")["result"], nullptr);
  EXPECT_EQ(app.logged, "hello");
  // Shows that the earlier UpdateSetting call stored its value.
  EXPECT_EQ(call(R"({"id":3,"method":"GetSettingValues","args":[]})")["result"],
            json::parse(R"({"theme":"dark"})"));
}

TEST_F(BridgeTest, MethodErrorsReachThePageAsTheirTextOnly) {
  // Only the failure text is sent, in an error field that takes the place of result.
  EXPECT_EQ(call(R"({"id":4,"method":"CheckOTPCode","args":["a@b.c","0000"]})"),
            json::parse(R"({"id":4,"error":"invalid code"})"));
  EXPECT_EQ(call(R"({"id":5,"method":"UpdateSetting","args":["","x"]})")["error"],
            "unknown setting \"\"");
  // A library exception inside a method does not cross the bridge as a crash.
  EXPECT_EQ(call(R"({"id":6,"method":"Throws","args":[]})")["error"], "Throws failed: boom");
}

TEST_F(BridgeTest, MalformedCallsGetClearErrors) {
  struct Case {
    const char* message;
    json id;
    const char* error;
  };
  // Rows follow the order of checks: JSON, object, numeric id, text method, list args, known
  // method, argument count, then each argument's kind with a one-based position. The id is null
  // until it has been read as a number, and echoed from then on.
  const Case cases[] = {
      {R"({"id":1,"method":"GetAppVersion",)", nullptr, "invalid message: not JSON"},
      {"", nullptr, "invalid message: not JSON"},
      {"\xff\xfe", nullptr, "invalid message: not JSON"},
      {R"([1,2,3])", nullptr, "invalid message: not an object"},
      {R"({"method":"GetAppVersion"})", nullptr, "invalid message: \"id\" must be a number"},
      {R"({"id":"7","method":"GetAppVersion"})", nullptr,
       "invalid message: \"id\" must be a number"},
      {R"({"id":1})", 1, "invalid message: \"method\" must be a text"},
      {R"({"id":1,"method":42})", 1, "invalid message: \"method\" must be a text"},
      {R"({"id":1,"method":"GetAppVersion","args":"x"})", 1,
       "invalid message: \"args\" must be a list"},
      {R"({"id":2,"method":"NoSuchMethod","args":[]})", 2, "unknown method \"NoSuchMethod\""},
      {R"({"id":3,"method":"shell.Explode","args":[]})", 3, "unknown method \"shell.Explode\""},
      {R"({"id":4,"method":"CheckOTPCode","args":["a@b.c"]})", 4,
       "wrong number of arguments for CheckOTPCode: got 1, want 2"},
      {R"({"id":5,"method":"GetAppVersion","args":[1]})", 5,
       "wrong number of arguments for GetAppVersion: got 1, want 0"},
      {R"({"id":6,"method":"CheckOTPCode","args":["a@b.c",1234]})", 6,
       "invalid argument 2 for CheckOTPCode: want a text"},
      {R"({"id":7,"method":"Add","args":[1,"2"]})", 7,
       "invalid argument 2 for Add: want an integer"},
      {R"({"id":8,"method":"Add","args":[{"a":1},2]})", 8,
       "invalid argument 1 for Add: want an integer"},
      {R"({"id":9,"method":"shell.WindowSetAlwaysOnTop","args":["yes"]})", 9,
       "invalid argument 1 for shell.WindowSetAlwaysOnTop: want a boolean"},
      {R"({"id":10,"method":"shell.ClipboardSetText","args":[]})", 10,
       "wrong number of arguments for shell.ClipboardSetText: got 0, want 1"},
  };
  for (const auto& c : cases) {
    json answer = call(c.message);
    EXPECT_EQ(answer["id"], c.id) << c.message;
    EXPECT_EQ(answer["error"], c.error) << c.message;
    EXPECT_FALSE(answer.contains("result")) << c.message;
  }
}

TEST_F(BridgeTest, DeeplyNestedMessagesAreRefusedWithoutRecursion) {
  // 100000 nested brackets must be refused with an error answer instead of being parsed to that
  // depth.
  std::string deep = R"({"id":1,"method":"LogUI","args":[)" + std::string(100000, '[') +
                     std::string(100000, ']') + "]}";
  EXPECT_EQ(call(deep)["error"], "invalid message: nested too deeply");
  // Brackets inside texts do not count.
  std::string text = R"({"id":2,"method":"LogUI","args":[")" + std::string(1000, '[') + R"("]})";
  EXPECT_EQ(call(text)["result"], nullptr);
  EXPECT_EQ(app.logged, std::string(1000, '['));
}

TEST_F(BridgeTest, ShellOperationsReachTheShell) {
  // shell.* calls have their arguments decoded and counted like bound methods before they reach
  // the context.
  call(R"({"id":1,"method":"shell.WindowMinimise","args":[]})");
  call(R"({"id":2,"method":"shell.WindowSetAlwaysOnTop","args":[true]})");
  call(R"({"id":3,"method":"shell.ClipboardSetText","args":["support info"]})");
  call(R"({"id":4,"method":"shell.BrowserOpenURL","args":["https://example.org/help"]})");
  call(R"({"id":5,"method":"shell.WindowStartDrag"})");
  call(R"({"id":6,"method":"shell.Quit"})");
  // Operations arrive in call order with their arguments.
  EXPECT_EQ(ctx->ops, (std::vector<std::string>{"minimise", "top:on", "clip:support info",
                                                "open:https://example.org/help", "drag", "quit"}));
  // A URL the context refuses answers with the context's error text.
  EXPECT_EQ(
      call(R"({"id":7,"method":"shell.BrowserOpenURL","args":["file:///etc/passwd"]})")["error"],
      "refusing to open file:///etc/passwd");
}

TEST_F(BridgeTest, HandleRunsCallsConcurrentlyAndAnswersEach) {
  // Handle answers through a callback rather than a return value, so answers are gathered under a
  // mutex and the promise is set when the eighth one arrives.
  std::mutex mu;
  std::vector<json> answers;
  std::promise<void> all;
  const int n = 8;
  for (int i = 0; i < n; ++i) {
    bridge.Handle(json{{"id", i}, {"method", "Slow"}, {"args", json::array()}}.dump(), ctx,
                  [&](std::string a) {
                    std::lock_guard lock(mu);
                    answers.push_back(json::parse(a));
                    if (answers.size() == n) all.set_value();
                  });
  }
  // Eight 200 ms calls would take 1.6 s one after another; the 10 s limit only guards against a
  // hang.
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The calls overlapped instead of running one after another.
  EXPECT_GT(app.peak.load(), 1);
  // Each id must come back exactly once, each with the slow result.
  std::set<int> ids;
  for (const auto& a : answers) {
    EXPECT_EQ(a["result"], "slow");
    ids.insert(a["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(n));
}

TEST(BridgeEvents, EventMessagesCarryPositionalArgs) {
  auto ctx = std::make_shared<FakeContext>();
  shell::ContextPtr base = ctx;
  // Extra arguments become positional JSON values, and no arguments gives an empty args list.
  shell::EventsEmit(base, "update_progress", "copy", 40);
  shell::EventsEmit(base, "awg_blocked");
  ASSERT_EQ(ctx->events.size(), 2u);
  EXPECT_EQ(json::parse(ctx->events[0]),
            json::parse(R"({"event":"update_progress","args":["copy",40]})"));
  EXPECT_EQ(json::parse(ctx->events[1]), json::parse(R"({"event":"awg_blocked","args":[]})"));
}

TEST(OpenableURL, OnlyWebAndMailLinks) {
  // http, https, mailto and tg schemes are accepted case-insensitively. Other schemes, a scheme
  // with nothing after it, empty text and relative paths are refused.
  for (const char* ok : {"https://t.me/ostrel", "http://example.org", "mailto:help@example.org",
                         "HTTPS://EXAMPLE.ORG/x", "tg://resolve?domain=ostrel"}) {
    EXPECT_TRUE(shell::IsOpenableURL(ok)) << ok;
  }
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ostrel://app/index.html",
                          "smb://host/share", "https:", "", "/relative", "vscode://x"}) {
    EXPECT_FALSE(shell::IsOpenableURL(bad)) << bad;
  }
}

}  // namespace

// The service simulator as the tests and the README use it: a separate process on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/api/client.h"
#include "devservice/devservice_process.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Returns a fresh background context with no deadline. Every request helper below wraps it in a
// ten-second timeout, so a hung simulator fails a test instead of stalling it.
common::Context bg() {
  return common::Context::Background();
}

// One fresh directory under /tmp for each instance. The destructor removes it and everything in
// it, so files a test leaves there are gone once the object leaves scope.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/devservice-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in `t` in place and returns `t`. path_ copies the text before
    // `t` goes out of scope.
    path_ = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Joins with one slash. For a path_ of "/tmp/devservice-test-abc123", `d / "out"` gives
  // "/tmp/devservice-test-abc123/out".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads the whole file as bytes, in binary mode, so line ends come back unchanged.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A transport failure is recorded as a non-fatal test failure. A default Response is then
// returned, so the caller's status and body checks fail as well rather than dereferencing an empty
// result.
httpclient::Response get(const std::string& url, httpclient::Headers headers = {}) {
  auto ctx = common::Context::WithTimeout(bg(), 10s);
  auto r = httpclient::DefaultClient().Get(ctx, url, std::move(headers));
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : httpclient::Response{};
}

// The three headers the client API demands. EveryApiCallNeedsTheThreeHeaders drops each one in
// turn, and the other tests send all three.
const httpclient::Headers kClientHeaders = {{"User-Agent", "ostrel-desktop/1.1.0.75"},
                                            {"X-Device-Id", "dev-x"},
                                            {"X-Supported-Awg-Version", "2.1"}};

// Builds a client with the same user agent, device id and AWG version as kClientHeaders. Accounts
// it signs in therefore record the device "dev-x".
std::shared_ptr<api::Client> clientFor(const std::string& base) {
  return api::NewClient(base, "ostrel-desktop/1.1.0.75", "dev-x", "2.1", 0ms, "");
}

// Runs the simulator to its end; returns the exit status and what it wrote on stderr.
std::pair<int, std::string> runToEnd(const std::string& args) {
  // The shell sends standard output and standard error into two files in a temporary directory.
  // Their texts are joined, so a test can search one string whichever stream the message went to.
  TempDir d;
  int st = std::system(
      (std::string("'") + DEVSERVICE_PATH + "' " + args + " >" + (d / "out") + " 2>" + (d / "err"))
          .c_str());
  // The status is -1 when the process did not exit normally, for example when a signal killed it.
  // A crash then never matches an expected exit code such as 0, 1 or 2.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readFile(d / "out") + readFile(d / "err")};
}

// The generated product configuration points back at the simulator itself: api_base_url equals its
// own URL. That is why the client built from it below reaches a working API.
TEST(DevService, ServesTheDocumentsOfEveryProduct) {
  testsupport::DevService svc;
  auto cfg = get(svc.URL() + "/ostrel/desktop/config.json");
  ASSERT_EQ(cfg.status, 200);
  auto j = json::parse(cfg.body);
  EXPECT_EQ(j["product_name"], "ostrel");
  EXPECT_EQ(j["api_base_url"], svc.URL());
  EXPECT_EQ(j["connections"][0]["relative_path"], "client-api/v1/download-awg-key");
  EXPECT_EQ(j["connections"][0]["key_type"], "ostrel");

  // The configuration leads to a working API.
  auto countries = clientFor(j["api_base_url"])->GetCountries(bg());
  ASSERT_TRUE(countries) << countries.error().Text();
  // The call succeeds in two layers. The outer result says the request worked, and the inner value
  // must also be present before it is dereferenced for the emptiness check.
  ASSERT_TRUE(*countries);
  EXPECT_FALSE((*countries)->empty());

  EXPECT_EQ(json::parse(get(svc.URL() + "/brevant/desktop/config.json").body)["product_name"],
            "brevant");
  auto list = json::parse(get(svc.URL() + "/ostrel/desktop/country-list.json").body);
  EXPECT_EQ(list["countries"][0]["iso_country_code"], "NL");
  auto help = json::parse(get(svc.URL() + "/ostrel/desktop/help-config.json").body);
  EXPECT_FALSE(help["main_description"].get<std::string>().empty());
  EXPECT_TRUE(help["topics"][0]["questions"][0]["link"].is_null());

  // A document name the simulator does not know answers 404 with an HTML content type, not JSON.
  auto missing = get(svc.URL() + "/ostrel/desktop/other.json");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Content-Type"), "text/html");
}

TEST(DevService, DocumentsAndFaultsAreScriptable) {
  testsupport::DevService svc;
  // The admin "document" action replaces one document, chosen by product and kind. "status"
  // changes the answer's code, and "reset" restores the generated document, which again names the
  // simulator's own URL.
  svc.Admin("document", json{{"product", "ostrel"}, {"kind", "config"}, {"body", "{}"}}.dump());
  EXPECT_EQ(get(svc.URL() + "/ostrel/desktop/config.json").body, "{}");
  svc.Admin("document",
            json{{"product", "ostrel"}, {"kind", "help-config"}, {"status", 503}, {"body", "down"}}
                .dump());
  EXPECT_EQ(get(svc.URL() + "/ostrel/desktop/help-config.json").status, 503);
  svc.Admin("document", json{{"product", "ostrel"}, {"kind", "config"}, {"reset", true}}.dump());
  EXPECT_EQ(json::parse(get(svc.URL() + "/ostrel/desktop/config.json").body)["api_base_url"],
            svc.URL());

  // A fault hits as often as asked, then the endpoint answers normally again.
  svc.Admin("fault",
            json{{"endpoint", "countries"}, {"status", 500}, {"body", "x"}, {"times", 2}}.dump());
  EXPECT_EQ(get(svc.URL() + "/client-api/v1/countries", kClientHeaders).status, 500);
  EXPECT_EQ(get(svc.URL() + "/client-api/v1/countries", kClientHeaders).status, 500);
  EXPECT_EQ(get(svc.URL() + "/client-api/v1/countries", kClientHeaders).status, 200);

  // "*" hits the documents too; a delay alone answers normally, late.
  svc.Admin("fault", json{{"endpoint", "*"}, {"status", 502}, {"body", ""}}.dump());
  EXPECT_EQ(get(svc.URL() + "/ostrel/desktop/country-list.json").status, 502);
  svc.Admin("clear-faults");
  svc.Admin("delay",
            json{{"endpoint", "ostrel/desktop/country-list.json"}, {"delay_ms", 400}}.dump());
  // The delay only postpones the answer. The status must still be 200, and the measured time must
  // be at least the 400 ms asked for.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(svc.URL() + "/ostrel/desktop/country-list.json").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);

  // Bad admin input is refused without changing anything.
  auto ctx = common::Context::WithTimeout(bg(), 10s);
  // key_limit is sent as a string. The simulator refuses it with 400, and the account list stays
  // empty, so no partial account was stored.
  auto bad = httpclient::DefaultClient().Post(ctx, svc.URL() + "/admin/accounts",
                                              R"({"email":"a@b.c","key_limit":"many"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(json::parse(svc.AdminGet("accounts"))["accounts"].size(), 0u);
}

// Four paths times three headers makes twelve requests, each missing exactly one header, and each
// must be refused with code "missing_header".
TEST(DevService, EveryApiCallNeedsTheThreeHeaders) {
  testsupport::DevService svc;
  const std::string paths[] = {"/client-api/v1/countries", "/client-api/v1/get-request",
                               "/client-api/v1/download-awg-key",
                               "/client-api/v1/check-change-server"};
  for (const auto& path : paths) {
    for (size_t skip = 0; skip < kClientHeaders.size(); ++skip) {
      httpclient::Headers h;
      for (size_t i = 0; i < kClientHeaders.size(); ++i)
        if (i != skip) h.push_back(kClientHeaders[i]);
      auto r = get(svc.URL() + path, h);
      EXPECT_EQ(r.status, 400) << path << " without " << kClientHeaders[skip].first;
      EXPECT_EQ(json::parse(r.body)["error"]["code"], "missing_header");
    }
    auto full = json::parse(get(svc.URL() + path, kClientHeaders).body);
    // With all headers present, another error, such as an unknown request id, is still allowed.
    // Only a refusal for a missing header counts as failure, and the test checks for that code
    // alone.
    bool refused = full.contains("error") && full["error"].is_object() &&
                   full["error"].value("code", "") == "missing_header";
    EXPECT_FALSE(refused) << path;
  }
}

// --otp-code fixes the one-time code to 1111 so the test can sign in. --data names the file the
// accounts are kept in.
TEST(DevService, AccountsSurviveARestartAndTheFileIsWrittenWhole) {
  TempDir dir;
  std::string data = dir / "accounts.json";
  std::string id;
  {
    testsupport::DevService svc({"--data", data, "--otp-code", "1111"});
    auto c = clientFor(svc.URL());
    ASSERT_TRUE(c->GetOTPCode(bg(), "keep@example.org", "login", ""));
    auto signedIn = c->CheckOTPCode(bg(), "keep@example.org", "1111");
    ASSERT_TRUE(signedIn) << signedIn.error().Text();
    // The public request id from the sign-in is used again after the restart to find the same
    // account.
    id = signedIn->Data->Request->PublicRequestID;
    // Downloading a key records the calling device, "dev-x", on the account. The stored file is
    // checked for that device below.
    ASSERT_TRUE(c->DownloadAWGKey(bg(), id, "", "DE", false));
    // Stop sends SIGTERM. A result of 0 means the process exited normally with status 0 rather
    // than dying from the signal, so its shutdown finished before the file is read.
    EXPECT_EQ(svc.Stop(), 0);
  }
  auto stored = json::parse(readFile(data));
  ASSERT_EQ(stored["accounts"].size(), 1u);
  EXPECT_EQ(stored["accounts"][0]["devices"], json::array({"dev-x"}));
  // A leftover "accounts.json.tmp" beside the file would mean a write that never finished.
  EXPECT_FALSE(std::filesystem::exists(data + ".tmp"));

  // The second instance gets no --otp-code. It only has to load the file written by the first.
  testsupport::DevService again({"--data", data});
  auto r = clientFor(again.URL())->GetRequest(bg(), id);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Data->Request->User.Email, "keep@example.org");
  // IsBrandNew being false shows the account came from the file rather than being created afresh.
  EXPECT_FALSE(r->Data->Request->IsBrandNew);
}

// The file holds truncated JSON. runToEnd is used instead of DevService because the process must
// exit by itself with status 1, and the DevService constructor would throw when no URL line
// appears.
TEST(DevService, ADamagedAccountsFileStopsTheStartAndStaysAsItWas) {
  TempDir dir;
  std::string data = dir / "accounts.json";
  const std::string damaged = R"({"accounts":[{"email":"a@b.c","public_request_id":"x",)";
  std::ofstream(data) << damaged;
  auto [status, out] = runToEnd("--listen 127.0.0.1:0 --data '" + data + "'");
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("cannot read accounts file"), std::string::npos) << out;
  // The file is compared byte for byte, so a start that fails must not rewrite it.
  EXPECT_EQ(readFile(data), damaged);
}

// --help exits 0. Every bad command line exits 2. The cases cover an unknown flag, missing values,
// an address without a port, ports 99999 and 0, a name with a slash, a non-HTTP URL, and a flag
// given twice in either spelling.
TEST(DevService, CommandLine) {
  auto [helpStatus, help] = runToEnd("--help");
  EXPECT_EQ(helpStatus, 0);
  EXPECT_NE(help.find("--listen host:port"), std::string::npos);
  EXPECT_NE(help.find("--otp-code"), std::string::npos);
  for (const char* bad :
       {"--bogus", "--listen", "--listen nowhere", "--listen 127.0.0.1:99999", "--otp-code",
        "--tunnel-obfs", "--tunnel-port 0", "--tunnel-name a/b", "--public-url ftp://x",
        "--data /tmp/a.json --data=/tmp/b.json", "--otp-code 1 --otp-code 2"}) {
    auto [status, out] = runToEnd(bad);
    EXPECT_EQ(status, 2) << bad << ": " << out;
  }
}

// Without --otp-code each code is random. The simulator writes it to standard error, which the
// DevService constructor sends to `log`, and the test reads the code back from there.
TEST(DevService, RandomOneTimeCodesAppearOnTheLog) {
  TempDir dir;
  std::string log = dir / "log";
  testsupport::DevService svc({}, log);
  auto c = clientFor(svc.URL());
  ASSERT_TRUE(c->GetOTPCode(bg(), "random@example.org", "login", ""));
  std::smatch m;
  std::string text = readFile(log);
  // Captures the four digits after the address. They become m[1], the code sent back to the
  // service.
  std::regex line(R"(one-time code for random@example\.org: (\d{4}))");
  ASSERT_TRUE(std::regex_search(text, m, line)) << text;
  auto r = c->CheckOTPCode(bg(), "random@example.org", m[1].str());
  ASSERT_TRUE(r) << r.error().Text();
  // A code is good once.
  EXPECT_FALSE(c->CheckOTPCode(bg(), "random@example.org", m[1].str()));
}

// Looks for the first IPv4 address not starting with "127.". If the machine has none, the test is
// skipped, since "remote" could not differ from loopback.
TEST(DevService, AdminApiAnswersOnlyOnLoopback) {
  std::string external;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (auto* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      if (!std::string(buf).starts_with("127.")) {
        external = buf;
        break;
      }
    }
    freeifaddrs(ifs);
  }
  if (external.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";

  testsupport::DevService svc({}, "", "0.0.0.0:0");
  std::string port = svc.URL().substr(svc.URL().rfind(':') + 1);
  auto remote = get("http://" + external + ":" + port + "/admin/accounts");
  // The same admin path answers 403 through the external address and 200 through loopback, so the
  // caller's address decides.
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(get(svc.URL() + "/admin/accounts").status, 200);
  // The API itself is served on every address.
  EXPECT_EQ(
      get("http://" + external + ":" + port + "/client-api/v1/countries", kClientHeaders).status,
      200);
}

}  // namespace

namespace {

std::string configLine(const std::string& text, const std::string& key) {
  std::smatch m;
  std::regex re("(^|\n)" + key + " = ([^\n]*)");
  return std::regex_search(text, m, re) ? m[2].str() : "";
}

}  // namespace

// Without a tunnel end: the configuration still carries keys, an address of its own and the
// obfuscation parameters, and the service can issue a new one on demand.
TEST(DevService, ConfigurationsAreRealAndTheServiceCanIssueNewOnes) {
  // Two paid accounts. Each download returns the configuration text for one request id.
  testsupport::DevService svc;
  svc.Admin("accounts", R"({"email":"a@b.c","public_request_id":"r1","simplified_status":"paid"})");
  svc.Admin("accounts", R"({"email":"d@e.f","public_request_id":"r2","simplified_status":"paid"})");
  auto download = [&](const std::string& id) {
    return get(svc.URL() + "/client-api/v1/download-awg-key?public_request_id=" + id,
               kClientHeaders)
        .body;
  };
  std::string first = download("r1"), other = download("r2");
  // A second download without any change must give exactly the same text.
  EXPECT_EQ(download("r1"), first);  // the same until something changes
  for (const char* key :
       {"PrivateKey", "Address", "Jc", "H4", "PublicKey", "PresharedKey", "AllowedIPs", "Endpoint"})
    EXPECT_FALSE(configLine(first, key).empty()) << key << " missing in\n" << first;
  // The "obfspsk" line is absent in this setup, so configLine returns the empty string.
  EXPECT_EQ(configLine(first, "obfspsk"), "");  // only with the tunnel end's layer on
  EXPECT_NE(configLine(first, "Address"), configLine(other, "Address"));
  EXPECT_NE(configLine(first, "PrivateKey"), configLine(other, "PrivateKey"));

  // Rotating r1 gives it a new private key and an address that differs from its old one and from
  // r2's. r2's configuration stays byte for byte the same.
  svc.Admin("rotate-config", R"({"public_request_id":"r1"})");
  std::string rotated = download("r1");
  EXPECT_NE(configLine(rotated, "PrivateKey"), configLine(first, "PrivateKey"));
  EXPECT_NE(configLine(rotated, "Address"), configLine(first, "Address"));
  EXPECT_NE(configLine(rotated, "Address"), configLine(other, "Address"));
  EXPECT_EQ(download("r2"), other);
}

TEST(DevService, ServesTheCountryPrefixListInBothShapes) {
  testsupport::DevService svc;
  auto product = json::parse(get(svc.URL() + "/ostrel/desktop/config.json").body);
  std::string link = product["connections"][0]["local_routing_link"];
  EXPECT_EQ(link, svc.URL() + "/public/main/elmarin/amnezia/local.json");
  EXPECT_EQ(json::parse(get(link).body)["prefixes"], json::array({"198.19.0.0/16"}));

  // One admin "prefixes" call changes both shapes. "status" and "body" turn the list into a
  // failing answer, and "reset" restores the default single prefix.
  svc.Admin("prefixes", R"({"prefixes":["5.8.0.0/19","31.40.0.0/21"]})");
  EXPECT_EQ(get(svc.URL() + "/ipblocks/data/countries/ru.zone").body, "5.8.0.0/19\n31.40.0.0/21\n");
  svc.Admin("prefixes", R"({"status":503,"body":"down"})");
  EXPECT_EQ(get(link).status, 503);
  svc.Admin("prefixes", R"({"reset":true})");
  EXPECT_EQ(get(svc.URL() + "/ipblocks/data/countries/ru.zone").body, "198.19.0.0/16\n");

  // /ip answers with the caller's address and a newline. Here that is loopback.
  EXPECT_EQ(get(svc.URL() + "/ip").body, "127.0.0.1\n");
}

namespace {

// One raw request on a fresh connection, exactly as written: {status line, Content-Type, body}.
struct RawAnswer {
  std::string status, contentType, body;
};
RawAnswer rawRequest(const std::string& base, const std::string& request) {
  auto colon = base.rfind(':');
  int port = std::atoi(base.c_str() + colon + 1);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  RawAnswer out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return out;
  }
  (void)!write(fd, request.data(), request.size());
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fd);
  // The status line is everything before the first CRLF, for example "HTTP/1.1 200 OK".
  out.status = all.substr(0, all.find("\r\n"));
  std::smatch m;
  // The first "Content-Type:" in the whole answer is taken. Headers come before the body, so this
  // is the header unless it is missing.
  if (std::regex_search(all, m, std::regex("Content-Type: ([^\r]*)"))) out.contentType = m[1];
  // The body is everything after the first blank line, taken as is, with no decoding of any
  // transfer encoding.
  if (auto end = all.find("\r\n\r\n"); end != std::string::npos) out.body = all.substr(end + 4);
  return out;
}

}  // namespace

// A fault is set first. After the body-less clear-faults call, the countries call answering 200
// proves the call really took effect.
TEST(DevService, AdminCallsWithoutABodyAnswerInJSON) {
  testsupport::DevService svc;
  svc.Admin("fault", json{{"endpoint", "countries"}, {"status", 500}, {"body", "x"}}.dump());
  // What "curl -X POST" sends: no body and no Content-Length.
  auto r = rawRequest(svc.URL(),
                      "POST /admin/clear-faults HTTP/1.1\r\nHost: x\r\n"
                      "Connection: close\r\n\r\n");
  EXPECT_EQ(r.status, "HTTP/1.1 200 OK") << r.body;
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(json::parse(r.body), json({{"ok", true}}));
  EXPECT_EQ(get(svc.URL() + "/client-api/v1/countries", kClientHeaders).status, 200);
  // An action that needs a body says so in JSON too.
  r = rawRequest(svc.URL(), "POST /admin/block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(json::parse(r.body)["error"]["code"], "request_not_found");
}

// `before` is taken before the sign-in that creates the trial. The trial end minus `before` must
// therefore be at least 168 hours. It must also be under 169 hours, so an end set a day too late
// fails.
TEST(DevService, ANewUserGetsTheSevenDayTrialTheOnboardingPromises) {
  testsupport::DevService svc({"--otp-code", "1234"});
  auto c = clientFor(svc.URL());
  ASSERT_TRUE(c->GetOTPCode(bg(), "new@example.org", "mobile_request", ""));
  auto before = std::chrono::system_clock::now();
  auto r = c->CheckOTPCode(bg(), "new@example.org", "1234");
  ASSERT_TRUE(r) << r.error().Text();
  auto accounts = json::parse(svc.AdminGet("accounts"))["accounts"];
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["simplified_status"], "trial");
  // strptime fills the broken-down time from the text. timegm reads it as UTC, matching the
  // trailing "Z".
  std::tm tm{};
  std::string until = accounts[0]["paid_until"];
  ASSERT_TRUE(strptime(until.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) << until;
  auto end = std::chrono::system_clock::from_time_t(timegm(&tm));
  // Seven whole days, and less than one hour more: the page reads "Осталось 7 дней".
  EXPECT_GE(end - before, std::chrono::hours(24 * 7));
  EXPECT_LT(end - before, std::chrono::hours(24 * 7 + 1));
}

// Scans the settings for the entry with key "vpn_type" and for a toggle. If there are several
// toggles, the last one wins. A toggle's default_value is the string "true" or "false", not a JSON
// boolean.
TEST(DevService, TheProductConfigurationCarriesSettings) {
  testsupport::DevService svc;
  auto cfg = json::parse(get(svc.URL() + "/ostrel/desktop/config.json").body);
  ASSERT_TRUE(cfg["settings"].is_array());
  json transport, toggle;
  for (const auto& s : cfg["settings"]) {
    if (s["key"] == "vpn_type") transport = s;
    if (s["type"] == "toggle") toggle = s;
  }
  ASSERT_FALSE(transport.is_null());
  EXPECT_EQ(transport["type"], "select");
  EXPECT_EQ(
      transport["select_options"],
      json::parse(R"([{"label":"AmneziaWG","value":"awg"},{"label":"VLESS","value":"vless"}])"));
  EXPECT_EQ(transport["default_value"], "awg");
  ASSERT_FALSE(toggle.is_null());
  EXPECT_TRUE(toggle["default_value"] == "true" || toggle["default_value"] == "false");
}

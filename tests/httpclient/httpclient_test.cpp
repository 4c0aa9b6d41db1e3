/*
 * Tests httpclient::Client end to end against a real httplib test server, a raw loopback peer for
 * byte-exact answers, and the hostile servers of hostile.h. Each fixture test registers its routes
 * on the server before Start, then sends requests from a fresh client. Results are checked by
 * value, by exact error text in the wording of Go's net/http errors, and by the Failure attached
 * to each error (phase, timeout, canceled, tooLarge, status). Cases whose memory matters run
 * through MeasureInChild, so each is measured on its own.
 */
#include "core/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "common/test_system.h"
#include "httpclient/hostile.h"
#include "httpclient/test_server.h"
#include "platform/sockets.h"
#include "platform/test_env.h"

using namespace std::chrono_literals;
using httpclient::Failure;

namespace httpclienttest {
// Whether only the file's owner may read or write it (Linux: mode 0600; Windows: true, the
// folder's inherited access decides). In httpclient_<system>_test.cpp.
bool OwnerOnly(const std::string& path);
}  // namespace httpclienttest

namespace {

// Shorthand for the background context, used wherever no deadline or cancellation is under test.
common::Context bg() {
  return common::Context::Background();
}

// Returns the Failure attached to an error; when none is attached it records a test failure and
// returns a default Failure, so the caller's field checks still run instead of dereferencing null.
const Failure& failureOf(const common::Error& e) {
  static const Failure none{};
  const Failure* f = e.As<Failure>();
  EXPECT_NE(f, nullptr) << e.Text();
  return f ? *f : none;
}

// Builds the request the tests pass to Do: a per-request body limit (0 sets none of its own), an
// optional file to receive the body, and whether the body is cut at the limit instead of failing.
httpclient::Request get(std::string url, size_t maxBodyBytes = 0, std::string bodyFile = "",
                        bool truncate = false) {
  httpclient::Request r;
  r.url = std::move(url);
  r.maxBodyBytes = maxBodyBytes;
  r.bodyFile = std::move(bodyFile);
  r.truncateBody = truncate;
  return r;
}

// A loopback peer that answers each connection with the next of `answers`, bytes as they are,
// after reading the request head (kept in Heads()); Join waits until it has answered them all.
class RawPeer {
 public:
  // Binds loopback with port 0 so the system picks a free port, reads the chosen port back through
  // getsockname, and starts serving at once; a failed setup is reported as a test failure, but
  // construction goes on.
  explicit RawPeer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    platform::InitSockets();
    ls_ = static_cast<intptr_t>(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A backlog of 4 lets a client's connection wait until Serve reaches accept.
    if (ls_ < 0 || bind(ls_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(ls_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(ls_, 4) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  // Waits for Serve to finish before the listening socket is closed under it.
  ~RawPeer() {
    Join();
    testutil::CloseSocket(ls_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Joining is what makes Heads() readable: heads_ is written by the serving thread without a
  // lock.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<std::string>& Heads() const { return heads_; }

 private:
  // Answers one connection per entry, in order: reads until the blank line that ends the request
  // head or until the peer stops sending, records the head, sends the answer in one send and
  // closes. Any request body past the head is not read; a failed accept ends serving early.
  void Serve() {
    for (const auto& answer : answers_) {
      auto fd = static_cast<intptr_t>(accept(ls_, nullptr, nullptr));
      if (fd < 0) return;
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // Recorded even when the blank line never came, so a test sees whatever did arrive.
      heads_.push_back(head);
      (void)!send(fd, answer.data(), static_cast<int>(answer.size()), 0);
      testutil::CloseSocket(fd);
    }
  }

  std::vector<std::string> answers_;
  std::vector<std::string> heads_;
  intptr_t ls_ = -1;  // a socket (a SOCKET on Windows, where no socket reads as -1 too)
  int port_ = 0;
  std::jthread thread_;
};

// Gives each test a fresh server whose routes are registered before Start.
class HttpClientTest : public ::testing::Test {
 protected:
  testsupport::TestServer server;
};

// Non-2xx statuses are answers, not errors: 404 and 201 come back with status and body just as 200
// does. Header lookup ignores case (x-answer finds X-Answer), and url is the URL fetched.
TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBodyForEveryStatus) {
  server.srv.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Answer", "42");
    res.set_content("hello", "text/plain");
  });
  server.srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html><body>Not here</body></html>", "text/html");
  });
  server.srv.Get("/created", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("{}", "application/json");
  });
  server.Start();
  httpclient::Client c;

  auto ok = c.Get(bg(), server.URL("/ok"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(ok->Header("x-answer"), "42");
  EXPECT_EQ(ok->url, server.URL("/ok"));

  auto missing = c.Get(bg(), server.URL("/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "<html><body>Not here</body></html>");

  auto created = c.Get(bg(), server.URL("/created"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
}

// Headers given to Get and Post reach the server as given; a body and a Content-Type go out only
// when the caller supplies them.
TEST_F(HttpClientTest, SendsHeadersIncludingEmptyValuesAndBodyOnlyWithPost) {
  std::string seenDevice = "<absent>", seenUA = "<absent>", seenType, seenBody, seenMethod;
  bool hadDevice = false;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    hadDevice = req.has_header("X-Device-Id");
    seenDevice = req.get_header_value("X-Device-Id");
    seenUA = req.get_header_value("User-Agent");
    seenType = req.get_header_value("Content-Type");
    seenBody = req.body;
    seenMethod = req.method;
    res.set_content("ok", "text/plain");
  };
  server.srv.Get("/echo", record);
  server.srv.Post("/echo", record);
  server.Start();
  httpclient::Client c;

  auto r = c.Get(bg(), server.URL("/echo"),
                 {{"User-Agent", "ostrel-desktop/1.1.0.75"}, {"X-Device-Id", "dev-1"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(seenMethod, "GET");
  EXPECT_TRUE(hadDevice);
  EXPECT_EQ(seenDevice, "dev-1");
  EXPECT_EQ(seenUA, "ostrel-desktop/1.1.0.75");
  EXPECT_EQ(seenBody, "");

  r = c.Post(bg(), server.URL("/echo"), R"({"email":"a@b.c"})",
             {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(seenMethod, "POST");
  EXPECT_EQ(seenType, "application/json");
  EXPECT_EQ(seenBody, R"({"email":"a@b.c"})");

  // Without an explicit type nothing is invented (libcurl would say it is a form).
  r = c.Post(bg(), server.URL("/echo"), "raw");
  ASSERT_TRUE(r);
  EXPECT_EQ(seenType, "");
  EXPECT_EQ(seenBody, "raw");
}

// The test server drops header fields without a value, so the raw request is looked at here.
TEST(HttpClient, EmptyHeaderValuesAreSentNotDropped) {
  // One answer with a Content-Length of 2, so the client reads exactly the two body bytes.
  RawPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"});
  httpclient::Client c;
  auto r = c.Get(bg(), peer.URL(),
                 {{"User-Agent", ""}, {"X-Device-Id", ""}, {"X-Supported-Awg-Version", "2.1"}});
  peer.Join();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(peer.Heads().size(), 1u);
  const std::string& raw = peer.Heads()[0];
  // An empty value may go out as "User-Agent:" with or without a trailing space, so only the name
  // after a line break is looked for; the non-empty header is matched whole.
  EXPECT_NE(raw.find("\r\nUser-Agent:"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nX-Device-Id:"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nX-Supported-Awg-Version: 2.1\r\n"), std::string::npos) << raw;
}

// A server answering with a folded (indented) line right after the status line, once headers
// have been read before (an earlier answer on the same client, or a redirect within the same
// request): this once read freed memory inside libcurl. Under AddressSanitizer these cases are
// what caught it.
TEST(HttpClient, FoldedFirstHeaderLineAfterEarlierHeadersFailsCleanly) {
  const std::string earlier =
      "HTTP/1.1 200 OK\r\nX-A: a\r\nX-Bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb: b\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\nok";
  const std::string redirect =
      "HTTP/1.1 302 Found\r\nLocation: /next\r\nX-Bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb: b\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n";
  // HTTP/1.0 with a continuation line (leading space) right after the status line, so this answer
  // has no header of its own to fold it onto.
  const std::string folded = "HTTP/1.0 200 OK\r\n folded: value\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // one per connection
    int requests;
    bool fails;  // within a redirect chain libcurl folds the line onto the redirect's last header
  };
  // First case: two connections, one request each, the first must succeed, the second gets the
  // folded answer. Second case: a single request follows the 302 to /next on a second connection
  // and must read "ok".
  for (const Case& tc : {Case{"after an earlier answer", {earlier, folded}, 2, true},
                         Case{"after a redirect", {redirect, folded}, 1, false}}) {
    SCOPED_TRACE(tc.name);
    RawPeer peer(tc.answers);
    httpclient::Client c;
    // Runs requests-1 earlier requests, each reading X-A from the earlier answer; for the redirect
    // case the loop does not run and the only request follows the redirect.
    for (int i = 1; i < tc.requests; ++i) {
      auto r = c.Get(bg(), peer.URL());
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Header("X-A"), "a");
    }
    auto last = c.Get(bg(), peer.URL());
    if (!tc.fails) {
      ASSERT_TRUE(last) << last.error().Text();
      EXPECT_EQ(last->body, "ok");
      continue;
    }
    ASSERT_FALSE(last) << "a header line folded onto nothing was accepted";
    // The failure must carry a Failure, not only text.
    EXPECT_NE(last.error().As<Failure>(), nullptr) << last.error().Text();
  }
}

// A header value holding CR LF is refused before anything is sent: the error names the header, and
// the route's hit counter stays at 0.
TEST_F(HttpClientTest, HeaderValuesThatWouldSplitTheRequestAreRefused) {
  std::atomic<int> hits{0};
  server.srv.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  server.Start();
  httpclient::Client c;
  auto r = c.Get(bg(), server.URL("/x"), {{"X-Device-Id", "abc\r\nX-Admin: 1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"" + server.URL("/x") +
                                  "\": net/http: invalid header field value for \"X-Device-Id\"");
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(HttpClientTest, BodiesOfAnySizeAndShapeArriveWhole) {
  // 5 MiB plus 7 bytes of the pattern i*131 mod 251, so a dropped, doubled or shifted span changes
  // the content, which a body of one repeated byte would hide.
  std::string big(5 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  server.srv.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  server.srv.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    // Thirty pieces of 1000 bytes; each piece's letter is 'a' + offset/1000 mod 26, so the piece
    // at offset 29000 is 'd' (29 mod 26 = 3), which the check on byte 29999 expects.
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 30000) {
        sink.done();
        return true;
      }
      std::string piece(1000, static_cast<char>('a' + offset / 1000 % 26));
      sink.write(piece.data(), piece.size());
      return true;
    });
  });
  // A 200 with no content set: the client must return an empty body, not fail.
  server.srv.Get("/empty",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  server.srv.Post("/big", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body == big ? "same" : "different", "text/plain");
  });
  server.Start();
  httpclient::Client c;

  auto r = c.Get(bg(), server.URL("/big"));
  ASSERT_TRUE(r) << r.error().Text();
  // EXPECT_TRUE instead of EXPECT_EQ keeps both 5 MiB strings out of the log on a mismatch.
  EXPECT_TRUE(r->body == big);
  r = c.Get(bg(), server.URL("/chunked"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body.size(), 30000u);
  EXPECT_EQ(r->body[29999], static_cast<char>('a' + 29 % 26));
  r = c.Get(bg(), server.URL("/empty"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
  r = c.Post(bg(), server.URL("/big"), big);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "same");
}

// A client-wide maxBodyBytes fails a larger body in the ReadBody phase, with the limit in the
// text; a client with none reads all 100000 bytes.
TEST_F(HttpClientTest, BodyCapIsEnforcedOnlyWhenAsked) {
  server.srv.Get("/body", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  server.Start();
  httpclient::Client capped({.maxBodyBytes = 1000});
  auto r = capped.Get(bg(), server.URL("/body"));
  ASSERT_FALSE(r);
  EXPECT_EQ(failureOf(r.error()).phase, Failure::Phase::ReadBody);
  EXPECT_EQ(r.error().Text(), "response body too large (limit 1000 bytes)");
  httpclient::Client open;
  r = open.Get(bg(), server.URL("/body"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 100000u);
}

// Each hostile answer is read in a child process of its own, with a per-request limit of
// 1 MiB on a client that has none: the request must fail at the limit, and the child must not
// grow far beyond it (without the limit each of these takes gigabytes).
TEST_F(HttpClientTest, PerRequestLimitStopsHostileBodiesWithBoundedMemory) {
  // 1024 MiB of zeros inflating from about 1 MiB sent; an endless chunked body; 50 million "0,"
  // pieces, about 100 MB of a valid array of known length; 200 million bytes on a 500 answer, so
  // the limit must hold for error statuses too.
  hostile::ServeGzipBomb(server.srv, "/bomb", 200, 1024);
  hostile::ServeEndless(server.srv, "/endless", 200, "[1,");
  hostile::ServeRepeated(server.srv, "/array", 200, "[", "0,", 50'000'000, "0]");
  hostile::ServeRepeated(server.srv, "/error", 500, "", "x", 200'000'000, "");
  server.Start();
  httpclient::Client c;  // no limit of its own
  for (const char* path : {"/bomb", "/endless", "/array", "/error"}) {
    auto m = hostile::MeasureInChild([&] {
      // 1 << 20 = 1048576, the per-request limit that appears in the expected text.
      auto r = c.Do(bg(), get(server.URL(path), 1 << 20));
      // The child hands back only text, so the result is folded into a string: an answer shows its
      // size, a failure its text, whether tooLarge was set and the status seen.
      if (r) return "answered " + std::to_string(r->body.size()) + " bytes";
      const Failure* f = r.error().As<Failure>();
      return r.error().Text() + (f && f->tooLarge ? " [tooLarge " : " [") +
             std::to_string(f ? f->status : -1) + "]";
    });
    ASSERT_TRUE(m.finished) << path << (m.memoryBlown ? ": memory grew past the guard" : "");
    // The status in the Failure is the one the server sent, 500 for /error and 200 for the rest.
    long status = std::string(path) == "/error" ? 500 : 200;
    EXPECT_EQ(m.text, "response body too large (limit 1048576 bytes) [tooLarge " +
                          std::to_string(status) + "]")
        << path;
    // Peak growth is in KB, so the bound is 48 MiB against a 1 MiB limit; under AddressSanitizer
    // MeasureInChild reports 0 growth, and only the text is checked in effect.
    EXPECT_LT(m.peakGrowthKB, 48 * 1024) << path;
  }
}

// A per-request limit replaces the client's: 20000 lets 10000 bytes through a client capped at
// 100. With truncate set, a 6000 limit cuts the body to 5000 x and 1000 y, keeps status 200, marks
// truncated and counts 6000 in bodyBytes.
TEST_F(HttpClientTest, RequestLimitOverridesTheClientsAndCanTruncate) {
  server.srv.Get("/body", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x') + std::string(5000, 'y'), "text/plain");
  });
  server.Start();
  httpclient::Client capped({.maxBodyBytes = 100});
  auto r = capped.Do(bg(), get(server.URL("/body"), 20000));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body.size(), 10000u);
  EXPECT_FALSE(r->truncated);

  r = capped.Do(bg(), get(server.URL("/body"), 6000, "", true));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(5000, 'x') + std::string(1000, 'y'));
  EXPECT_EQ(r->bodyBytes, 6000u);

  // The cut connection is not reused for the next request.
  r = capped.Do(bg(), get(server.URL("/body"), 20000));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body.size(), 10000u);
}

TEST_F(HttpClientTest, BodyFileReceivesTheBodyAndIsRemovedWhenTheRequestFails) {
  // A 3 MiB pattern body, under the 4 MiB request limit given below, so it must arrive in full.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
  server.srv.Get("/archive", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/zip");
  });
  hostile::ServeGzipBomb(server.srv, "/bomb", 200, 0);
  server.Start();
  namespace fs = std::filesystem;
  testenv::TempDir scratch;
  const fs::path dir(scratch.path());
  httpclient::Client c;
  std::string file = (dir / "update.zip").string();
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // With a body file, bodyBytes counts the bytes written and body stays empty: the expected text
  // is "3145728 bytes, in memory 0".
  auto m = hostile::MeasureInChild([&] {
    auto r = c.Do(bg(), get(server.URL("/archive"), 4 << 20, file));
    if (!r) return r.error().Text();
    return std::to_string(r->bodyBytes) + " bytes, in memory " + std::to_string(r->body.size());
  });
  ASSERT_TRUE(m.finished);
  EXPECT_EQ(m.text, std::to_string(big.size()) + " bytes, in memory 0");
  EXPECT_TRUE(slurp(file) == big);
  // The body file is created owner-only (mode 0600 on Linux).
  EXPECT_TRUE(httpclienttest::OwnerOnly(file));

  // Past the limit (an endless inflating body) the request fails and leaves no file behind.
  auto r = c.Do(bg(), get(server.URL("/bomb"), 8 << 20, file));
  ASSERT_FALSE(r);
  // 8 << 20 = 8388608, the limit as the text prints it.
  EXPECT_EQ(r.error().Text(), "response body too large (limit 8388608 bytes)");
  // The failed request removes the partial file it created.
  EXPECT_FALSE(fs::exists(file));
}

// A symbolic link planted at the body file's path is not followed; its target stays as it was.
TEST_F(HttpClientTest, BodyFileNeverFollowsALinkAtItsPath) {
  server.srv.Get("/archive", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("new", "application/zip");
  });
  server.Start();
  namespace fs = std::filesystem;
  testenv::TempDir scratch;
  const fs::path dir(scratch.path());
  fs::path target = dir / "target";
  std::string file = (dir / "update.zip").string();
  // The link's target holds "keep"; the request must fail in the Create phase and leave it
  // untouched, instead of writing "new" through the link.
  std::ofstream(target) << "keep";
  std::error_code linkErr;
  fs::create_symlink(target, file, linkErr);
  // Making a link can be refused, as on systems where it needs a privilege; the test is then
  // skipped, not failed.
  if (linkErr) GTEST_SKIP() << "no symbolic links here: " << linkErr.message();
  httpclient::Client c;
  auto r = c.Do(bg(), get(server.URL("/archive"), 0, file));
  ASSERT_FALSE(r);
  EXPECT_EQ(failureOf(r.error()).phase, Failure::Phase::Create);
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

// An endless compressed body inflates much faster than it arrives: the client's time limit and
// the context's deadline must both end it while it is being decoded.
TEST_F(HttpClientTest, DeadlinesHoldWhileABodyIsDecoded) {
  hostile::ServeGzipBomb(server.srv, "/bomb", 200, 0);
  server.Start();
  httpclient::Client limited({.timeout = 500ms});
  httpclient::Client open;
  // Two ways to end the same endless bomb: the client's 500 ms timeout with a background context,
  // and an open client with a 500 ms context deadline.
  struct Case {
    const char* name;
    const httpclient::Client& client;
    std::chrono::milliseconds ctxTimeout;
  } cases[] = {{"client limit", limited, 0ms}, {"context deadline", open, 500ms}};
  for (const auto& tc : cases) {
    // A ctxTimeout of 0 means no context deadline, only the client's.
    auto ctx = tc.ctxTimeout.count() ? common::Context::WithTimeout(bg(), tc.ctxTimeout) : bg();
    auto start = std::chrono::steady_clock::now();
    // The body goes to the null device with no size limit, so only a deadline can end the request
    // and memory does not grow with it.
    auto r = tc.client.Do(ctx, get(server.URL("/bomb"), 0, testutil::NullDevice()));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(failureOf(r.error()).timeout) << tc.name << ": " << r.error().Text();
    EXPECT_EQ(failureOf(r.error()).phase, Failure::Phase::ReadBody) << tc.name;
    // 4 s is far beyond the 500 ms limits, so only a deadline left unchecked while decoding fails
    // this.
    EXPECT_LT(took, 4000ms) << tc.name;
  }
}

// The 300 ms client timeout ends a request whose server waits 1500 ms before any header: phase
// Send, timeout set, and text naming the wait for headers.
TEST_F(HttpClientTest, WholeRequestLimitEndsASlowAnswerBeforeItsHeaders) {
  server.srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  server.Start();
  httpclient::Client c({.timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto r = c.Get(bg(), server.URL("/slow"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"" + server.URL("/slow") +
                                  "\": context deadline exceeded (Client.Timeout exceeded while "
                                  "awaiting headers)");
  EXPECT_EQ(failureOf(r.error()).phase, Failure::Phase::Send);
  EXPECT_TRUE(failureOf(r.error()).timeout);
  EXPECT_LT(took, 1200ms);  // ended by the limit, not by the server's answer
}

// The first 10 bytes arrive at once, then the server stalls 1500 ms: the 400 ms timeout must still
// end the request while the body is read. Unlike header-phase errors, this text carries no "Get
// url:" prefix.
TEST_F(HttpClientTest, WholeRequestLimitCoversTheBody) {
  server.srv.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first part", 10);
        return true;
      }
      std::this_thread::sleep_for(1500ms);
      sink.done();
      return true;
    });
  });
  server.Start();
  httpclient::Client c({.timeout = 400ms});
  auto r = c.Get(bg(), server.URL("/stall"));
  ASSERT_FALSE(r);
  EXPECT_EQ(failureOf(r.error()).phase, Failure::Phase::ReadBody);
  EXPECT_EQ(
      r.error().Text(),
      "net/http: request canceled (Client.Timeout or context cancellation while reading body)");
}

TEST_F(HttpClientTest, ContextDeadlineAndCancellationEndTheRequest) {
  server.srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  server.Start();
  httpclient::Client c;

  // A 200 ms deadline against a 1500 ms answer: the text ends "context deadline exceeded" and
  // timeout is set.
  auto ctx = common::Context::WithTimeout(bg(), 200ms);
  auto r = c.Get(ctx, server.URL("/slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"" + server.URL("/slow") + "\": context deadline exceeded");
  EXPECT_TRUE(failureOf(r.error()).timeout);

  auto cctx = common::Context::WithCancel(bg());
  // Cancels from another thread 150 ms in, while the request waits; the 1200 ms bound shows that
  // the cancel ended it, not the server's answer.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  r = c.Get(cctx, server.URL("/slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"" + server.URL("/slow") + "\": context canceled");
  EXPECT_TRUE(failureOf(r.error()).canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);

  // An already finished context sends nothing.
  auto done = common::Context::WithCancel(bg());
  done.Cancel();
  r = c.Get(done, server.URL("/slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"" + server.URL("/slow") + "\": context canceled");
}

TEST(HttpClient, RefusedConnectionReadsLikeADialError) {
  // A port that was free a moment ago: bind, note it, close.
  int port;
  {
    testsupport::TestServer s;
    s.Start();
    port = s.port();
  }
  httpclient::Client c;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = c.Get(bg(), url);
  ASSERT_FALSE(r);
  // Dial errors read "dial tcp HOST:PORT: " followed by the system's refusal text, which testutil
  // supplies for each platform.
  EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                  ": " + testutil::RefusedConnectionText());
  // A connection that cannot be made counts as the Send phase.
  EXPECT_EQ(failureOf(r.error()).phase, Failure::Phase::Send);
}

// Any scheme but http and https, none included, fails with an "unsupported protocol scheme" text
// and the Send phase; a URL that cannot be parsed fails in the Create phase with a "parse" prefix.
TEST(HttpClient, OnlyHttpAndHttpsUrlsAreFetched) {
  httpclient::Client c;
  struct Case {
    std::string url;
    std::string text;
    Failure::Phase phase;
  } cases[] = {
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"",
       Failure::Phase::Send},
      {"/client-api/v1/countries",
       "Get \"/client-api/v1/countries\": unsupported protocol scheme \"\"", Failure::Phase::Send},
      {"", "Get \"\": unsupported protocol scheme \"\"", Failure::Phase::Send},
      {"gopher://x/", "Get \"gopher://x/\": unsupported protocol scheme \"gopher\"",
       Failure::Phase::Send},
  };
  for (const auto& tc : cases) {
    auto r = c.Get(bg(), tc.url);
    ASSERT_FALSE(r) << tc.url;
    EXPECT_EQ(r.error().Text(), tc.text);
    EXPECT_EQ(failureOf(r.error()).phase, tc.phase) << tc.url;
  }
  // A space in the host and port 99999 (above 65535) make the URL unparsable; only the prefix of
  // the text is fixed.
  auto r = c.Get(bg(), "http://exa mple.com:99999/");
  ASSERT_FALSE(r);
  EXPECT_EQ(failureOf(r.error()).phase, Failure::Phase::Create) << r.error().Text();
  EXPECT_TRUE(r.error().Text().starts_with("parse \"http://exa mple.com:99999/\": "));
}

// A 302 from GET and a 303 from POST both end at /to as a GET, and url holds the final URL.
TEST_F(HttpClientTest, RedirectsAreFollowedWithinLimits) {
  server.srv.Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/to", 302);
  });
  server.srv.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("arrived by " + req.method, "text/plain");
  });
  server.srv.Post("/post-from", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/to", 303);
  });
  server.srv.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });
  server.srv.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd", 302);
  });
  server.Start();
  httpclient::Client c;

  auto r = c.Get(bg(), server.URL("/from"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "arrived by GET");
  EXPECT_EQ(r->url, server.URL("/to"));

  r = c.Post(bg(), server.URL("/post-from"), "{}", {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "arrived by GET");

  // A self-redirect ends with an error after 10 redirects instead of looping.
  r = c.Get(bg(), server.URL("/loop"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"" + server.URL("/loop") + "\": stopped after 10 redirects");

  // A redirect to file: is not followed to a local file; only the failure is checked.
  r = c.Get(bg(), server.URL("/to-file"));
  EXPECT_FALSE(r);

  // With following off, the 302 itself is the answer, with Location as sent.
  httpclient::Client noFollow({.followRedirects = false});
  r = noFollow.Get(bg(), server.URL("/from"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/to");
}

TEST_F(HttpClientTest, ConnectionsAreKeptAliveAcrossRequestsAndThreads) {
  std::mutex mu;
  std::set<int> ports;
  // Lets the server keep one connection for up to 1000 requests, so its own limit forces no new
  // connection.
  server.srv.set_keep_alive_max_count(1000);
  server.srv.Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(mu);
      // The client's source port identifies the connection: one port seen means one reused
      // connection.
      ports.insert(req.remote_port);
    }
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  server.Start();
  httpclient::Client c;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Get(bg(), server.URL("/p")));
  EXPECT_EQ(ports.size(), 1u) << "sequential requests opened new connections";

  ports.clear();
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    // Six threads of 15 requests each share one client; the jthreads join at the closing brace
    // before the checks.
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 15; ++i)
          if (auto r = c.Get(bg(), server.URL("/p")); !r || r->status != 200) ++failures;
      });
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(ports.size(), 8u);  // at most one connection per concurrent request or idle handle
}

// After the routes changed (a tunnel went up or down) a kept-alive connection may lead nowhere:
// once the client forgets them, the next request dials anew.
TEST_F(HttpClientTest, CloseIdleConnectionsMakesTheNextRequestDialAnew) {
  std::mutex mu;
  std::vector<int> ports;
  server.srv.set_keep_alive_max_count(1000);
  server.srv.Get("/p", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  server.Start();
  httpclient::Client c;
  ASSERT_TRUE(c.Get(bg(), server.URL("/p")));
  ASSERT_TRUE(c.Get(bg(), server.URL("/p")));
  // The first two requests share a port, one connection; after forgetting idle connections the
  // third must come from a new port.
  c.CloseIdleConnections();
  ASSERT_TRUE(c.Get(bg(), server.URL("/p")));
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
}

TEST_F(HttpClientTest, SocketHookSeesEverySocketAndCanStopTheRequest) {
  server.srv.Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.Start();
  std::atomic<int> seen{0};
  // The hook receives each new socket's descriptor; counting only stream sockets, the test expects
  // exactly one for a single request.
  httpclient::Client hooked({.socketHook = [&](int fd) -> common::Status {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0 &&
        type == SOCK_STREAM)
      ++seen;
    return common::Ok();
  }});
  ASSERT_TRUE(hooked.Get(bg(), server.URL("/x")));
  EXPECT_EQ(seen.load(), 1);

  // A hook that returns an error ends the request; its text appears after "dial tcp: ".
  httpclient::Client refusing({.socketHook = [](int) -> common::Status {
    return common::Fail("setsockopt: no such device");
  }});
  auto r = refusing.Get(bg(), server.URL("/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Get \"" + server.URL("/x") + "\": dial tcp: setsockopt: no such device");
}

// QueryEscape keeps letters, digits and -_.~ as they are and escapes every other byte as % plus
// uppercase hex, space as %20 rather than +, and leaves an empty value empty.
TEST_F(HttpClientTest, QueryEscapeKeepsAValueWhole) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc-XYZ_0.9~", "abc-XYZ_0.9~"}, {"a&b c", "a%26b%20c"},
      {"x=y?z/#", "x%3Dy%3Fz%2F%23"},   {"+%", "%2B%25"},
      {"\xd0\xbf", "%D0%BF"},           {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(httpclient::QueryEscape(tc.in), tc.out) << tc.in;

  std::string got;
  server.srv.Get("/q", [&](const httplib::Request& req, httplib::Response& res) {
    got = req.get_param_value("id");
    res.set_content(std::to_string(req.params.size()), "text/plain");
  });
  server.Start();
  httpclient::Client c;
  // Round trip: the escaped value reaches the server as one parameter (body "1") and decodes to
  // the original, with '&', '=' and '+' kept.
  auto r = c.Get(bg(), server.URL("/q?id=" + httpclient::QueryEscape("a&b c+d=e")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1");
  EXPECT_EQ(got, "a&b c+d=e");
}

}  // namespace

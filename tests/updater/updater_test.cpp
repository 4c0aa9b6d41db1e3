// The updater's portable parts against real files, a real HTTP server and real zip archives:
// the download with its status and size checks, progress, unpacking with its limit, the staging
// folder that a failure removes, and the detached signature check.

#include "core/updater/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "common/files.h"
#include "platform/fileops.h"
#include "platform/test_env.h"
#include "updater/updater_test_support.h"

namespace fs = std::filesystem;
using testenv::ScopedEnv;
using testenv::TempDir;
using namespace updater_test;

TEST(Unzip, ProgressPerEntryAndSizeLimit) {
  TempDir tmp;
  writeFile(tmp / "u.zip", makeZip({{"a", "1"}, {"b", "2"}, {"c", std::string(3000, 'z')}}));
  std::vector<double> pct;
  auto st = updater::unzip(tmp / "u.zip", tmp.path(), [&](const std::string& s, double p) {
    EXPECT_EQ(s, "extract");
    pct.push_back(p);
  });
  ASSERT_TRUE(st) << st.error().Text();
  // Three entries give five reports: 0 before any entry, then 100/3, 200/3 and 100 as entries
  // finish, and a closing 100.
  std::vector<double> want = {0, 100.0 / 3, 200.0 / 3, 100, 100};
  ASSERT_EQ(pct.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(pct[i], want[i], 1e-9);

  fs::create_directories(tmp / "small");
  // The last argument caps the unpacked bytes: 1 + 1 + 3000 = 3002 exceeds 1000, so the call must
  // fail with the size message.
  st = updater::unzip(tmp / "u.zip", tmp / "small", nullptr, 1000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unpacked update is too large");

  // Bytes that are not a zip archive must fail as well, with no progress callback given.
  writeFile(tmp / "junk.zip", "not a zip at all");
  EXPECT_FALSE(updater::unzip(tmp / "junk.zip", tmp / "small", nullptr));
}

// ---- download and prepare ----

class PrepareTest : public ::testing::Test {
 protected:
  // A fresh folder per test, so stagingFolders counts only folders this test made.
  TempDir tmp;
  // The temporary folder by every name the systems read it from.
  ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  ScopedEnv temp{"TEMP", tmp.path()};
  ScopedEnv tmpv{"TMP", tmp.path()};
  // The server is already listening when constructed; each test adds its routes afterwards through
  // srv().
  Server server;
  std::vector<std::pair<std::string, double>> seen;
  // Records every stage and percent in call order, so tests can check both the sequence and the
  // final values.
  updater::Progress progress = [this](const std::string& s, double p) { seen.emplace_back(s, p); };

  common::Result<std::optional<updater::PreparedUpdate>> prepare(
      const std::string& path, std::chrono::milliseconds deadline = updater::kPrepareDeadline) {
    return updater::prepareFrom(common::Context::Background(), "1.1.0.75", "1.2.0",
                                server.url(path), progress, {"ostrel"}, deadline);
  }
};

TEST_F(PrepareTest, DownloadsAndUnpacks) {
  // The signature entry is stored with non-executable mode 0100644, while the program keeps the
  // default 0100755.
  std::string zip = makeZip({{"ostrel", std::string(150000, 'e')}, {"ostrel.sig", "s", 0100644}});
  server.srv().Get("/u.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip, "application/zip");
  });
  auto got = prepare("/u.zip");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  const auto& u = **got;
  EXPECT_EQ(u.LocalVersion, "1.1.0.75");
  EXPECT_EQ(u.RemoteVersion, "1.2.0");
  EXPECT_EQ(u.AppName, "ostrel");
  const std::string staging = common::DirName(u.StagingDir);
  EXPECT_EQ(platform::ComparablePath(common::DirName(staging)),
            platform::ComparablePath(tmp.path()))
      << u.StagingDir;
  EXPECT_TRUE(common::BaseName(staging).starts_with("awg-update-")) << u.StagingDir;
  EXPECT_EQ(common::BaseName(u.StagingDir), "payload");
  EXPECT_EQ(readFile(u.StagingDir + "/ostrel").size(), 150000u);
  EXPECT_TRUE(fs::exists(fs::path(u.StagingDir).parent_path() / "update.zip"));
  // download 0, one step per 64 KiB block, 100; then extract.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), std::make_pair(std::string("download"), 0.0));
  // Searched from the end because extract reports follow the download ones.
  auto lastDownload =
      std::find_if(seen.rbegin(), seen.rend(), [](const auto& e) { return e.first == "download"; });
  EXPECT_EQ(lastDownload->second, 100.0);
  EXPECT_EQ(seen.back(), std::make_pair(std::string("extract"), 100.0));
}

// Equal or older remote versions, a blank remote and a blank URL all succeed with an empty
// optional, report no progress and create no staging folder.
TEST_F(PrepareTest, NothingToDoForOldOrEmptyVersions) {
  struct Case {
    std::string local, remote, url;
  };
  for (const Case& c : std::vector<Case>{{"1.1.0.75", "1.1.0.75", "http://x/"},
                                         {"1.1.0.75", "1.0", "http://x/"},
                                         {"1.1.0.75", "  ", "http://x/"},
                                         {"1.1.0.75", "2.0", " "}}) {
    auto got = updater::prepareFrom(common::Context::Background(), c.local, c.remote, c.url,
                                    progress, {"ostrel"});
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << c.remote;
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(stagingFolders(tmp.path()), 0);
}

TEST_F(PrepareTest, FailuresLeaveNoStagingFolder) {
  server.srv().Get("/missing.zip", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no", "text/plain");
  });
  server.srv().Get("/stall.zip", [](const httplib::Request&, httplib::Response& res) {
    // Sends "PK" and then keeps the connection open without data, so only the 700 ms deadline can
    // end the download. The 10 s bound shows that the deadline ended it.
    res.set_chunked_content_provider("application/zip", [](size_t off, httplib::DataSink& sink) {
      if (off == 0) return sink.write("PK", 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return sink.is_writable();
    });
  });
  std::string evil = makeZip({{"../../escaped", "x"}});
  server.srv().Get("/evil.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(evil, "application/zip");
  });

  auto got = prepare("/missing.zip");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to download update: download failed with status 404");

  auto start = std::chrono::steady_clock::now();
  got = prepare("/stall.zip", std::chrono::milliseconds(700));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("failed to download update: ")) << got.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  got = prepare("/evil.zip");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("failed to unzip update: illegal file path: "))
      << got.error().Text();
  EXPECT_FALSE(fs::exists(tmp / "escaped"));

  // None of the three failures may leave an awg-update- folder behind.
  EXPECT_EQ(stagingFolders(tmp.path()), 0);
}

TEST_F(PrepareTest, BodyWithoutLengthReportsOnlyStartAndEnd) {
  std::string zip = makeZip({{"ostrel", std::string(200000, 'q')}});
  server.srv().Get("/chunked.zip", [&](const httplib::Request&, httplib::Response& res) {
    // Chunked transfer sends no length, so no percent can be computed between the start and the
    // end. The body goes out in 10000-byte pieces, and done() follows the last one.
    res.set_chunked_content_provider("application/zip", [&](size_t off, httplib::DataSink& sink) {
      size_t n = std::min<size_t>(10000, zip.size() - off);
      sink.write(zip.data() + off, n);
      if (off + n == zip.size()) sink.done();
      return true;
    });
  });
  auto got = prepare("/chunked.zip");
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<double> download;
  for (const auto& [s, p] : seen)
    if (s == "download") download.push_back(p);
  EXPECT_EQ(download, (std::vector<double>{0, 100}));
}

TEST_F(PrepareTest, DownloadSizeLimit) {
  std::string big(300000, 'b');
  server.srv().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  // The final argument caps the body: 300000 bytes exceed 100000, and the limit appears in the
  // error text.
  auto st = updater::downloadFile(common::Context::Background(), server.url("/big"), tmp / "big",
                                  nullptr, 100000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "update is larger than 100000 bytes");
}

// ---- the detached signature ----

TEST(Signature, VerifyFileSignature) {
  TempDir tmp;
  KeyPair k;
  writeFile(tmp / "p", "bytes");
  // The signature is read from the path plus ".sig", so verification fails until that file exists.
  EXPECT_FALSE(updater::VerifyFileSignature(tmp / "p", k.pub));
  writeFile(tmp / "p.sig", k.sign("bytes"));
  EXPECT_TRUE(updater::VerifyFileSignature(tmp / "p", k.pub));
  // A key is 64 hex characters; 63 characters is the wrong length and 'g' is not a hex digit.
  EXPECT_TRUE(updater::ParsePublicKey(std::string(64, 'a')));
  EXPECT_FALSE(updater::ParsePublicKey(std::string(63, 'a')));
  EXPECT_FALSE(updater::ParsePublicKey(std::string(64, 'g')));
  // The build always carries a well-formed key.
  EXPECT_NE(updater::PublisherKey(), updater::PublicKey{});
}

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/storage/storage.h"

namespace fs = std::filesystem;

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/storage-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("APPDATA", root_.c_str(), 1);
    auto s = storage::NewFileStorage("ostrel");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    s_ = *s;
  }
  void TearDown() override {
    fs::remove_all(root_);
    unsetenv("APPDATA");
  }
  static std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  std::string root_;
  std::shared_ptr<storage::FileStorage> s_;
};

TEST_F(StorageTest, FirstStartReadsNothingAndCreatesNothing) {
  EXPECT_EQ(s_->filePath, root_ + "/ostrel/userdata.json");
  EXPECT_EQ(s_->prefsFilePath, root_ + "/ostrel/preferences.json");
  auto u = s_->Load();
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->has_value());
  auto p = s_->LoadPreferences();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(models::Marshal(*p), "{}");
  EXPECT_TRUE(fs::is_empty(root_ + "/ostrel"));
}

// The folder holds the account's request id: private to the user, also when an earlier version
// left it 0755; the files in it keep their mode.
TEST(StorageCreate, ProductFolderIsPrivateAndFilesKeepTheirMode) {
  char tmpl[] = "/tmp/storage-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("APPDATA", (root + "/appdata").c_str(), 1);
  struct stat sb {};
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing 0755 folder" : "new folder");
    if (existing) {
      ASSERT_EQ(chmod((root + "/appdata/ostrel").c_str(), 0755), 0);
    }
    auto s = storage::NewFileStorage("ostrel");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    ASSERT_EQ(stat((root + "/appdata/ostrel").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
    models::UserData u;
    u.PublicRequestID = "req-1";
    ASSERT_TRUE((*s)->Save(u).has_value());
    ASSERT_EQ(stat((*s)->filePath.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
  }
  fs::remove_all(root);
  unsetenv("APPDATA");
}

TEST_F(StorageTest, SavedFileHasTheExactFormatAndReadsBack) {
  models::UserData u;
  u.Email = "a@b.c";
  u.PublicRequestID = "req-1";
  u.PaymentLink = "https://pay/?a=1&b=<2>";
  u.AutoRenewal = true;
  ASSERT_TRUE(s_->Save(u).has_value());
  EXPECT_EQ(slurp(s_->filePath),
            "{\n"
            "  \"email\": \"a@b.c\",\n"
            "  \"public_request_id\": \"req-1\",\n"
            "  \"simplified_status\": \"\",\n"
            "  \"paid_until\": \"\",\n"
            "  \"payment_link\": \"https://pay/?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"is_brand_new\": false,\n"
            "  \"auto_renewal\": true\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(s_->filePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto back = s_->Load();
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->PaymentLink, u.PaymentLink);
  EXPECT_EQ(models::Marshal(**back), models::Marshal(u));

  models::Preferences p;
  p.SelectedKeyType = "main";
  p.SettingValues = {{"vpn_type", "vless"}, {"a", "1"}};
  ASSERT_TRUE(s_->SavePreferences(p).has_value());
  EXPECT_EQ(slurp(s_->prefsFilePath),
            "{\n  \"selected_key_type\": \"main\",\n  \"setting_values\": {\n    \"a\": \"1\",\n"
            "    \"vpn_type\": \"vless\"\n  }\n}");
}

TEST_F(StorageTest, AbsentRecordsAndClear) {
  EXPECT_EQ(s_->Save(std::nullopt).error().Text(), "userData is nil");
  EXPECT_EQ(s_->SavePreferences(std::nullopt).error().Text(), "preferences is nil");

  ASSERT_TRUE(s_->Save(models::UserData{}).has_value());
  ASSERT_TRUE(s_->SavePreferences(models::Preferences{"k", "", {}}).has_value());
  EXPECT_TRUE(s_->Clear().has_value());
  auto again = s_->Clear();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "remove " + s_->filePath + ": no such file or directory");
  EXPECT_TRUE(fs::exists(s_->prefsFilePath));  // preferences stay
}

TEST_F(StorageTest, CorruptFileIsReportedAndRepairedBySave) {
  std::ofstream(s_->filePath) << "{\"email\": \"a@b";
  auto bad = s_->Load();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unexpected end of JSON input");
  std::ofstream(s_->prefsFilePath) << "{\"setting_values\": {\"a\": 1}}";
  EXPECT_FALSE(s_->LoadPreferences().has_value());

  ASSERT_TRUE(s_->Save(models::UserData{"x@y", "", "", "", "", std::nullopt, false, std::nullopt})
                  .has_value());
  EXPECT_EQ((*s_->Load())->Email, "x@y");
}

// A write that fails half-way (here: the file-size limit, as a full disk would) keeps the
// previous file whole and leaves no temporary file behind.
TEST_F(StorageTest, FailedWriteKeepsThePreviousFile) {
  models::UserData u;
  u.Email = "keep@me";
  ASSERT_TRUE(s_->Save(u).has_value());
  std::string before = slurp(s_->filePath);

  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = {16, old.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  u.Email = std::string(4096, 'z');
  auto st = s_->Save(u);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(slurp(s_->filePath), before);
  int files = 0;
  for (auto& e : fs::directory_iterator(root_ + "/ostrel")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(StorageCreate, UnusableAppDataFolderFails) {
  char tmpl[] = "/tmp/storage-file-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  setenv("APPDATA", tmpl, 1);  // a file, not a folder
  auto s = storage::NewFileStorage("ostrel");
  EXPECT_FALSE(s.has_value());
  unsetenv("APPDATA");
  unlink(tmpl);
}

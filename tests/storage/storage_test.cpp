/*
 * Tests the file storage for user data and preferences under a scratch APPDATA folder: file paths
 * and first start, the exact JSON written and read back, absent records and Clear, corrupt files,
 * and an unusable application-data folder. Each TEST_F gets a fresh storage from StorageTest,
 * while the last test sets APPDATA itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/test_system.h"
#include "core/storage/storage.h"
#include "storage/storage_test_fixture.h"

namespace fs = std::filesystem;

TEST_F(StorageTest, FirstStartReadsNothingAndCreatesNothing) {
  // Both paths are the product folder under APPDATA joined with fixed file names.
  EXPECT_EQ(s_->filePath, (fs::path(root_) / "ostrel" / "userdata.json").string());
  EXPECT_EQ(s_->prefsFilePath, (fs::path(root_) / "ostrel" / "preferences.json").string());
  auto u = s_->Load();
  ASSERT_TRUE(u.has_value());
  // The outer result holds success, and the empty inner optional means there is no record yet.
  EXPECT_FALSE(u->has_value());
  auto p = s_->LoadPreferences();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(models::Marshal(*p), "{}");
  // Neither load may create a file in the product folder.
  EXPECT_TRUE(fs::is_empty(root_ + "/ostrel"));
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
  auto back = s_->Load();
  ASSERT_TRUE(back.has_value() && back->has_value());
  // Reading undoes the escaping, so the link matches exactly.
  EXPECT_EQ((*back)->PaymentLink, u.PaymentLink);
  EXPECT_EQ(models::Marshal(**back), models::Marshal(u));

  models::Preferences p;
  p.SelectedKeyType = "main";
  p.SettingValues = {{"vpn_type", "vless"}, {"a", "1"}};
  ASSERT_TRUE(s_->SavePreferences(p).has_value());
  // The keys of setting_values come out sorted, "a" before "vpn_type", whatever order they were
  // given in.
  EXPECT_EQ(slurp(s_->prefsFilePath),
            "{\n  \"selected_key_type\": \"main\",\n  \"setting_values\": {\n    \"a\": \"1\",\n"
            "    \"vpn_type\": \"vless\"\n  }\n}");
}

TEST_F(StorageTest, AbsentRecordsAndClear) {
  // An absent record is refused with an error, and nothing is written.
  EXPECT_EQ(s_->Save(std::nullopt).error().Text(), "userData is nil");
  EXPECT_EQ(s_->SavePreferences(std::nullopt).error().Text(), "preferences is nil");

  ASSERT_TRUE(s_->Save(models::UserData{}).has_value());
  ASSERT_TRUE(s_->SavePreferences(models::Preferences{"k", "", {}}).has_value());
  EXPECT_TRUE(s_->Clear().has_value());
  auto again = s_->Clear();
  ASSERT_FALSE(again.has_value());
  // The second Clear finds no file, and its error joins the operation, the path and the system's
  // message.
  EXPECT_EQ(again.error().Text(), "remove " + s_->filePath + ": " + testutil::NoSuchFileText());
  EXPECT_EQ(again.error().Errno(), ENOENT);
  // Clear removes only the user data.
  EXPECT_TRUE(fs::exists(s_->prefsFilePath));  // preferences stay
}

TEST_F(StorageTest, CorruptFileIsReportedAndRepairedBySave) {
  // Truncated JSON, ending inside a string.
  std::ofstream(s_->filePath) << "{\"email\": \"a@b";
  auto bad = s_->Load();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unexpected end of JSON input");
  // A number where a string value is expected also fails to load.
  std::ofstream(s_->prefsFilePath) << "{\"setting_values\": {\"a\": 1}}";
  EXPECT_FALSE(s_->LoadPreferences().has_value());

  // Save overwrites the corrupt file without reading it first.
  ASSERT_TRUE(s_->Save(models::UserData{"x@y", "", "", "", "", std::nullopt, false, std::nullopt})
                  .has_value());
  EXPECT_EQ((*s_->Load())->Email, "x@y");
}

// APPDATA names a regular file, so no product folder can be made under it.
TEST(StorageCreate, UnusableAppDataFolderFails) {
  testenv::TempDir tmp;
  std::string file = tmp / "appdata";
  std::ofstream(file) << "x";
  testenv::ScopedEnv appData("APPDATA", file);  // a file, not a folder
  auto s = storage::NewFileStorage("ostrel");
  EXPECT_FALSE(s.has_value());
  EXPECT_FALSE(fs::exists(fs::path(file) / "ostrel"));
}

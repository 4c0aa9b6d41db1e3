// The registry as every caller sees it, on both systems: the Linux file store and, on Windows,
// the real registry (through a private store that lives in the current user's hive).
#include "platform/registry.h"

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry_store.h"

namespace {

constexpr const char* kNotFound = "The system cannot find the file specified.";

template <class T>
common::Status status(const common::Result<T>& r) {
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

TEST(Registry, ValuesSurviveANewInstanceAndMatchWithoutCase) {
  testreg::Store store;
  {
    platform::Registry reg(store.file());
    ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel", "HWID", "abc"));
    ASSERT_TRUE(reg.SetDWord("HKLM\\SOFTWARE\\ostrel", "DangerousScriptExecution", 1));
  }
  platform::Registry reg(store.file());
  auto v = reg.GetString("hkcu\\software\\OSTREL\\", "hwid");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, "abc");
  auto d = reg.GetDWord("HKLM\\SOFTWARE\\ostrel", "DangerousScriptExecution");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 1u);
  // Overwriting keeps the stored spelling and a single value.
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel", "hwid", "def"));
  EXPECT_EQ(reg.ValueNames("HKCU\\SOFTWARE\\ostrel"), std::vector<std::string>{"HWID"});
  EXPECT_EQ(*reg.GetString("HKCU\\SOFTWARE\\ostrel", "HWID"), "def");
  // The two roots are apart.
  EXPECT_FALSE(reg.GetString("HKLM\\SOFTWARE\\ostrel", "HWID"));
  EXPECT_FALSE(reg.GetDWord("HKCU\\SOFTWARE\\ostrel", "DangerousScriptExecution"));
}

// Every kind of value reads back exactly as written, and only as its own type.
TEST(Registry, ValuesOfBothTypesRoundTripAndRefuseTheOtherType) {
  testreg::Store store;
  platform::Registry reg(store.file());
  const std::string key = "HKCU\\Software\\ostrel\\types";
  const std::vector<std::string> texts = {"", "plain", "Рабочий стол ✓", std::string(3000, 'x'),
                                          "C:\\Program Files\\x %PATH%"};
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string name = "s" + std::to_string(i);
    ASSERT_TRUE(reg.SetString(key, name, texts[i])) << name;
    auto got = reg.GetString(key, name);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, texts[i]) << name;
    auto wrong = reg.GetDWord(key, name);
    ASSERT_FALSE(wrong) << name;
    EXPECT_EQ(wrong.error().Text(), "registry value " + name + " is not a 32-bit number");
  }
  for (uint32_t n : {0u, 1u, 0x7fffffffu, 0xffffffffu}) {
    std::string name = "d" + std::to_string(n);
    ASSERT_TRUE(reg.SetDWord(key, name, n));
    auto got = reg.GetDWord(key, name);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, n);
    auto wrong = reg.GetString(key, name);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Text(), "registry value " + name + " is not a text");
  }
  // A value changes its type when written again with the other one.
  ASSERT_TRUE(reg.SetDWord(key, "s1", 7));
  EXPECT_EQ(*reg.GetDWord(key, "s1"), 7u);
  EXPECT_FALSE(reg.GetString(key, "s1"));
}

// A missing key or value fails everywhere with the system's own text and ENOENT, which callers
// test to tell "not there" from a real failure.
TEST(Registry, MissingKeysAndValuesFailWithTheSystemsText) {
  testreg::Store store;
  platform::Registry reg(store.file());
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\p", "Name", "text"));
  struct Case {
    const char* what;
    std::function<common::Status()> run;
  } cases[] = {
      {"string of a missing key",
       [&] { return status(reg.GetString("HKCU\\SOFTWARE\\none", "HWID")); }},
      {"number of a missing key",
       [&] { return status(reg.GetDWord("HKCU\\SOFTWARE\\none", "X")); }},
      {"missing string value", [&] { return status(reg.GetString("HKCU\\SOFTWARE\\p", "Other")); }},
      {"missing number value", [&] { return status(reg.GetDWord("HKCU\\SOFTWARE\\p", "Other")); }},
      {"delete a missing value", [&] { return reg.DeleteValue("HKCU\\SOFTWARE\\p", "Other"); }},
      {"delete a value of a missing key",
       [&] { return reg.DeleteValue("HKCU\\SOFTWARE\\none", "Name"); }},
      {"delete a missing key", [&] { return reg.DeleteTree("HKCU\\SOFTWARE\\none"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = c.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), kNotFound);
    EXPECT_EQ(st.error().Errno(), ENOENT);
  }
  // None of the failures changed anything.
  EXPECT_EQ(reg.ValueNames("HKCU\\SOFTWARE\\p"), std::vector<std::string>{"Name"});
  EXPECT_FALSE(reg.KeyExists("HKCU\\SOFTWARE\\none"));
  EXPECT_TRUE(reg.ValueNames("HKCU\\SOFTWARE\\none").empty());
}

TEST(Registry, DeleteValueRemovesOnlyThatValue) {
  testreg::Store store;
  platform::Registry reg(store.file());
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\p", "A", "1"));
  ASSERT_TRUE(reg.SetDWord("HKCU\\SOFTWARE\\p", "B", 2));
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\p", "C", "3"));
  ASSERT_TRUE(reg.DeleteValue("HKCU\\Software\\P", "b"));
  EXPECT_EQ(reg.ValueNames("HKCU\\SOFTWARE\\p"), (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(reg.KeyExists("HKCU\\SOFTWARE\\p"));
}

TEST(Registry, DeleteTreeRemovesSubKeysButNotSiblingsWithTheSamePrefix) {
  testreg::Store store;
  platform::Registry reg(store.file());
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel", "HWID", "1"));
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel\\sub", "X", "2"));
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel\\sub\\deeper", "Y", "4"));
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel2", "HWID", "3"));
  ASSERT_TRUE(reg.DeleteTree("HKCU\\Software\\Ostrel"));
  EXPECT_FALSE(reg.KeyExists("HKCU\\SOFTWARE\\ostrel"));
  EXPECT_FALSE(reg.KeyExists("HKCU\\SOFTWARE\\ostrel\\sub"));
  EXPECT_FALSE(reg.KeyExists("HKCU\\SOFTWARE\\ostrel\\sub\\deeper"));
  EXPECT_EQ(*reg.GetString("HKCU\\SOFTWARE\\ostrel2", "HWID"), "3");
  EXPECT_TRUE(reg.KeyExists("HKCU\\SOFTWARE"));
  // Creating a value again after the delete starts a fresh key.
  ASSERT_TRUE(reg.SetString("HKCU\\SOFTWARE\\ostrel", "HWID", "5"));
  EXPECT_EQ(reg.ValueNames("HKCU\\SOFTWARE\\ostrel"), std::vector<std::string>{"HWID"});
}

TEST(Registry, ProductKeyIsTheUsersSoftwareKey) {
  EXPECT_EQ(platform::ProductKey("ostrel"), "HKCU\\SOFTWARE\\ostrel");
}

}  // namespace

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "common/format.h"

using common::Errorf;
using common::Sprintf;

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "a", 42), "a=42"},
      {Sprintf("%v %v %v", true, -7, 2.5), "true -7 2.5"},
      {Sprintf("%q", "a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")"},
      {Sprintf("%q", "\xff\xfe ok"), R"("\xff\xfe ok")"},
      {Sprintf("%q", "Привет 🙂"), "\"Привет 🙂\""},
      {Sprintf("%q", "\u00a0\u200b\u2028"), R"("\u00a0\u200b\u2028")"},
      {Sprintf("%05d|%-4d|%4s|%x", 42, 7, "ab", 255), "00042|7   |  ab|ff"},
      {Sprintf("%.2f %v %v %v", 3.14159, 1e6, 123456.0, 0.0001), "3.14 1e+06 123456 0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintf("%v", std::vector<int>{1, 2}), "[1 2]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", std::optional<int>{}), "<nil>"},
      {Sprintf("%s", common::Error("boom")), "boom"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfWrapsTheCause) {
  struct Payload {
    int code;
  };
  common::Error inner = common::Error::WithPayload("inner", Payload{7});
  common::Error outer = Errorf("ctx: %w", Errorf("mid: %w", inner));
  EXPECT_EQ(outer.Text(), "ctx: mid: inner");
  ASSERT_NE(outer.As<Payload>(), nullptr);
  EXPECT_EQ(outer.As<Payload>()->code, 7);
  // %v prints the text but does not wrap.
  EXPECT_EQ(Errorf("ctx: %v", inner).As<Payload>(), nullptr);
  EXPECT_EQ(common::Error::FromErrno(ENOENT, "remove", "/x").Errno(), ENOENT);
  EXPECT_EQ(common::Error::FromErrno(ENOENT, "remove", "/x").Text(),
            "remove /x: no such file or directory");
}

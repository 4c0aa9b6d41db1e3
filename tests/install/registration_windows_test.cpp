// The Windows desktop shortcut's place: the user's profile folder named by %USERPROFILE%, and
// the error when it is not set.

#include <gtest/gtest.h>

#include "core/system/registration.h"
#include "platform/desktop.h"
#include "platform/test_env.h"

TEST(DesktopShortcut, PlaceUnderTheUserProfile) {
  {
    testenv::ScopedEnv profile{"USERPROFILE", "C:\\Users\\Ann O'Neil"};
    auto path = platform::ShortcutPath("ostrel");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "C:\\Users\\Ann O'Neil\\Desktop\\ostrel.lnk");
  }
  testenv::ScopedEnv profile{"USERPROFILE", std::nullopt};
  auto st = core::system::CreateDesktopShortcut("ostrel", "C:\\x\\ostrel.exe");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "USERPROFILE not set");
  EXPECT_EQ(platform::ShortcutPath("ostrel").error().Text(), "USERPROFILE not set");
}

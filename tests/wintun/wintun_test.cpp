// The adapter housekeeping's scripts: what they match and what they remove.
#include <gtest/gtest.h>

#include <string>

#include "wintun/wintun.h"

namespace wintun {
namespace {

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(HousekeepingScripts, MatchTheNamePatternOnly) {
  const std::string cleanup = cleanupScript("ostrel-tunnel");
  EXPECT_TRUE(contains(cleanup, "$ErrorActionPreference = 'SilentlyContinue'")) << cleanup;
  EXPECT_TRUE(contains(cleanup, "'ostrel-tunnel*'")) << cleanup;
  EXPECT_TRUE(contains(cleanup, "Get-PnpDevice -Class Net -PresentOnly:$false")) << cleanup;
  EXPECT_TRUE(contains(cleanup, "Disable-PnpDevice -InstanceId $_.InstanceId -Confirm:$false"));
  EXPECT_TRUE(contains(cleanup, "Remove-PnpDevice -InstanceId $_.InstanceId -Confirm:$false"));
  // Disabled before removed, and the network profiles of all three lists.
  EXPECT_LT(cleanup.find("Disable-PnpDevice"), cleanup.find("Remove-PnpDevice"));
  for (const char* key : {"NetworkList\\Profiles'", "NetworkList\\Signatures\\Unmanaged'",
                          "NetworkList\\Signatures\\Managed'"})
    EXPECT_TRUE(contains(cleanup, key)) << key;
  EXPECT_TRUE(contains(cleanup, "$props.ProfileName")) << cleanup;
  EXPECT_TRUE(contains(cleanup, "$props.Description")) << cleanup;
  EXPECT_TRUE(contains(cleanup, "Remove-Item -Path $_.PSPath -Recurse -Force")) << cleanup;

  const std::string probe = removalProbeScript("ostrel-vless");
  EXPECT_TRUE(contains(probe, "-like 'ostrel-vless*'")) << probe;
  EXPECT_TRUE(contains(probe, "exit 1")) << probe;
  EXPECT_TRUE(contains(probe, "exit 0")) << probe;
}

TEST(HousekeepingScripts, AQuoteInANameCannotEndThePattern) {
  // Names are sanitised before they get here; the scripts stay closed even when one is not.
  for (const auto& s : {cleanupScript("a'; Remove-Item C:\\ -Recurse; '"),
                        removalProbeScript("a'; Remove-Item C:\\ -Recurse; '")})
    EXPECT_TRUE(contains(s, "'a''; Remove-Item C:\\ -Recurse; ''*'")) << s;
}

}  // namespace
}  // namespace wintun

// The proxy core on Windows, whose runtime is not there yet: a configuration is still read and
// checked, and applying a good one fails with an error-level "TUN" line in the log stream, as
// a failed adapter is reported, so that the VLESS manager's error can carry it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proxycore/core.h"

namespace proxycore {
namespace {

// The next event of the subscription whose text contains `part`, skipping others.
std::optional<LogEvent> nextContaining(LogSubscription& sub, const std::string& part) {
  for (int i = 0; i < 50; i++) {
    auto ev = sub.Next();
    if (!ev) return std::nullopt;
    if (ev->text.find(part) != std::string::npos) return ev;
  }
  return std::nullopt;
}

TEST(WindowsCore, AppliesNothingAndSaysWhyInTheLog) {
  ProxyCore& core = DefaultCore();
  auto sub = core.SubscribeLogs();

  struct {
    const char* config;
    const char* errorStart;  // the apply error begins with this
    const char* logged;      // an error-level line containing this
  } cases[] = {
      {R"({"tun":{"enable":true,"device":"ostrel-vless","stack":"gvisor"},"rules":["MATCH,DIRECT"]})",
       "TUN \"ostrel-vless\" not created: ", "TUN \"ostrel-vless\" not created"},
      {R"({"rules":["MATCH,nowhere"]})", "", "configuration not applied"},
      {"not json", "parse configuration: ", "configuration refused"},
  };
  for (const auto& c : cases) {
    auto st = core.ApplyConfig(c.config);
    ASSERT_FALSE(st) << c.config;
    EXPECT_EQ(st.error().Text().rfind(c.errorStart, 0), 0u) << st.error().Text();
    EXPECT_EQ(st.error().Text().find("not available on this system") != std::string::npos,
              std::string(c.logged).find("TUN") != std::string::npos)
        << "only a configuration that would run reaches the missing runtime: " << st.error().Text();
    auto ev = nextContaining(*sub, c.logged);
    ASSERT_TRUE(ev) << c.logged;
    EXPECT_EQ(ev->level, LogLevel::Error) << ev->text;
  }

  // Shutting down and forgetting the adapter settings are harmless on a core that runs nothing.
  core.ClearLastTunSettings();
  core.Shutdown();
  EXPECT_TRUE(nextContaining(*sub, "core shut down"));
  core.UnsubscribeLogs(sub);
}

}  // namespace
}  // namespace proxycore

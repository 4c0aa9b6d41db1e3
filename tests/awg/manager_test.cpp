// The AmneziaWG manager's behaviour that is the same on every system.
#include "awg/manager.h"

#include <gtest/gtest.h>

#include <chrono>

namespace awg {
namespace {

using namespace std::chrono_literals;
using tunnel::Status;

// The cases show the name being lowercased, everything except ASCII letters, digits, underscore
// and hyphen dropped, and "-tunnel" appended. When nothing is left, as with blanks or non-ASCII
// input, the base becomes "awg". For example, "x/../../etc" loses its dots and slashes and becomes
// "xetc-tunnel".
TEST(SanitizeTunnelName, ProductIdentifiers) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ostrel", "ostrel-tunnel"},
      {"  My Product ", "myproduct-tunnel"},
      {"A_b-9", "a_b-9-tunnel"},
      {"", "awg-tunnel"},
      {"   ", "awg-tunnel"},
      {"Пример", "awg-tunnel"},
      {"é", "awg-tunnel"},
      {"x/../../etc", "xetc-tunnel"},
      {"a'; rm -rf /", "arm-rf-tunnel"},
      {"tab\tname\n", "tabname-tunnel"},
  };
  // The input is streamed on failure, so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(sanitizeTunnelName(c.in), c.out) << c.in;
}

// Matching ignores case: "WINTUN failure" and "Creating Interface failed" both count, while an
// empty text never does.
TEST(TransientAdapterError, MatchesTheKnownAdapterTroubles) {
  // A null error is never transient.
  EXPECT_FALSE(isTransientAdapterError(nullptr));
  struct {
    const char* text;
    bool transient;
  } cases[] = {
      {"Error creating interface: Wintun is busy", true},
      {"WINTUN failure", true},
      {"create tun: device or resource busy", true},
      {"Creating Interface failed", true},
      {"the adapter vanished", true},
      {"Problem Code 31", true},
      {"status 0x1F", true},
      {"timed out waiting for device query", true},
      {"The system cannot find the file specified.", true},
      {"The system cannot find the path specified.", true},
      {"tunnel is already running", false},
      {"administrator privileges required", false},
      {"", false},
  };
  for (const auto& c : cases) {
    common::Error e(c.text);
    EXPECT_EQ(isTransientAdapterError(&e), c.transient) << c.text;
  }
  // A wrapped cause counts by the text it gives the wrapper.
  common::Error wrapped = common::Errorf("start: %w", common::Error("wintun: gone"));
  EXPECT_TRUE(isTransientAdapterError(&wrapped));
}

TEST(Manager, NeverConnected) {
  // The system's own manager class.
  auto mgr = NewManager("ostrel");
  // A reference dynamic_cast throws if the factory's object does not derive from managerBase,
  // which fails the test.
  auto& m = dynamic_cast<managerBase&>(*mgr);
  auto bg = common::Context::Background();
  EXPECT_EQ(m.TunnelName(), "ostrel-tunnel");
  EXPECT_EQ(*m.GetStatus(bg), Status::Disconnected);
  EXPECT_FALSE(*m.IsConnected(bg));
  EXPECT_EQ(m.TunnelInterfaceIndex(), 0u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.Disconnect(bg));
  // With nothing running, Disconnect succeeds in under 100ms, so it does no adapter waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(*m.GetStatus(bg), Status::Disconnected);
  // An empty config is refused before any start, so the status stays Disconnected rather than
  // Error.
  auto st = m.Connect(bg, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "empty awg config");
  // String renders the Disconnected status as "disconnected".
  EXPECT_EQ(String(*m.GetStatus(bg)), "disconnected");
}

}  // namespace
}  // namespace awg

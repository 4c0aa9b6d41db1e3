// The AmneziaWG manager on Windows without a Wintun driver (as under Wine): a connect fails at
// once, names what is missing, and leaves neither a configuration file nor a "connected" state.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "awg/manager.h"
#include "tunnelservice/tunnelmanager.h"
#include "wintun/wintun.h"

namespace awg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tunnel::Status;

// A complete one-peer configuration, so any failure comes from the missing driver and not from
// parsing.
constexpr const char* kConfig =
    "[Interface]\n"
    "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
    "Address = 10.8.0.2/32\n"
    "DNS = 1.1.1.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "AllowedIPs = 0.0.0.0/0\n"
    "Endpoint = 192.0.2.1:51820\n";

// This fixture runs only where no Wintun driver answers and the process is elevated. It gives each
// test a fresh temporary folder.
class WindowsConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (wintun::RunningDriverVersion())
      GTEST_SKIP() << "a Wintun driver is installed here: the missing-driver path cannot run";
    if (!tunnelservice::IsElevated())
      GTEST_SKIP() << "the process is not elevated: the connect stops at the privilege check";
    // The steady clock count in the name keeps the folder from clashing with one from an earlier
    // run.
    dir_ = fs::temp_directory_path() /
           ("awg-win-test-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps TearDown from throwing if removal fails.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(WindowsConnect, FailsAtOnceNamingTheMissingDriverAndLeavesNothing) {
  auto mgr = NewManager("ostrel");
  // A pointer dynamic_cast yields null for any other manager type, and the next assertion then
  // stops the test.
  auto* m = dynamic_cast<windowsManager*>(mgr.get());
  ASSERT_NE(m, nullptr) << "the factory gives the Windows manager";
  // Pointing the config folder inside the test folder lets the check below prove that no file with
  // the private key was written.
  m->setConfigDirForTest((dir_ / "quorvex").string());
  auto bg = common::Context::Background();

  // Twice: a second attempt after a failure behaves the same (nothing from the first lingers).
  for (int round = 0; round < 2; round++) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = m->Connect(bg, kConfig);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(st) << "round " << round;
    const std::string text = st.error().Text();
    // rfind with position 0 checks only for the prefix.
    EXPECT_EQ(text.rfind("failed to start tunnel: ", 0), 0u) << text;
    // Either message is accepted: the DLL may be missing, or the driver may not be installed.
    EXPECT_TRUE(text.find("wintun.dll") != std::string::npos ||
                text.find("Wintun driver is not installed") != std::string::npos)
        << text;
    EXPECT_LT(took, 5s) << "no retries and no waits for adapters that were never made";

    // A failed start leaves Error, and only the Disconnect at the end brings back Disconnected.
    EXPECT_EQ(*m->GetStatus(bg), Status::Error);
    EXPECT_FALSE(*m->IsConnected(bg));
    EXPECT_EQ(m->TunnelInterfaceIndex(), 0u);
    EXPECT_EQ(m->ConfigPath(), "");
    EXPECT_FALSE(fs::exists(dir_ / "quorvex")) << "the private key was never written";
  }

  EXPECT_TRUE(m->Disconnect(bg));
  EXPECT_EQ(*m->GetStatus(bg), Status::Disconnected);
}

TEST_F(WindowsConnect, BadInputStillFailsWithItsOwnError) {
  auto mgr = NewManager("ostrel");
  auto bg = common::Context::Background();
  // Input is checked before the driver, so the empty config gets its own message even here, and
  // the status stays Disconnected.
  auto st = mgr->Connect(bg, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "empty awg config");
  EXPECT_EQ(*mgr->GetStatus(bg), Status::Disconnected);
}

}  // namespace
}  // namespace awg

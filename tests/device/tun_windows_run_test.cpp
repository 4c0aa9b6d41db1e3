// The tunnel run on Windows over the stand-in driver library: the adapter it creates carries the
// tunnel's name, the tunnel type "WireGuard" and the configuration's deterministic GUID, and an
// adapter whose session cannot start is removed again. (The session is refused so that the run
// ends before the engine starts: a run that goes further is the engine's to test.)
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "conf/config.h"
#include "core/logger/logger.h"
#include "ringlogger/ringlogger.h"
#include "tunnelservice/ifconfig.h"
#include "tunnelservice/tunnelmanager.h"
#include "wintun_standin_calls.h"

namespace tunnelservice {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kConfig =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 10.8.0.2/32\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "AllowedIPs = 0.0.0.0/0\n"
    "Endpoint = 192.0.2.1:51820\n";

using wintun_standin::recordedCalls;
using wintun_standin::standIn;

TEST(WintunRun, CreatesTheAdapterWithTheDeterministicGUIDAndRemovesItOnFailure) {
  ASSERT_NE(standIn<void*>("StandInCalls"), nullptr)
      << "the wintun.dll beside this test is not the stand-in";
  if (!IsElevated()) GTEST_SKIP() << "the process is not elevated";
  standIn<void (*)()>("StandInReset")();
  internal::runHooks hooks;
  hooks.configureNetwork = false;
  hooks.uptimeSeconds = [] { return 1000.0; };
  internal::setRunHooks(hooks);
  const fs::path dir = fs::temp_directory_path() / "tunnelsvc-wintun-test";
  fs::create_directories(dir);
  ringlogger::internal::setRootDirectoryForTest(dir.string());
  ringlogger::internal::resetGlobalForTest();

  standIn<void (*)(DWORD)>("StandInSetSessionError")(ERROR_NOT_ENOUGH_MEMORY);
  auto tm = TunnelManager::NewTunnelManager(kConfig, "zz-run-test");
  ASSERT_TRUE(tm->Start());
  auto st = tm->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Unable to create Wintun interface");

  auto parsed = conf::FromWgQuick(kConfig, "zz-run-test");
  ASSERT_TRUE(parsed);
  const std::string guid = deterministicGUID(*parsed).String();
  EXPECT_EQ(recordedCalls(), "CreateAdapter name=zz-run-test type=WireGuard guid=" + guid +
                                 "\nGetAdapterLUID\nStartSession capacity=8388608\nCloseAdapter\n");
  std::string log;
  if (auto* g = ringlogger::Global())
    for (auto& l : g->Lines()) log += l.text + "\n";
  EXPECT_NE(log.find("Unable to create Wintun interface: start Wintun session on zz-run-test"),
            std::string::npos)
      << log;

  internal::setRunHooks({});
  logger::SetPrefix("");
  ringlogger::internal::resetGlobalForTest();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tunnelservice

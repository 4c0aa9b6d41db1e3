// The tunnel run on Windows without a Wintun driver (as under Wine): the run ends with the
// service error "Unable to create Wintun interface", whose log line names what is missing, and
// the manager is idle again afterwards; before that it has granted its user the UAPI pipe.
#include <windows.h>
// These need the types of windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/logger/logger.h"
#include "device/device.h"
#include "device/memtun.h"
#include "device/token_user.h"
#include "platform/tunnelhost.h"
#include "platform/windows/common/wide.h"
#include "ringlogger/ringlogger.h"
#include "tunnelservice/tunnelmanager.h"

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

// Without a physical route the tunnel's own sockets are bound to loopback so that they go
// nowhere; Windows names its loopback in the user's language ("Loopback Pseudo-Interface 1"; Wine
// passes on the host's "lo"), so it is found by its type.
TEST(WindowsHost, LoopbackIsFoundByItsType) {
  const uint32_t index = platform::LoopbackLinkIndex();
  ASSERT_NE(index, 0u);
  auto links = platform::ListLinkNames();
  ASSERT_TRUE(links) << links.error().Text();
  bool listed = false;
  for (const auto& l : *links) listed = listed || l.ifindex == index;
  EXPECT_TRUE(listed);
}

// The descriptor (SDDL) of a UAPI pipe made now, as a client reads it back.
std::string newPipeSDDL() {
  auto dev = device::Device::Create(std::make_unique<device::testing::MemTun>(), nullptr, {});
  const std::string path =
      device::PrepareUAPIPath("run-grant-" + std::to_string(GetCurrentProcessId()));
  if (!dev->ServeUAPI(path)) return "";
  std::string out;
  HANDLE c = CreateFileW(platform::win::Widen(path).c_str(), GENERIC_READ | READ_CONTROL, 0,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  PSECURITY_DESCRIPTOR sd = nullptr;
  LPWSTR text = nullptr;
  if (c != INVALID_HANDLE_VALUE &&
      GetSecurityInfo(c, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                      nullptr, &sd) == ERROR_SUCCESS &&
      ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = platform::win::Narrow(text);
    LocalFree(text);
  }
  if (sd) LocalFree(sd);
  if (c != INVALID_HANDLE_VALUE) CloseHandle(c);
  dev->Close();
  return out;
}

TEST(WindowsRun, WithoutTheDriverTheRunEndsWithTheAdapterError) {
  if (platform::TunDriverVersion()) GTEST_SKIP() << "a Wintun driver is installed here";
  if (!IsElevated()) GTEST_SKIP() << "the process is not elevated";
  internal::runHooks hooks;
  hooks.configureNetwork = false;  // the run goes straight on to the adapter
  int sleeps = 0;
  hooks.uptimeSeconds = [] { return 1000.0; };  // long booted: no retries
  hooks.sleep = [&sleeps](std::chrono::milliseconds) { sleeps++; };
  internal::setRunHooks(hooks);

  // The run's lines go to its ring log, kept in a folder of the test.
  const fs::path dir = fs::temp_directory_path() / "tunnelsvc-win-test";
  fs::create_directories(dir);
  ringlogger::internal::setRootDirectoryForTest(dir.string());
  ringlogger::internal::resetGlobalForTest();

  auto tm = TunnelManager::NewTunnelManager(kConfig, "zz-win-test");
  ASSERT_TRUE(tm->Start());
  auto st = tm->Wait();
  ASSERT_FALSE(st);
  const SystemError* se = st.error().As<SystemError>();
  ASSERT_NE(se, nullptr) << st.error().Text();
  EXPECT_EQ(se->code, uint32_t(ErrorCreateWintun));
  EXPECT_TRUE(se->serviceSpecific);
  EXPECT_EQ(st.error().Text(), "Unable to create Wintun interface");
  EXPECT_FALSE(tm->IsRunning());
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(tm->Stop()) << "stopping an ended run succeeds at once";

  std::string log;
  if (auto* g = ringlogger::Global())
    for (auto& l : g->Lines()) log += l.text + "\n";
  EXPECT_NE(log.find("Creating Wintun interface"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to create Wintun interface: wintun.dll not found"), std::string::npos)
      << "the run's last words name the missing library:\n"
      << log;
  // Ahead of the adapter, the run granted its user the UAPI pipes made from then on.
  EXPECT_EQ(log.find("unable to set UAPI security descriptor"), std::string::npos) << log;
  if (const std::string user = device::testing::TokenUserSid(); !user.empty()) {
    const std::string sddl = newPipeSDDL();
    EXPECT_NE(sddl.find(";;;" + user + ")"), std::string::npos) << sddl;
  }
  internal::setRunHooks({});
  logger::SetPrefix("");
  ringlogger::internal::resetGlobalForTest();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tunnelservice

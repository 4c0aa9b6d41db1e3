// The tunnel run on Windows without a Wintun driver (as under Wine): the run ends with the
// service error "Unable to create Wintun interface", whose log line names what is missing, and
// the manager is idle again afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/logger/logger.h"
#include "platform/tunnelhost.h"
#include "tunnelservice/tunnelmanager.h"

namespace tunnelservice {
namespace {

using namespace std::chrono_literals;

// Keeps what the log receives.
class captureWriter : public logger::Writer {
 public:
  common::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu);
    text.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }

 private:
  std::mutex mu;
  std::string text;
};

constexpr const char* kConfig =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 10.8.0.2/32\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "AllowedIPs = 0.0.0.0/0\n"
    "Endpoint = 192.0.2.1:51820\n";

TEST(WindowsRun, WithoutTheDriverTheRunEndsWithTheAdapterError) {
  if (platform::TunDriverVersion()) GTEST_SKIP() << "a Wintun driver is installed here";
  if (!IsElevated()) GTEST_SKIP() << "the process is not elevated";
  internal::runHooks hooks;
  hooks.configureNetwork = false;  // the run goes straight on to the adapter
  int sleeps = 0;
  hooks.uptimeSeconds = [] { return 1000.0; };  // long booted: no retries
  hooks.sleep = [&sleeps](std::chrono::milliseconds) { sleeps++; };
  internal::setRunHooks(hooks);

  auto capture = std::make_shared<captureWriter>();
  logger::SetOutput(capture);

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

  const std::string log = capture->Text();
  EXPECT_NE(log.find("Creating Wintun interface"), std::string::npos) << log;
  EXPECT_NE(log.find("Unable to create Wintun interface: wintun.dll not found"), std::string::npos)
      << "the run's last words name the missing library:\n"
      << log;
  internal::setRunHooks({});
  logger::SetPrefix("");
}

}  // namespace
}  // namespace tunnelservice

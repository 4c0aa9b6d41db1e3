// The VLESS manager on Windows without a Wintun driver (as under Wine): a connect with a good
// envelope fails at once and names what is missing; a bad envelope still fails with its own
// error first; nothing is left "connected".
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "vless/manager.h"
#include "wintun/wintun.h"

namespace vless {
namespace {

using namespace std::chrono_literals;
using tunnel::Status;

constexpr const char* kEnvelope =
    R"({"data":{"mihomo_config":{"mode":"rule","proxies":[{"name":"p","type":"vless",)"
    R"("server":"192.0.2.7","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811"}],)"
    R"("rules":["MATCH,p"]}},"error":null})";

TEST(WindowsConnect, FailsAtOnceNamingTheMissingDriver) {
  if (wintun::RunningDriverVersion())
    GTEST_SKIP() << "a Wintun driver is installed here: the missing-driver path cannot run";
  auto mgr = NewManager("ostrel");
  auto* m = dynamic_cast<windowsManager*>(mgr.get());
  ASSERT_NE(m, nullptr) << "the factory gives the Windows manager";
  auto bg = common::Context::Background();

  auto t0 = std::chrono::steady_clock::now();
  auto st = m->Connect(bg, kEnvelope);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  const std::string text = st.error().Text();
  EXPECT_EQ(text.rfind("vless adapter \"ostrel-vless\" cannot be created: ", 0), 0u) << text;
  EXPECT_TRUE(text.find("wintun.dll") != std::string::npos ||
              text.find("Wintun driver is not installed") != std::string::npos)
      << text;
  EXPECT_LT(took, 5s) << "no second attempt and no wait for an adapter that was never made";
  EXPECT_EQ(*m->GetStatus(bg), Status::Error);
  EXPECT_FALSE(*m->IsConnected(bg));
  EXPECT_EQ(m->TunnelInterfaceIndex(), 0u);

  // The envelope is read before the system is asked: a server's refusal keeps its own words.
  auto refused =
      m->Connect(bg, R"({"error":{"code":"blocked","localized_message":"Доступ заблокирован"}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "vless: server error blocked: Доступ заблокирован");

  EXPECT_TRUE(m->Disconnect(bg));
  EXPECT_EQ(*m->GetStatus(bg), Status::Disconnected);
}

}  // namespace
}  // namespace vless

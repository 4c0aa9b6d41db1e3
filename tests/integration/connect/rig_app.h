#pragma once
// What the rig's connect tests and the connect benchmark need of the application object: the
// watcher's check on demand, the tunnel's interface index, a shell that records events, and a
// signed-in session of a fresh simulator account.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/shared_app.h"
#include "core/config/config.h"
#include "shell/context.h"

namespace core {

struct SharedAppTestPeer {
  static void Check(SharedApp& app) { app.checkAWGConfigOnce(); }
  static uint32_t TunnelIndex(SharedApp& app) {
    auto mgr = app.getActiveMgr();
    return mgr ? mgr->TunnelInterfaceIndex() : 0;
  }
  static void SetWatcherFirstDelay(SharedApp& app, std::chrono::milliseconds d) {
    app.watcherFirstDelay_ = d;
  }
};

}  // namespace core

namespace rigapp {

class EventShell : public shell::Context {
 public:
  void EmitEvent(const std::string& name, const std::vector<std::string>&) override {
    std::lock_guard lk(mu_);
    events_.push_back(name);
  }
  void WindowMinimise() override {}
  void WindowUnminimise() override {}
  void WindowHide() override {}
  void WindowShow() override {}
  void WindowSetAlwaysOnTop(bool) override {}
  void WindowStartDrag() override {}
  common::Status ClipboardSetText(const std::string&) override { return common::Ok(); }
  common::Status BrowserOpenURL(const std::string&) override { return common::Ok(); }
  void Quit() override {}
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// One call of the simulator's admin command with a JSON body on its input.
inline bool Admin(const std::string& adminCommand, const std::string& action,
                  const std::string& json) {
  FILE* p = ::popen((adminCommand + " " + action + " >/dev/null").c_str(), "w");
  if (!p) return false;
  std::fwrite(json.data(), 1, json.size(), p);
  return ::pclose(p) == 0;
}

// A paid account of the simulator, made for one test, and an application object for its own
// product (`prefix` + pid + a counter), started the way the shell starts it and signed in.
// Failures are reported through the test's expectations.
struct SignedInSession {
  std::string product, id;
  std::shared_ptr<EventShell> shellCtx = std::make_shared<EventShell>();
  std::shared_ptr<core::SharedApp> app;

  SignedInSession(const std::string& prefix, const std::string& apiURL,
                  const std::string& adminCommand) {
    static int accounts = 0;
    product = prefix + std::to_string(::getpid() % 10000) + "n" + std::to_string(++accounts);
    id = "req-" + product;
    const bool made = Admin(adminCommand, "accounts",
                            "{\"email\":\"" + product + "@example.test\",\"public_request_id\":\"" +
                                id + "\",\"simplified_status\":\"paid\"}");
    config::SetSourceBaseURLs({apiURL + "/"});
    app = core::NewSharedApp(product);
    core::SharedAppTestPeer::SetWatcherFirstDelay(*app, std::chrono::hours(1));  // on demand
    app->Startup(shellCtx);
    models::Request signedIn;  // as a sign-in stores it
    signedIn.PublicRequestID = id;
    signedIn.SimplifiedStatus = "paid";
    signedIn.User.Email = product + "@example.test";
    signedInOK = made && app->SaveUserData(signedIn);
  }
  ~SignedInSession() {
    if (app) (void)app->DisconnectAWG();
  }
  SignedInSession(const SignedInSession&) = delete;
  SignedInSession& operator=(const SignedInSession&) = delete;

  bool signedInOK = false;
};

}  // namespace rigapp

#pragma once
// What the rig's connect tests and the connect benchmark need of the application object: the
// watcher's check on demand, the tunnel's interface index, and a shell that records events.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/shared_app.h"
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

}  // namespace rigapp

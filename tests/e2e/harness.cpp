// The real shells (browser and native) and the real start-up path with a small application
// object whose calls the end-to-end tests can script: it echoes, emits any of the page's events
// on request, and can hide its window after start so that a second launch has to bring it back.

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/run/cli.h"
#include "core/run/run.h"

namespace e2e {
shell::Assets FallbackPage();
}

int main() {
  std::mutex mu;
  shell::ContextPtr ctx;
  run::App app;
  app.Startup = [&](shell::ContextPtr c) {
    {
      std::lock_guard lock(mu);
      ctx = c;
    }
    // As the page's close button does, two seconds after the start, when the tray is there.
    if (const char* hide = std::getenv("OSTREL_HARNESS_HIDE_AFTER_START"); hide && *hide == '1') {
      std::thread([c] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        c->WindowHide();
      }).detach();
    }
  };
  app.GetStatus = [] { return std::string("disconnected"); };
  app.Bind = [&](shell::Bridge& bridge) {
    bridge.Register("GetAppVersion", 0, [](const std::vector<std::string>&) {
      return common::Result<std::string>("\"harness\"");
    });
    // EmitEvent(name, [payload...]) sends the event to every page listener.
    bridge.Register("EmitEvent", 2,
                    [&](const std::vector<std::string>& args) -> common::Result<std::string> {
                      auto name = nlohmann::json::parse(args[0], nullptr, false);
                      auto payload = nlohmann::json::parse(args[1], nullptr, false);
                      if (!name.is_string() || !payload.is_array())
                        return common::Fail("want a name and a list");
                      std::vector<std::string> encoded;
                      for (const auto& v : payload) encoded.push_back(v.dump());
                      shell::ContextPtr c;
                      {
                        std::lock_guard lock(mu);
                        c = ctx;
                      }
                      if (!c) return common::Fail("not started");
                      c->EmitEvent(name.get<std::string>(), encoded);
                      return std::string("null");
                    });
  };
  return run::RunWithApp("ostrel-e2e-harness", e2e::FallbackPage(), {}, {}, std::move(app),
                         run::ScanArgs(run::processArgs()).browserShell);
}

// The proxy core on Windows. The configuration and its rules are checked as on Linux, and the
// outbounds run on Winsock, but the TUN inbound on a Wintun adapter and its routes through IP
// Helper are not written for this system yet: an apply fails after the
// configuration was accepted, logged at error level with "TUN" in the text as a failed adapter
// is, so that the VLESS manager's error carries it.

#include <mutex>

#include "common/format.h"
#include "proxycore/config.h"
#include "proxycore/core.h"
#include "proxycore/engine_log.h"
#include "proxycore/router.h"

namespace proxycore {

namespace {

class windowsCore : public ProxyCore {
 public:
  windowsCore() : log_(hub_.Sink()) {}

  common::Status ApplyConfig(std::string_view text) override {
    std::lock_guard lk(mu_);
    auto cfg = ParseConfig(text, log_);
    if (!cfg) {
      log_(LogLevel::Error, common::Sprintf("configuration refused: %v", cfg.error()));
      return common::Fail(common::Errorf("parse configuration: %w", cfg.error()));
    }
    hub_.SetLevel(cfg->logLevel);
    // The rules and their targets are checked as the runtime would check them; the home
    // country's list is not needed for that.
    if (auto router = NewRouter(*cfg, "RU", {}, log_); !router) {
      log_(LogLevel::Error, common::Sprintf("configuration not applied: %v", router.error()));
      return common::Fail(router.error());
    }
    const std::string what = cfg->tun.enable
                                 ? common::Sprintf("TUN %q not created", cfg->tun.device)
                                 : std::string("configuration not applied");
    const std::string why = "the proxy core's TUN inbound is not available on this system yet";
    log_(LogLevel::Error, common::Sprintf("%s: %s", what, why));
    return common::Fail(what + ": " + why);
  }
  void Shutdown() override {
    std::lock_guard lk(mu_);
    log_(LogLevel::Info, "core shut down");
  }
  void ClearLastTunSettings() override {}
  void SetHomeDir(const std::string& dir) override {
    std::lock_guard lk(mu_);
    homeDir_ = dir;
  }
  std::shared_ptr<LogSubscription> SubscribeLogs() override { return hub_.Subscribe(); }
  void UnsubscribeLogs(const std::shared_ptr<LogSubscription>& sub) override {
    hub_.Unsubscribe(sub);
  }

 private:
  engineLogHub hub_;
  LogSink log_;
  std::mutex mu_;
  std::string homeDir_;
};

}  // namespace

ProxyCore& DefaultCore() {
  static windowsCore* core = new windowsCore();  // lives for the process, as its users expect
  return *core;
}

void SetHomePrefixSources(std::vector<std::string>) {}

}  // namespace proxycore

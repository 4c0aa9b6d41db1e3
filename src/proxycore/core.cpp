#include "proxycore/core.h"

#include <mutex>

#include "common/format.h"
#include "proxycore/config.h"
#include "proxycore/engine_log.h"
#include "proxycore/engine_runtime.h"
#include "proxycore/tun_inbound.h"
#include "tunnelservice/ifconfig.h"

namespace proxycore {

namespace {

class engineCore : public ProxyCore {
 public:
  engineCore() : log_(hub_.Sink()) {}
  ~engineCore() override { Shutdown(); }

  common::Status ApplyConfig(std::string_view text) override;
  void Shutdown() override;
  void ClearLastTunSettings() override {
    std::lock_guard lk(applyMu_);
    lastTun_.clear();
  }
  void SetHomeDir(const std::string& dir) override {
    std::lock_guard lk(applyMu_);
    homeDir_ = dir;
  }
  std::shared_ptr<LogSubscription> SubscribeLogs() override { return hub_.Subscribe(); }
  void UnsubscribeLogs(const std::shared_ptr<LogSubscription>& sub) override {
    hub_.Unsubscribe(sub);
  }

 private:
  std::shared_ptr<engineRuntime> current() const {
    std::lock_guard lk(rtMu_);
    return runtime_;
  }
  void setCurrent(std::shared_ptr<engineRuntime> rt) {
    std::shared_ptr<engineRuntime> old;
    {
      std::lock_guard lk(rtMu_);
      old = std::exchange(runtime_, std::move(rt));
    }
    // `old` goes here, or with the last flow that still uses it.
  }
  void shutdownLocked();
  std::string physicalInterface(const Config& cfg, bool keepTun);

  engineLogHub hub_;
  LogSink log_;
  std::mutex applyMu_;  // one apply or shutdown at a time
  std::string homeDir_;
  std::string lastTun_;  // tunSettingsKey of the running adapter; empty: none or forgotten
  std::unique_ptr<tunInbound> tun_;

  mutable std::mutex rtMu_;
  std::shared_ptr<engineRuntime> runtime_;
};

std::string engineCore::physicalInterface(const Config& cfg, bool keepTun) {
  if (!cfg.tun.enable || !(cfg.tun.autoRoute || cfg.tun.autoDetectInterface)) return "";
  if (keepTun) return tun_->PhysicalInterface();
  // Our own routes are halves, never a /0: the physical default route is found with or without
  // a running adapter.
  auto net = engineNetConfig();
  auto gw = tunnelservice::getPhysicalGateway(*net, platform::NetFamily::kIPv4, 0);
  if (!gw) return "";
  auto link = net->Link(gw->ifindex);
  return link ? link->name : "";
}

common::Status engineCore::ApplyConfig(std::string_view text) {
  std::lock_guard lk(applyMu_);
  auto cfg = ParseConfig(text, log_);
  if (!cfg) {
    log_(LogLevel::Error, common::Sprintf("configuration refused: %v", cfg.error()));
    return common::Fail(common::Errorf("parse configuration: %w", cfg.error()));
  }
  hub_.SetLevel(cfg->logLevel);

  std::string tunKey = tunSettingsKey(*cfg);
  bool keepTun = tun_ && cfg->tun.enable && tunKey == lastTun_;
  // A configuration that cannot be built changes nothing: what runs keeps running.
  auto rt =
      engineRuntime::Build(*cfg, engineHomePrefixes(log_), physicalInterface(*cfg, keepTun), log_);
  if (!rt) {
    log_(LogLevel::Error, common::Sprintf("configuration not applied: %v", rt.error()));
    return common::Fail(rt.error());
  }
  std::shared_ptr<engineRuntime> next = std::move(*rt);
  auto physicalHosts = [&] {
    auto ctx = common::Context::WithTimeout(common::Context::Background(), std::chrono::seconds(5));
    return next->PhysicalHosts(ctx);
  };

  if (!cfg->tun.enable) {
    tun_.reset();
    lastTun_.clear();
    setCurrent(std::move(next));
    log_(LogLevel::Info, "configuration applied (no TUN)");
    return common::Ok();
  }
  if (keepTun) {
    // Same adapter: new rules, DNS and outbounds in place; running flows finish on the old ones.
    auto hosts = physicalHosts();
    setCurrent(std::move(next));
    tun_->KeepPhysical(std::move(hosts));
    log_(LogLevel::Info, common::Sprintf("configuration applied; TUN %q kept", cfg->tun.device));
    return common::Ok();
  }

  tun_.reset();
  lastTun_.clear();
  auto hosts = physicalHosts();
  setCurrent(std::move(next));  // the new adapter's first flows already find the new configuration
  auto in = tunInbound::Start(
      *cfg, [this] { return current(); }, std::move(hosts), log_);
  if (!in) {
    log_(LogLevel::Error, common::Sprintf("TUN %q not created: %v", cfg->tun.device, in.error()));
    shutdownLocked();
    return common::Fail(common::Errorf("start TUN %q: %w", cfg->tun.device, in.error()));
  }
  tun_ = std::move(*in);
  lastTun_ = tunKey;
  log_(LogLevel::Info, "configuration applied");
  return common::Ok();
}

void engineCore::shutdownLocked() {
  if (tun_) tun_->Stop();
  tun_.reset();
  setCurrent(nullptr);
  lastTun_.clear();
}

void engineCore::Shutdown() {
  std::lock_guard lk(applyMu_);
  shutdownLocked();
  log_(LogLevel::Info, "core shut down");
}

}  // namespace

ProxyCore& DefaultCore() {
  static engineCore* core = new engineCore();  // lives for the process, as its users expect
  return *core;
}

}  // namespace proxycore

/*
 * Shared test setup for the VLESS manager: a scripted log stream, a scripted proxy core that
 * records every call, a writer that captures log output, and a base fixture that builds a
 * linuxManager on that core. The core's ApplyConfig can push a log line and sets the adapter index
 * to 7, which Lookup reads back, so the manager's adapter wait sees an adapter only when
 * adapterComesUp is set. SetUp routes the default logger into the capture and points LOCALAPPDATA
 * at a fresh temporary path, and TearDown destroys the manager before stopping log forwarding and
 * restoring both.
 */
#pragma once
// The VLESS manager against a stand-in core: the core, a log capture and the fixture that
// keeps the core's home folder inside the test's own folder.

#include "vless/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "core/logger/logger.h"
#include "platform/environment.h"

namespace vless {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tunnel::Status;

class fakeSubscription : public proxycore::LogSubscription {
 public:
  std::optional<proxycore::LogEvent> Next() override {
    std::unique_lock lk(mu_);
    // Blocks until a line is queued or Close is called; lines queued before closing are still
    // drained, and nullopt comes only once the queue is both empty and closed, which ends a
    // reader's loop.
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    auto ev = q_.front();
    q_.pop_front();
    return ev;
  }
  void Push(int level, std::string text) {
    std::lock_guard lk(mu_);
    // The int is cast straight to LogLevel, so tests can push levels outside the named ones, such
    // as 9.
    q_.push_back({static_cast<proxycore::LogLevel>(level), std::move(text)});
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<proxycore::LogEvent> q_;
  bool closed_ = false;
};

// A core whose adapter appears on apply when told to, and which can log as the real one does.
class fakeCore : public proxycore::ProxyCore {
 public:
  common::Status ApplyConfig(std::string_view config) override {
    std::lock_guard lk(mu);
    configs.emplace_back(config);
    // The line is pushed before the error or adapter decision, so even a failing apply leaves a
    // core log line behind.
    if (!applyLog.empty()) sub->Push(3, applyLog);
    if (!applyError.empty()) return common::Fail(applyError);
    // Seven is the index Lookup then reports; Shutdown puts it back to 0, so each retry after a
    // shutdown starts without an adapter.
    if (adapterComesUp) adapterIndex = 7;
    return common::Ok();
  }
  void Shutdown() override {
    std::lock_guard lk(mu);
    shutdowns++;
    adapterIndex = 0;
  }
  void ClearLastTunSettings() override {
    std::lock_guard lk(mu);
    clears++;
  }
  void SetHomeDir(const std::string& dir) override { home = dir; }
  // Every caller gets the same subscription object; the counter lets tests check that forwarding
  // is set up once per core.
  std::shared_ptr<proxycore::LogSubscription> SubscribeLogs() override {
    subscriptions++;
    return sub;
  }
  void UnsubscribeLogs(const std::shared_ptr<proxycore::LogSubscription>&) override {
    unsubscriptions++;
    sub->Close();
  }

  uint32_t Lookup(const std::string&) {
    std::lock_guard lk(mu);
    return adapterIndex;
  }

  std::mutex mu;
  bool adapterComesUp = true;
  std::string applyError, applyLog;
  uint32_t adapterIndex = 0;
  std::vector<std::string> configs;
  int shutdowns = 0, clears = 0, subscriptions = 0, unsubscriptions = 0;
  std::string home;
  std::shared_ptr<fakeSubscription> sub = std::make_shared<fakeSubscription>();
};

class captureWriter : public logger::Writer {
 public:
  common::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu);
    text += data;
    return data.size();
  }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Polls every 10ms for up to 200 tries, about two seconds, then checks once more so a condition
// met during the last sleep still counts.
[[maybe_unused]] bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

[[maybe_unused]] const char* kEnvelope = R"({"data":{"mihomo_config":{
  "mode":"rule","proxies":[{"name":"p","type":"vless","server":"10.0.0.1","port":443}],
  "tun":{"enable":false,"device":"server-chosen","stack":"system","mtu":1400}}}})";

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = logger::Default().GetOutput();
    logger::SetOutput(capture);
    logger::SetDateTime(false);
    // Keep the core's home folder inside the test's own folder.
    home =
        ::testing::TempDir() + "vless-home-" + std::to_string(std::random_device()() % 1000000000u);
    platform::SetEnv("LOCALAPPDATA", home);
  }
  void TearDown() override {
    // The manager is destroyed before forwarding for this core stops and before the previous
    // writer and date format are restored.
    mgr.reset();
    stopForwardingProxyLogs(core);
    logger::SetOutput(previous);
    logger::SetDateTime(true);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    platform::SetEnv("LOCALAPPDATA", std::nullopt);
  }
  linuxManager& Make(const std::string& product = "VlTest") {
    mgr = std::make_unique<linuxManager>(product, core);
    // Five lookups 20ms apart make each adapter wait about 100ms, the figure the not-found errors
    // report; the lookup reads the core's index instead of the system.
    mgr->setWaitForTest({5, 20ms, [this](const std::string& n) { return core.Lookup(n); }});
    mgr->setRemovalTimeoutForTest(200ms);
    return *mgr;
  }
  Status StatusOf() { return mgr->GetStatus(common::Context::Background()).value(); }

  fakeCore core;
  std::unique_ptr<linuxManager> mgr;
  std::shared_ptr<captureWriter> capture = std::make_shared<captureWriter>();
  std::shared_ptr<logger::Writer> previous;
  std::string home;
};

}  // namespace
}  // namespace vless

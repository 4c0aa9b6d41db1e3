/*
 * Drives the notification-area icon on two threads. Start runs the facility's event loop; its
 * ready callback shows the first status, builds the menu and starts a poll thread. The poll thread
 * rereads the status every interval and redraws the icon and tooltip only when the status changes.
 * Both threads share deps_, the stop flag and the thread handles under mu_. Stop runs once: it
 * sets the flag, wakes the poll, quits the loop and joins. A separate helper picks the largest PNG
 * image out of an ICO file.
 */
#include "core/tray/tray.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tray {

namespace {

constexpr char kConnected[] = "connected";

class trayManager : public Manager {
 public:
  trayManager(std::shared_ptr<Facility> facility, std::chrono::milliseconds interval)
      : facility_(std::move(facility)), interval_(interval) {}
  ~trayManager() override {
    Stop();
    joinAll();
  }

  void Start(Deps deps) override {
    std::lock_guard lock(mu_);
    // A second Start, or a Start after Stop, is ignored, so there is never a second loop thread.
    if (started_ || stopped_) return;
    started_ = true;
    deps_ = std::move(deps);
    loop_ = std::thread([this] { facility_->Run([this] { onReady(); }, [] {}); });
  }

  void Stop() override {
    std::call_once(stopOnce_, [this] {
      {
        std::lock_guard lock(mu_);
        stopped_ = true;
      }
      stopCv_.notify_all();
      facility_->Quit();
      joinAll();
    });
  }

 private:
  std::string readStatus() {
    if (!deps_.GetStatus) return "disconnected";
    return deps_.GetStatus();
  }

  void apply(const std::string& status) {
    const auto& icon = status == kConnected ? deps_.IconConnected : deps_.IconDisconnected;
    if (!icon.empty()) facility_->SetIcon(icon);
    facility_->SetTooltip(TooltipFor(deps_.AppTitle, status));
  }

  void onReady() {
    std::string status = readStatus();
    apply(status);
    facility_->AddMenuItem(deps_.ShowLabel, [this] {
      if (deps_.OnShow) deps_.OnShow();
    });
    facility_->AddSeparator();
    facility_->AddMenuItem(deps_.QuitLabel, [this] {
      if (deps_.OnQuit) deps_.OnQuit();
    });
    facility_->SetOnLeftClick([this] {
      if (deps_.OnShow) deps_.OnShow();
    });
    std::lock_guard lock(mu_);
    // This is checked under the same lock Stop sets stopped_ with. Either the poll thread exists
    // before Stop's joinAll moves it out, or it is never made.
    if (stopped_ || poll_.joinable()) return;
    // The poll starts from the status just shown, so that a change in between is not missed.
    poll_ = std::thread([this, status] { pollStatus(status); });
  }

  void pollStatus(std::string last) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // The predicate makes the wait return true as soon as stopped_ is set, so Stop ends the
        // poll at once rather than after a full interval.
        if (stopCv_.wait_for(lock, interval_, [this] { return stopped_; })) return;
      }
      std::string now = readStatus();
      if (now != last) {
        apply(now);
        last = std::move(now);
      }
    }
  }

  void joinAll() {
    // A thread cannot join itself. So when Stop runs on the loop or poll thread, that thread is
    // left joinable here, and the destructor's later joinAll from another thread joins it.
    auto self = std::this_thread::get_id();
    std::thread poll, loop;
    {
      std::lock_guard lock(mu_);
      // The handles are moved out under the lock and joined outside it, because the poll thread
      // needs mu_ to finish its wait.
      if (poll_.joinable() && poll_.get_id() != self) poll = std::move(poll_);
      if (loop_.joinable() && loop_.get_id() != self) loop = std::move(loop_);
    }
    if (poll.joinable()) poll.join();
    if (loop.joinable()) loop.join();
  }

  std::shared_ptr<Facility> facility_;
  std::chrono::milliseconds interval_;
  Deps deps_;
  std::mutex mu_;
  std::condition_variable stopCv_;
  bool started_ = false;
  bool stopped_ = false;
  std::once_flag stopOnce_;
  std::thread loop_;
  std::thread poll_;
};

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::unique_ptr<Manager> NewManager(std::shared_ptr<Facility> facility,
                                    std::chrono::milliseconds pollInterval) {
  return std::make_unique<trayManager>(std::move(facility), pollInterval);
}

std::string TooltipFor(const std::string& appTitle, const std::string& status) {
  return appTitle + (status == kConnected ? " \u2014 Connected" : " \u2014 Disconnected");
}

common::Result<std::vector<uint8_t>> LargestPNGFromICO(std::span<const uint8_t> ico) {
  static constexpr uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The header is two zero reserved bytes, then type 1 (icon) as a little-endian 16-bit value,
  // then the entry count.
  if (ico.size() < 6 || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0) {
    return common::Fail("not an ICO image");
  }
  size_t count = ico[4] | static_cast<size_t>(ico[5]) << 8;
  if (ico.size() < 6 + 16 * count) return common::Fail("truncated ICO directory");
  size_t bestSide = 0;
  std::span<const uint8_t> best;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = ico.data() + 6 + 16 * i;
    // A width byte of 0 stands for 256 pixels.
    size_t side = e[0] == 0 ? 256 : e[0];
    uint32_t size = le32(e + 8), offset = le32(e + 12);
    // Comparing size with length minus offset, after checking that offset is at most the length,
    // keeps the sum from overflowing. An entry too short to hold the PNG signature is skipped.
    if (offset > ico.size() || size > ico.size() - offset || size < sizeof(kPNG)) continue;
    auto data = ico.subspan(offset, size);
    if (!std::equal(std::begin(kPNG), std::end(kPNG), data.begin())) continue;
    // The comparison is strict, so among entries of equal side the first one wins. Sides 32 and 0
    // (that is, 256) pick the 256 entry.
    if (side > bestSide) {
      bestSide = side;
      best = data;
    }
  }
  if (best.empty()) return common::Fail("ICO image has no PNG-compressed entry");
  return std::vector<uint8_t>(best.begin(), best.end());
}

}  // namespace tray

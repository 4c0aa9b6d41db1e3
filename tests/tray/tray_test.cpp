// The tray's behaviour against a fake facility that records what it was asked to show.

#include "core/tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Stands in for the platform tray. Each call is recorded under mu_ into the public vectors. Run
// blocks its calling thread after onReady until Quit, so a test can fire clicks and read what the
// manager showed.
class FakeFacility : public tray::Facility {
 public:
  // Runs onReady on the calling thread, then waits on cv_ until Quit sets quit_. onExit runs only
  // when one was given, and only after the lock is released, because mu_ is not recursive and a
  // callback that reached a locking method would otherwise deadlock.
  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    runs++;
    onReady();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return quit_; });
    lock.unlock();
    if (onExit) onExit();
  }
  void SetIcon(std::span<const uint8_t> ico) override {
    std::lock_guard lock(mu_);
    icons.emplace_back(ico.begin(), ico.end());
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltips.push_back(text);
  }
  // menu and clicks grow together, so a label's index is also its handler's index. With the show
  // item, a separator and the quit item, clicks[0] shows and clicks[2] quits.
  void AddMenuItem(const std::string& label, std::function<void()> onClick) override {
    std::lock_guard lock(mu_);
    menu.push_back(label);
    clicks.push_back(std::move(onClick));
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    menu.push_back("---");
    // The null handler keeps the separator's slot in clicks aligned with its "---" label.
    clicks.push_back(nullptr);
  }
  bool Shown() const override { return false; }
  void SetOnLeftClick(std::function<void()> onClick) override {
    std::lock_guard lock(mu_);
    leftClick = std::move(onClick);
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    quits++;
    quit_ = true;
    cv_.notify_all();
  }

  // Returns a copy taken under the lock, so a test can compare it while the poll may still be
  // appending.
  std::vector<std::string> Tooltips() {
    std::lock_guard lock(mu_);
    return tooltips;
  }
  std::vector<std::vector<uint8_t>> Icons() {
    std::lock_guard lock(mu_);
    return icons;
  }
  // Waits until the ready callback has built the menu.
  bool WaitReady() {
    // Polls at most 200 times with a 5 ms sleep, about one second in all. A stored left-click
    // handler is taken as the sign that the ready callback ran; false means it never arrived.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu_);
        if (leftClick) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Counts Run calls; the test that stops before starting expects 0. quits counts Quit calls, and
  // a double Stop must leave it at 1.
  std::atomic<int> runs{0};
  int quits = 0;
  std::vector<std::vector<uint8_t>> icons;
  std::vector<std::string> tooltips;
  std::vector<std::string> menu;
  std::vector<std::function<void()>> clicks;
  std::function<void()> leftClick;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

// A status source the test changes while the poll runs.
struct Status {
  std::mutex mu;
  std::string value = "disconnected";
  // Incremented before the lock is taken, so it counts every Get. It lets the tests tell how often
  // the poll has read without looking at the tray.
  std::atomic<int> reads{0};
  void Set(std::string v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
  std::string Get() {
    ++reads;
    std::lock_guard lock(mu);
    return value;
  }
};

// Two distinct three-byte icons, so a recorded icon shows which of the two the manager chose.
const std::vector<uint8_t> kOn = {1, 1, 1};
const std::vector<uint8_t> kOff = {2, 2, 2};

// With a null status, GetStatus stays empty, which the menu test expects to show as disconnected.
tray::Deps deps(Status* status) {
  tray::Deps d;
  d.IconConnected = kOn;
  d.IconDisconnected = kOff;
  d.AppTitle = "ostrel";
  d.ShowLabel = "Открыть";
  d.QuitLabel = "Выйти";
  if (status) d.GetStatus = [status] { return status->Get(); };
  return d;
}

// Checks cond every 5 ms until the limit passes, then once more, so a condition that turns true
// right at the deadline still counts.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 2s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(Tray, StatusTextsChooseIconAndTooltip) {
  struct Case {
    std::string status;
    std::vector<uint8_t> icon;
    std::string tooltip;
  };
  // Only the exact lowercase "connected" picks kOn and the Connected tooltip. "connecting",
  // "error", other casing and the empty string all show as disconnected.
  const Case cases[] = {
      {"connected", kOn, "ostrel \u2014 Connected"},
      {"connecting", kOff, "ostrel \u2014 Disconnected"},
      {"disconnected", kOff, "ostrel \u2014 Disconnected"},
      {"error", kOff, "ostrel \u2014 Disconnected"},
      {"Connected", kOff, "ostrel \u2014 Disconnected"},
      {"", kOff, "ostrel \u2014 Disconnected"},
  };
  for (const auto& c : cases) {
    auto facility = std::make_shared<FakeFacility>();
    Status status;
    status.Set(c.status);
    // The 10 s period keeps the poll from showing anything else during the checks, so exactly one
    // icon and one tooltip are expected for the starting status.
    auto mgr = tray::NewManager(facility, 10s);
    mgr->Start(deps(&status));
    ASSERT_TRUE(facility->WaitReady());
    EXPECT_EQ(facility->Icons(), std::vector<std::vector<uint8_t>>{c.icon}) << c.status;
    EXPECT_EQ(facility->Tooltips(), std::vector<std::string>{c.tooltip}) << c.status;
    mgr->Stop();
  }
}

TEST(Tray, MenuAndClicks) {
  auto facility = std::make_shared<FakeFacility>();
  int shows = 0, quits = 0;
  tray::Deps d = deps(nullptr);  // no status source: reads as "disconnected"
  d.OnShow = [&] { ++shows; };
  d.OnQuit = [&] { ++quits; };
  auto mgr = tray::NewManager(facility, 10s);
  mgr->Start(std::move(d));
  ASSERT_TRUE(facility->WaitReady());
  EXPECT_EQ(facility->menu, (std::vector<std::string>{"Открыть", "---", "Выйти"}));
  EXPECT_EQ(facility->Tooltips(), std::vector<std::string>{"ostrel \u2014 Disconnected"});
  // The show item and the left click both call OnShow, giving 2. Index 1 is the separator, so the
  // quit item sits at clicks[2].
  facility->clicks[0]();
  facility->leftClick();
  facility->clicks[2]();
  EXPECT_EQ(shows, 2);
  EXPECT_EQ(quits, 1);
  mgr->Stop();
}

TEST(Tray, AbsentCallbacksAreHarmless) {
  auto facility = std::make_shared<FakeFacility>();
  auto mgr = tray::NewManager(facility, 10s);
  mgr->Start(deps(nullptr));
  ASSERT_TRUE(facility->WaitReady());
  // Neither OnShow nor OnQuit is set here; the test passes as long as each handler returns
  // normally.
  facility->clicks[0]();
  facility->clicks[2]();
  facility->leftClick();
  mgr->Stop();
}

TEST(Tray, PollShowsChangesOnlyAndWithinOnePeriod) {
  auto facility = std::make_shared<FakeFacility>();
  Status status;
  auto mgr = tray::NewManager(facility, 50ms);
  mgr->Start(deps(&status));
  ASSERT_TRUE(facility->WaitReady());
  // Unchanged status: reads go on, the icon is not touched again.
  ASSERT_TRUE(eventually([&] { return status.reads >= 4; }));
  EXPECT_EQ(facility->Icons().size(), 1u);

  status.Set("connected");
  // A second tooltip appears once a poll sees the new text. The 2 s limit of eventually is forty
  // 50 ms periods.
  ASSERT_TRUE(eventually([&] { return facility->Tooltips().size() == 2; }));
  EXPECT_EQ(facility->Tooltips().back(), "ostrel \u2014 Connected");
  EXPECT_EQ(facility->Icons().back(), kOn);

  // "connecting" still reads as disconnected for the user.
  status.Set("connecting");
  // The count reaches three because the shown state goes from connected back to disconnected.
  ASSERT_TRUE(eventually([&] { return facility->Tooltips().size() == 3; }));
  EXPECT_EQ(facility->Tooltips().back(), "ostrel \u2014 Disconnected");
  mgr->Stop();
}

TEST(Tray, ChangeAndChangeBackWithinOnePeriodIsNotShown) {
  auto facility = std::make_shared<FakeFacility>();
  Status status;
  // With a 300 ms period, both Set calls land between polls. Two more reads ensure that at least
  // one read began after both calls. That read finds "disconnected" again, so only the starting
  // tooltip remains.
  auto mgr = tray::NewManager(facility, 300ms);
  mgr->Start(deps(&status));
  ASSERT_TRUE(facility->WaitReady());
  int before = status.reads;
  status.Set("connected");
  status.Set("disconnected");
  ASSERT_TRUE(eventually([&] { return status.reads >= before + 2; }));
  EXPECT_EQ(facility->Tooltips().size(), 1u);
  mgr->Stop();
}

TEST(Tray, EmptyIconKeepsThePreviousIconButTheTooltipChanges) {
  auto facility = std::make_shared<FakeFacility>();
  Status status;
  tray::Deps d = deps(&status);
  // With the connected icon empty, the switch to connected changes the tooltip but sets no icon,
  // so the only recorded icon stays the starting kOff.
  d.IconConnected.clear();
  auto mgr = tray::NewManager(facility, 50ms);
  mgr->Start(std::move(d));
  ASSERT_TRUE(facility->WaitReady());
  status.Set("connected");
  ASSERT_TRUE(eventually([&] { return facility->Tooltips().size() == 2; }));
  EXPECT_EQ(facility->Tooltips().back(), "ostrel \u2014 Connected");
  EXPECT_EQ(facility->Icons(), std::vector<std::vector<uint8_t>>{kOff});
  mgr->Stop();
}

TEST(Tray, StopTwiceEndsThePollAndRemovesTheIconOnce) {
  auto facility = std::make_shared<FakeFacility>();
  Status status;
  auto mgr = tray::NewManager(facility, 20ms);
  mgr->Start(deps(&status));
  ASSERT_TRUE(facility->WaitReady());
  // The second Stop must not call Quit again. Over 100 ms, five 20 ms periods, the read count must
  // not move.
  mgr->Stop();
  mgr->Stop();
  EXPECT_EQ(facility->quits, 1);
  int reads = status.reads;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status.reads, reads);  // the poll has ended
}

TEST(Tray, StopBeforeStartLeavesNothingRunning) {
  auto facility = std::make_shared<FakeFacility>();
  auto mgr = tray::NewManager(facility, 20ms);
  // After Stop, a later Start must not reach the facility, so Run is never called.
  mgr->Stop();
  mgr->Start(deps(nullptr));
  EXPECT_EQ(facility->runs, 0);
}

// Builds an ICO file from (side, payload) entries.
std::vector<uint8_t> ico(const std::vector<std::pair<int, std::vector<uint8_t>>>& entries) {
  // The six-byte header is two zero bytes, type 1 and the entry count. Payloads start after the
  // 16-byte entries; for two entries the first offset is 6 + 16 * 2 = 38.
  std::vector<uint8_t> out = {0, 0, 1, 0, static_cast<uint8_t>(entries.size()), 0};
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(entries.size());
  for (const auto& [side, data] : entries) {
    // Sides of 256 or more are written as 0, the format's value for 256.
    uint8_t s = side >= 256 ? 0 : static_cast<uint8_t>(side);
    uint32_t n = static_cast<uint32_t>(data.size());
    // Each entry holds width, height, no palette, a reserved byte, one plane and 32 bits per
    // pixel. Next come the payload size in its low three bytes and the offset in its low two; the
    // upper bytes are zero, which is enough for these small payloads.
    uint8_t e[16] = {s,
                     s,
                     0,
                     0,
                     1,
                     0,
                     32,
                     0,
                     static_cast<uint8_t>(n),
                     static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n >> 16),
                     0,
                     static_cast<uint8_t>(offset),
                     static_cast<uint8_t>(offset >> 8),
                     0,
                     0};
    out.insert(out.end(), e, e + 16);
    offset += n;
  }
  // Payloads follow in entry order, matching the offsets summed above.
  for (const auto& [side, data] : entries) out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The eight-byte PNG signature plus a tag byte, so each payload is distinct and the returned one
// can be identified.
std::vector<uint8_t> png(uint8_t tag) {
  return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', tag};
}

TEST(ICO, LargestPNGEntryIsTaken) {
  // The 128 entry carries a non-PNG payload, so it is passed over despite its size; 64 is the
  // largest PNG side.
  auto file =
      ico({{16, png(16)}, {64, png(64)}, {32, png(32)}, {128, {'B', 'M', 0, 0, 0, 0, 0, 0, 0}}});
  auto got = tray::LargestPNGFromICO(file);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, png(64));
}

TEST(ICO, BrokenFilesAreErrorsNotCrashes) {
  auto good = ico({{16, png(16)}});
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 10);
  auto pointsOutside = good;
  // Byte 18 is the low byte of the first entry's offset. It changes from 22 to 255, past the end
  // of the 31-byte file.
  pointsOutside[6 + 12] = 0xff;  // offset far beyond the end
  const std::vector<std::vector<uint8_t>> cases = {
      {}, {0, 0, 2, 0, 1, 0}, truncated, pointsOutside, ico({{32, {1, 2, 3}}})};
  for (const auto& c : cases) EXPECT_FALSE(tray::LargestPNGFromICO(c));
}

TEST(ICO, TheProductIconsCarryFivePNGSizes) {
  for (const char* name : {"connected.ico", "disconnected.ico"}) {
    std::string path = std::string(OSTREL_ICON_DIR) + "/" + name;
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    std::vector<uint8_t> data;
    int c;
    while ((c = fgetc(f)) != EOF) data.push_back(static_cast<uint8_t>(c));
    fclose(f);
    // The header and five 16-byte entries, 86 bytes, must be present before the directory is read.
    ASSERT_GE(data.size(), 6u + 5 * 16);
    EXPECT_EQ(data[4], 5);
    std::vector<int> sides;
    for (int i = 0; i < 5; ++i) {
      sides.push_back(data[6 + 16 * i]);
      // The offset comes from the low two of its four bytes. Byte 1 of a PNG payload is the 'P' of
      // the signature.
      uint32_t off = data[6 + 16 * i + 12] | data[6 + 16 * i + 13] << 8;
      EXPECT_EQ(data[off + 1], 'P') << name << " entry " << i;
    }
    EXPECT_EQ(sides, (std::vector<int>{16, 24, 32, 48, 64}));
    auto big = tray::LargestPNGFromICO(data);
    ASSERT_TRUE(big);
  }
}

}  // namespace

// The notification-area facility on its hidden window: icons made from the ICO bytes, and the
// menu's items and the clicks on the icon reaching their callbacks through the window procedure,
// as the shell delivers them.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray_icon.h"
#include "platform/windows/tray/notify_icon.h"

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> productIcon(const char* name) {
  std::string path = std::string(OSTREL_ICON_DIR) + "/" + name;
  std::vector<uint8_t> data;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) data.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  return data;
}

// The side of an icon's colour image, or 0.
int iconSide(HICON icon) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return 0;
  BITMAP bm{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bm), &bm);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return bm.bmWidth;
}

TEST(NotifyIcon, IconsAreMadeFromTheEntryOfTheWantedSize) {
  auto ico = productIcon("connected.ico");
  ASSERT_FALSE(ico.empty());
  for (int side : {16, 32, 48}) {
    HICON icon = platform::win::IconFromICO(ico, side);
    ASSERT_NE(icon, nullptr) << side;
    EXPECT_EQ(iconSide(icon), side);
    DestroyIcon(icon);
  }
  auto pointsOutside = ico;
  pointsOutside[6 + 12] = 0xff;
  pointsOutside[6 + 13] = 0xff;
  pointsOutside[6 + 14] = 0xff;
  const std::vector<std::vector<uint8_t>> broken = {
      {}, {0, 0, 2, 0, 1, 0}, std::vector<uint8_t>(ico.begin(), ico.begin() + 40)};
  for (const auto& bytes : broken) EXPECT_EQ(platform::win::IconFromICO(bytes, 16), nullptr);
  // One entry that points outside the file is passed over; the others still serve.
  HICON rest = platform::win::IconFromICO(pointsOutside, 16);
  EXPECT_NE(rest, nullptr);
  if (rest) DestroyIcon(rest);
}

TEST(NotifyIcon, MenuItemsAndClicksReachTheirCallbacksThroughTheWindow) {
  const std::string id = "tray-test-" + std::to_string(GetCurrentProcessId());
  auto facility = platform::NewTrayFacility(id, false);
  EXPECT_FALSE(facility->Shown()) << "no icon before Run";
  std::atomic<int> shows{0}, quits{0}, lefts{0};
  std::atomic<bool> ready{false}, exited{false}, returned{false};
  auto ico = productIcon("connected.ico");
  std::thread loop([&] {
    facility->Run(
        [&] {
          facility->SetIcon(ico);
          facility->SetTooltip("ostrel \u2014 Connected");
          facility->AddMenuItem("\u041e\u0442\u043a\u0440\u044b\u0442\u044c", [&] { ++shows; });
          facility->AddSeparator();
          facility->AddMenuItem("\u0412\u044b\u0439\u0442\u0438", [&] { ++quits; });
          facility->SetOnLeftClick([&] { ++lefts; });
          ready = true;
        },
        [&] { exited = true; });
    returned = true;
  });
  for (int i = 0; i < 500 && !ready && !returned; ++i) std::this_thread::sleep_for(10ms);
  if (!ready) {
    facility->Quit();
    loop.join();
    GTEST_SKIP() << "no window could be made: Wine without a display driver makes none (run "
                    "under Xvfb, or set HKCU\\Software\\Wine\\Drivers Graphics=null)";
  }
  const std::wstring cls = platform::win::TrayWindowClass(id);
  HWND hwnd = FindWindowW(cls.c_str(), cls.c_str());
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(IsWindowVisible(hwnd));

  using platform::win::kTrayCallbackMessage;
  using platform::win::kTrayFirstCommand;
  struct Case {
    const char* what;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    int shows, quits, lefts;  // totals after the message
  } cases[] = {
      {"show item", WM_COMMAND, kTrayFirstCommand + 0, 0, 1, 0, 0},
      {"separator", WM_COMMAND, kTrayFirstCommand + 1, 0, 1, 0, 0},
      {"quit item", WM_COMMAND, kTrayFirstCommand + 2, 0, 1, 1, 0},
      {"no such item", WM_COMMAND, kTrayFirstCommand + 7, 0, 1, 1, 0},
      {"left click", kTrayCallbackMessage, 0, MAKELPARAM(WM_LBUTTONUP, 1), 1, 1, 1},
      {"double click", kTrayCallbackMessage, 0, MAKELPARAM(WM_LBUTTONDBLCLK, 1), 1, 1, 1},
      {"button down", kTrayCallbackMessage, 0, MAKELPARAM(WM_LBUTTONDOWN, 1), 1, 1, 1},
  };
  for (const auto& c : cases) {
    SendMessageW(hwnd, c.msg, c.wp, c.lp);
    EXPECT_EQ(shows.load(), c.shows) << c.what;
    EXPECT_EQ(quits.load(), c.quits) << c.what;
    EXPECT_EQ(lefts.load(), c.lefts) << c.what;
  }

  // Changes from another thread (the status poll), a broken image among them.
  facility->SetIcon(productIcon("disconnected.ico"));
  facility->SetIcon(std::vector<uint8_t>{1, 2, 3});
  facility->SetTooltip(std::string(300, 'x'));  // longer than the tooltip can hold
  SendMessageW(hwnd, WM_NULL, 0, 0);            // the loop has applied them and still runs

  // The taskbar's broadcast while the icon is there (a taskbar change, not a restart) leaves it
  // shown; where the notification area takes no icon it stays not shown.
  const bool shown = facility->Shown();
  SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(facility->Shown(), shown);

  facility->Quit();
  facility->Quit();
  loop.join();
  EXPECT_TRUE(exited);
  EXPECT_FALSE(facility->Shown()) << "the icon is removed at Quit";
  EXPECT_EQ(FindWindowW(cls.c_str(), cls.c_str()), nullptr);
}

TEST(NotifyIcon, AQuitBeforeTheLoopStartsEndsItAtOnce) {
  auto facility = platform::NewTrayFacility("tray-test-early", false);
  facility->Quit();
  bool readyRan = false;
  facility->Run([&] { readyRan = true; }, nullptr);
  EXPECT_FALSE(readyRan);
}

}  // namespace

// The tray facility on the notification area: Shell_NotifyIconW on a hidden window that lives on
// the facility's own thread, whose message loop Run runs. Changes made from other threads are
// stored and applied by that thread. The icon is made from the ICO image's entry that suits the
// small-icon size; the menu is built anew each time it opens.
//
// The icon may fail to appear when the taskbar is not there yet (a start at logon) or restarts:
// the window then waits for the taskbar's "TaskbarCreated" broadcast and adds the icon again.
// Until then (and when the taskbar has gone away since) the icon counts as not shown, so that the
// window is not hidden with no icon to bring it back.

#include "platform/windows/tray/notify_icon.h"

#include <windows.h>
// These need the types of windows.h.
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <vector>

#include "core/logger/logger.h"
#include "platform/tray_icon.h"
#include "platform/windows/common/wide.h"

namespace platform {

namespace win {

std::wstring TrayWindowClass(const std::string& id) {
  return Widen(id + "-tray");
}

}  // namespace win

namespace {

constexpr UINT kApplyMessage = WM_APP + 2;
constexpr UINT kQuitMessage = WM_APP + 3;
constexpr UINT kIconId = 1;

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// The system picks the entry (LookupIconIdFromDirectoryEx), which reads the directory in its
// resource form: the file's entries are copied into that form, numbered from 1.
HICON win::IconFromICO(std::span<const uint8_t> ico, int side) {
  if (ico.size() < 6 || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0) return nullptr;
  size_t count = ico[4] | static_cast<size_t>(ico[5]) << 8;
  if (count == 0 || ico.size() < 6 + 16 * count) return nullptr;
  std::vector<BYTE> dir(ico.begin(), ico.begin() + 6);
  std::vector<std::span<const uint8_t>> images;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = ico.data() + 6 + 16 * i;
    uint32_t size = le32(e + 8), offset = le32(e + 12);
    if (offset > ico.size() || size > ico.size() - offset || size < 8) continue;
    images.push_back(ico.subspan(offset, size));
    dir.insert(dir.end(), e, e + 12);  // sizes, colours, planes, bits, bytes in the image
    WORD id = static_cast<WORD>(images.size());
    dir.push_back(static_cast<BYTE>(id & 0xff));
    dir.push_back(static_cast<BYTE>(id >> 8));
  }
  if (images.empty()) return nullptr;
  dir[4] = static_cast<BYTE>(images.size() & 0xff);
  dir[5] = static_cast<BYTE>(images.size() >> 8);
  int id = LookupIconIdFromDirectoryEx(dir.data(), TRUE, side, side, LR_DEFAULTCOLOR);
  if (id < 1 || static_cast<size_t>(id) > images.size()) return nullptr;
  auto image = images[static_cast<size_t>(id) - 1];
  return CreateIconFromResourceEx(const_cast<BYTE*>(image.data()), static_cast<DWORD>(image.size()),
                                  TRUE, 0x00030000, side, side, LR_DEFAULTCOLOR);
}

namespace {

class NotifyIconFacility : public TrayFacility {
 public:
  explicit NotifyIconFacility(std::string id) : id_(std::move(id)) {}
  ~NotifyIconFacility() override {
    if (icon_) DestroyIcon(icon_);
    for (HICON h : retired_) DestroyIcon(h);
  }

  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    const std::wstring cls = win::TrayWindowClass(id_);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = cls.c_str();
    RegisterClassExW(&wc);  // already registered by an earlier facility: that one serves
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
    }
    // An ordinary window that is never shown, not a message-only one: only top-level windows
    // receive the taskbar's broadcast.
    HWND hwnd = CreateWindowExW(0, cls.c_str(), cls.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, instance, this);
    if (!hwnd) {
      DWORD err = GetLastError();
      if (err) {
        logger::Printf("[tray] no window for the tray icon: %v",
                       win::Win32Error(err, "create window", win::Narrow(cls)));
      } else {
        logger::Printf("[tray] no window for the tray icon: no display");
      }
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (quit_) {
        DestroyWindow(hwnd);
        return;
      }
      hwnd_ = hwnd;
      thread_ = GetCurrentThreadId();
    }
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    addIcon();
    if (onReady) onReady();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (onExit) onExit();
  }

  void SetIcon(std::span<const uint8_t> ico) override {
    HICON icon = win::IconFromICO(ico, GetSystemMetrics(SM_CXSMICON));
    if (!icon) {
      logger::Printf("[tray] icon: not a usable ICO image (%d bytes)", ico.size());
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (icon_) retired_.push_back(icon_);
      icon_ = icon;
    }
    changed();
  }

  void SetTooltip(const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      tooltip_ = win::Widen(text);
    }
    changed();
  }

  void AddMenuItem(const std::string& label, std::function<void()> onClick) override {
    std::lock_guard lock(mu_);
    items_.push_back({win::Widen(label), std::move(onClick), false});
  }

  void AddSeparator() override {
    std::lock_guard lock(mu_);
    items_.push_back({L"", nullptr, true});
  }

  void SetOnLeftClick(std::function<void()> onClick) override {
    std::lock_guard lock(mu_);
    leftClick_ = std::move(onClick);
  }

  bool Shown() const override {
    if (!shown_.load()) return false;
    {
      std::lock_guard lock(mu_);
      if (quit_) return false;
    }
    // The taskbar's window goes with Explorer; the icon went with it, and the broadcast that
    // brings both back has not come yet.
    return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
  }

  void Quit() override {
    std::lock_guard lock(mu_);
    if (quit_) return;
    quit_ = true;
    if (hwnd_) PostMessageW(hwnd_, kQuitMessage, 0, 0);
  }

 private:
  struct Item {
    std::wstring label;
    std::function<void()> onClick;
    bool separator;
  };

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<NotifyIconFacility*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) return self->handle(hwnd, msg, wp, lp);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
      addIcon();
      return 0;
    }
    switch (msg) {
      case win::kTrayCallbackMessage: {
        // With the newer notification protocol the event is the low word of lParam; with the
        // old one lParam is the mouse message itself: the low word reads the same.
        UINT event = LOWORD(lp);
        if (event == WM_LBUTTONUP) {
          std::function<void()> fn;
          {
            std::lock_guard lock(mu_);
            fn = leftClick_;
          }
          if (fn) fn();
        } else if ((version4_ && event == WM_CONTEXTMENU) ||
                   (!version4_ && event == WM_RBUTTONUP)) {
          showMenu(hwnd);
        }
        return 0;
      }
      case WM_COMMAND: {
        UINT cmd = LOWORD(wp);
        std::function<void()> fn;
        {
          std::lock_guard lock(mu_);
          if (cmd >= win::kTrayFirstCommand && cmd - win::kTrayFirstCommand < items_.size())
            fn = items_[cmd - win::kTrayFirstCommand].onClick;
        }
        if (fn) fn();
        return 0;
      }
      case kApplyMessage:
        apply();
        return 0;
      case kQuitMessage: {
        NOTIFYICONDATAW nid = base();
        Shell_NotifyIconW(NIM_DELETE, &nid);
        shown_ = false;
        {
          std::lock_guard lock(mu_);
          hwnd_ = nullptr;
        }
        DestroyWindow(hwnd);
        return 0;
      }
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = window_;
    nid.uID = kIconId;
    return nid;
  }

  // Fills the icon and tooltip from the stored state; the loop thread only.
  void fill(NOTIFYICONDATAW& nid) {
    std::lock_guard lock(mu_);
    nid.uFlags |= NIF_TIP | NIF_SHOWTIP;
    size_t n = std::min(tooltip_.size(), std::size(nid.szTip) - 1);
    std::copy_n(tooltip_.begin(), n, nid.szTip);
    nid.szTip[n] = L'\0';
    if (icon_) {
      nid.uFlags |= NIF_ICON;
      nid.hIcon = icon_;
    }
  }

  void addIcon() {
    window_ = hwnd_;
    NOTIFYICONDATAW nid = base();
    nid.uFlags = NIF_MESSAGE;
    nid.uCallbackMessage = win::kTrayCallbackMessage;
    fill(nid);
    // A broadcast also comes when the taskbar only changed (its size, the screen's DPI) and the
    // icon is still there: then the add fails and a change succeeds.
    shown_ = Shell_NotifyIconW(NIM_ADD, &nid) || Shell_NotifyIconW(NIM_MODIFY, &nid);
    if (!shown_) {
      if (!reported_) logger::Printf("[tray] the notification area is not available yet");
      reported_ = true;
      return;
    }
    nid.uVersion = NOTIFYICON_VERSION_4;
    version4_ = Shell_NotifyIconW(NIM_SETVERSION, &nid);
  }

  void apply() {
    if (shown_) {
      NOTIFYICONDATAW nid = base();
      fill(nid);
      Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
    std::vector<HICON> retired;
    {
      std::lock_guard lock(mu_);
      retired.swap(retired_);
    }
    for (HICON h : retired) DestroyIcon(h);
  }

  // Applies at once on the loop thread, otherwise asks the loop to. Before the window exists
  // there is nothing to do: adding the icon takes the stored state.
  void changed() {
    HWND hwnd;
    DWORD thread;
    {
      std::lock_guard lock(mu_);
      hwnd = hwnd_;
      thread = thread_;
    }
    if (!hwnd) return;
    if (GetCurrentThreadId() == thread) {
      apply();
    } else {
      PostMessageW(hwnd, kApplyMessage, 0, 0);
    }
  }

  void showMenu(HWND hwnd) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].separator) {
          AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else {
          AppendMenuW(menu, MF_STRING, win::kTrayFirstCommand + i, items_[i].label.c_str());
        }
      }
    }
    POINT pt{};
    GetCursorPos(&pt);
    // Without the foreground the menu would not close when the user clicks elsewhere; the
    // empty message after it lets a second click on the icon open it again.
    SetForegroundWindow(hwnd);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, hwnd, nullptr);
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  const std::string id_;
  mutable std::mutex mu_;
  bool quit_ = false;
  HWND hwnd_ = nullptr;  // guarded by mu_; null once the window is being destroyed
  DWORD thread_ = 0;
  HICON icon_ = nullptr;
  std::vector<HICON> retired_;
  std::wstring tooltip_;
  std::vector<Item> items_;
  std::function<void()> leftClick_;
  // The loop thread only:
  HWND window_ = nullptr;
  UINT taskbarCreated_ = 0;
  std::atomic<bool> shown_{false};  // written by the loop thread only
  bool version4_ = false;
  bool reported_ = false;
};

}  // namespace

std::shared_ptr<TrayFacility> NewTrayFacility(const std::string& id, bool) {
  return std::make_shared<NotifyIconFacility>(id);
}

}  // namespace platform

// Finding the WebView2 runtime: registrations in a private registry store (a volatile subtree
// of the user's hive, apart from the real keys) and install folders in a temporary folder. Then
// the window's COM sequence against a stand-in runtime library of ours (webview_standin.cpp):
// only the order, arguments and reference counting of our side are checked here; Wine has no
// real runtime.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/logger/logger.h"
#include "platform/registry.h"
#include "platform/test_env.h"
#include "platform/windows/webview/runtime.h"
#include "platform/windows/webview/window.h"
#include "shell/bridge.h"
#include "shell/context.h"

namespace {

namespace fs = std::filesystem;
using platform::webview::FindRuntime;
using platform::webview::RuntimeKeys;
using platform::webview::RuntimePlaces;

enum Key { Wow = 0, Machine = 1, User = 2 };
enum Base { ProgramFiles, LocalData };

struct Registration {
  Key key;
  std::string pv;
};
// Something put on disk at <base>\Microsoft\EdgeWebView\Application\<version>\<rel>.
struct Planted {
  Base base;
  std::string version;
  std::string rel;
  bool folder = false;
};

constexpr char kClient[] =
    "\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr char kLib[] = "EBWebView/x64/EmbeddedBrowserWebView.dll";

struct Case {
  const char* name;
  std::vector<Registration> registrations;
  std::vector<Planted> planted;
  int foundKey;                      // -1: none
  Base foundBase;                    // where the found runtime lives
  std::vector<std::string> reasons;  // in the error, when none
};

fs::path u8path(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

std::string installFolder(const std::string& base, const std::string& version) {
  return base + "\\Microsoft\\EdgeWebView\\Application\\" + version;
}

TEST(WebViewRuntime, FirstRegistrationWithItsLibraryWins) {
  const Case cases[] = {
      {"nothing registered",
       {},
       {},
       -1,
       ProgramFiles,
       {std::string("HKLM\\SOFTWARE\\WOW6432Node") + kClient + ": not registered",
        std::string("HKLM\\SOFTWARE") + kClient + ": not registered",
        std::string("HKCU\\Software") + kClient + ": not registered"}},
      {"per-machine on 64-bit Windows",
       {{Wow, "120.0.2210.91"}},
       {{ProgramFiles, "120.0.2210.91", kLib}},
       Wow,
       ProgramFiles,
       {}},
      {"per-machine, no 32-bit view",
       {{Machine, "120.0.2210.91"}},
       {{ProgramFiles, "120.0.2210.91", kLib}},
       Machine,
       ProgramFiles,
       {}},
      {"removed per-machine, per-user present",
       {{Wow, "0.0.0.0"}, {User, "121.0.1.5"}},
       {{ProgramFiles, "0.0.0.0", kLib}, {LocalData, "121.0.1.5", kLib}},
       User,
       LocalData,
       {}},
      {"empty pv is removed", {{Wow, ""}}, {}, -1, ProgramFiles, {"removed (pv \"\")"}},
      {"registered, folder gone",
       {{Wow, "120.0.2210.91"}},
       {},
       -1,
       ProgramFiles,
       {"version 120.0.2210.91 has no folder"}},
      // Another architecture's library is no use to this build.
      {"only the x86 library",
       {{User, "121.0.1.5"}},
       {{LocalData, "121.0.1.5", "EBWebView/x86/EmbeddedBrowserWebView.dll"}},
       -1,
       ProgramFiles,
       {"version 121.0.1.5 has no", "EBWebView\\x64\\EmbeddedBrowserWebView.dll"}},
      {"library name is a folder",
       {{Wow, "120.0.2210.91"}},
       {{ProgramFiles, "120.0.2210.91", kLib, true}},
       -1,
       ProgramFiles,
       {"has no"}},
      {"broken per-machine falls through to the next",
       {{Wow, "120.0.1.1"}, {Machine, "120.0.1.2"}},
       {{ProgramFiles, "120.0.1.1", "EBWebView/x64"}, {ProgramFiles, "120.0.1.2", kLib}},
       Machine,
       ProgramFiles,
       {}},
      // A version that would climb out of the install folder never becomes a path, even when
      // something sits where it points.
      {"pv that climbs out",
       {{Wow, "..\\..\\..\\x"}},
       {{ProgramFiles, "1.2.3.4", kLib}},
       -1,
       ProgramFiles,
       {"pv \"..\\\\..\\\\..\\\\x\" is not a version"}},
      {"pv with a fifth group", {{User, "1.2.3.4.5"}}, {}, -1, ProgramFiles, {"is not a version"}},
  };
  std::random_device rd;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir machine, user;
    ASSERT_FALSE(machine.path().empty());
    RuntimePlaces places{platform::Registry("webview-test-" + std::to_string(rd())), machine.path(),
                         user.path()};
    for (const Registration& r : c.registrations) {
      ASSERT_TRUE(places.registry.SetString(RuntimeKeys()[r.key], "pv", r.pv));
    }
    for (const Planted& p : c.planted) {
      fs::path where =
          u8path(installFolder(p.base == ProgramFiles ? machine.path() : user.path(), p.version)) /
          u8path(p.rel);
      fs::create_directories(p.folder ? where : where.parent_path());
      if (!p.folder) std::ofstream(where) << "MZ";
    }

    auto rt = FindRuntime(places);
    for (const char* root : {"HKLM\\SOFTWARE", "HKCU\\Software"}) {
      (void)places.registry.DeleteTree(root);
    }

    if (c.foundKey < 0) {
      ASSERT_FALSE(rt) << rt->library;
      EXPECT_TRUE(rt.error().Text().starts_with("no WebView2 runtime: ")) << rt.error().Text();
      for (const std::string& reason : c.reasons) {
        EXPECT_NE(rt.error().Text().find(reason), std::string::npos)
            << reason << " in " << rt.error().Text();
      }
      continue;
    }
    ASSERT_TRUE(rt) << rt.error().Text();
    std::string version;
    for (const Registration& r : c.registrations) {
      if (r.key == c.foundKey) version = r.pv;
    }
    std::string folder =
        installFolder(c.foundBase == ProgramFiles ? machine.path() : user.path(), version);
    EXPECT_EQ(rt->key, RuntimeKeys()[c.foundKey]);
    EXPECT_EQ(rt->version, version);
    EXPECT_EQ(rt->folder, folder);
    EXPECT_EQ(rt->library, folder + "\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
  }
}

// Wine has no WebView2 runtime: the real search finds none and says so, and the start's notice
// carries that reason.
TEST(WebViewRuntime, NoneOnThisSystemIsExplained) {
  auto places = platform::webview::SystemRuntimePlaces();
  ASSERT_TRUE(places) << places.error().Text();
  auto rt = FindRuntime(*places);
  if (rt) GTEST_SKIP() << "a WebView2 runtime is installed here: " << rt->folder;
  std::string notice = platform::webview::BrowserFallbackNotice(rt.error().Text());
  EXPECT_TRUE(notice.starts_with("no window: no WebView2 runtime: ")) << notice;
  EXPECT_TRUE(notice.ends_with("; the page opens in the default browser instead")) << notice;
}

// ---- the window against the stand-in runtime ----

struct StandIn {
  HMODULE lib = LoadLibraryW(L"" OSTREL_WEBVIEW_STANDIN_W);
  template <class F>
  F fn(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
  }
  void reset(const char* fail) { fn<void (*)(const char*)>("StandInReset")(fail); }
  std::string record() {
    auto get = fn<size_t (*)(char*, size_t)>("StandInRecord");
    std::string text(get(nullptr, 0) + 1, '\0');
    text.resize(get(text.data(), text.size()));
    return text;
  }
  bool completeLate() { return fn<bool (*)()>("StandInCompleteLate")(); }
  long live() { return fn<long (*)()>("StandInLive")(); }
  long held() { return fn<long (*)()>("StandInHeld")(); }
  HWND parent() { return fn<HWND (*)()>("StandInParent")(); }
  void pageSends(const std::wstring& source, const std::wstring& text) {
    fn<void (*)(const wchar_t*, const wchar_t*)>("StandInPageSends")(source.c_str(), text.c_str());
  }
  void newWindow(const std::wstring& uri) {
    fn<void (*)(const wchar_t*)>("StandInNewWindow")(uri.c_str());
  }
  // Waits (bounded) for a line of the record containing text; gives the line.
  std::string waitFor(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      std::string all = record();
      if (size_t at = all.find(text); at != std::string::npos) {
        size_t start = all.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return all.substr(start, all.find('\n', at) - start);
      }
      Sleep(50);
    }
    ADD_FAILURE() << "no " << text << " in:\n" << record();
    return {};
  }
};

struct CaptureLog : logger::Writer {
  std::mutex mu;
  std::string text;
  common::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text.append(data);
    return data.size();
  }
};

constexpr char kDataFolder[] = "C:\\standin\\ostrel\\WebView2";

platform::webview::Runtime standInRuntime() {
  platform::webview::Runtime rt;
  rt.version = "120.0.0.1";
  rt.library = OSTREL_WEBVIEW_STANDIN;
  return rt;
}

// Every call in order, with its arguments; a call from the page answered through the bridge, an
// event delivered, a close that only hides, and at the end nothing of the runtime's left alive
// and none of our handlers left held.
TEST(WebViewWindow, ComesUpTalksHidesAndLetsGo) {
  StandIn standIn;
  ASSERT_NE(standIn.lib, nullptr);
  standIn.reset("");

  shell::Bridge bridge;
  bridge.Register("Echo", 1, [](const std::vector<std::string>& args) {
    return common::Result<std::string>(args[0]);
  });
  std::promise<shell::ContextPtr> started;
  shell::Options options;
  options.title = "ostrel";
  options.bridge = &bridge;
  options.onStartup = [&](shell::ContextPtr ctx) { started.set_value(ctx); };
  options.trayShown = [] { return true; };
  std::atomic<bool> browserRan{false}, running{true};
  common::Status status = common::Ok();
  std::thread ui([&] {
    status = platform::webview::RunWindowOrBrowser(options, standInRuntime(), kDataFolder,
                                                   [&](const shell::Options&) {
                                                     browserRan = true;
                                                     return common::Ok();
                                                   });
    running = false;
  });
  auto startedCtx = started.get_future();
  ASSERT_EQ(startedCtx.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << standIn.record();
  shell::ContextPtr ctx = startedCtx.get();

  std::string navigate = standIn.waitFor("Navigate ");
  const std::string prefix = "Navigate http://127.0.0.1:";
  ASSERT_TRUE(navigate.starts_with(prefix)) << navigate;
  std::string origin = navigate.substr(9, navigate.size() - 10);  // without the last "/"
  EXPECT_TRUE(navigate.ends_with("/")) << navigate;

  // A page the view was sent to elsewhere is not heard; our own page is answered.
  standIn.pageSends(L"https://elsewhere.example/", LR"({"id":8,"method":"Echo","args":["no"]})");
  standIn.pageSends(std::wstring(origin.begin(), origin.end()) + L"/#/main",
                    LR"({"id":7,"method":"Echo","args":["hi"]})");
  standIn.waitFor(R"(PostWebMessageAsString {"id":7,"result":"hi"})");
  shell::EventsEmit(ctx, "awg_blocked", "x");
  standIn.waitFor("PostWebMessageAsString " +
                  shell::Bridge::EventMessage("awg_blocked", {"\"x\""}));

  // Closing hides while the tray shows its icon; the loop goes on.
  HWND window = standIn.parent();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindowVisible(window));
  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_TRUE(IsWindow(window));
  EXPECT_TRUE(running.load());

  ctx->Quit();
  ui.join();
  EXPECT_TRUE(status) << status.error().Text();
  EXPECT_FALSE(browserRan.load());
  EXPECT_FALSE(IsWindow(window));

  std::string record = standIn.record();
  EXPECT_EQ(record.find("\"id\":8"), std::string::npos) << record;
  const std::string expected[] = {
      std::string("CreateWebViewEnvironmentWithOptionsInternal 1 0 ") + kDataFolder + " no-options",
      "CreateCoreWebView2Controller popup=1 thickframe=0 visible=0 client=460x720",
      "put_Bounds 0,0,460,720",
      "get_CoreWebView2",
      "get_Settings",
      "put_IsScriptEnabled 1",
      "put_IsWebMessageEnabled 1",
      "put_AreDefaultContextMenusEnabled 0",
      "put_AreDevToolsEnabled 0",
      "put_IsStatusBarEnabled 0",
      "put_IsZoomControlEnabled 0",
      "put_AreHostObjectsAllowed 0",
      "put_IsPinchZoomEnabled 0",
      "add_WebMessageReceived",
      "add_NavigationCompleted",
      "add_NewWindowRequested",
      "AddScriptToExecuteOnDocumentCreated bridge",
      navigate,
      R"(PostWebMessageAsString {"id":7,"result":"hi"})",
      "remove_WebMessageReceived 1",
      "remove_NavigationCompleted 2",
      "remove_NewWindowRequested 3",
      "Close",
  };
  size_t at = 0;
  for (const std::string& line : expected) {
    size_t found = record.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "\"" << line << "\" in order in:\n" << record;
    at = found + line.size();
  }
  EXPECT_EQ(standIn.live(), 0) << "runtime objects still referenced";
  EXPECT_EQ(standIn.held(), 0) << "our handlers still held by the runtime";
}

// A failure at any step takes the half-made window down unseen, lets go of everything, logs the
// step and opens the page in the default browser instead.
TEST(WebViewWindow, AFailedStepEndsInTheBrowserShell) {
  struct Case {
    const char* fail;  // the stand-in's step that fails
    const char* step;  // how the log names it
  };
  const Case cases[] = {
      {"create-environment", "WebView2 create environment: error 0x80004005"},
      {"environment-completed", "WebView2 create environment: error 0x80004005"},
      {"CreateCoreWebView2Controller", "WebView2 create controller: error 0x80004005"},
      {"controller-completed", "WebView2 create controller: error 0x80004005"},
      {"put_Bounds", "WebView2 set bounds: error 0x80004005"},
      {"get_CoreWebView2", "WebView2 get web view: error 0x80004005"},
      {"get_Settings", "WebView2 get settings: error 0x80004005"},
      {"put_AreDevToolsEnabled", "WebView2 set AreDevToolsEnabled: error 0x80004005"},
      {"put_IsPinchZoomEnabled", "WebView2 set IsPinchZoomEnabled: error 0x80004005"},
      {"add_WebMessageReceived", "WebView2 add web message handler: error 0x80004005"},
      {"add_NavigationCompleted", "WebView2 add navigation handler: error 0x80004005"},
      {"add_NewWindowRequested", "WebView2 add new window handler: error 0x80004005"},
      {"AddScript", "WebView2 add bridge script: error 0x80004005"},
      {"AddScript-completed", "WebView2 add bridge script: error 0x80004005"},
      {"Navigate", "WebView2 navigate: error 0x80004005"},
  };
  StandIn standIn;
  ASSERT_NE(standIn.lib, nullptr);
  auto previous = logger::Default().GetOutput();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    standIn.reset(c.fail);
    auto log = std::make_shared<CaptureLog>();
    logger::SetOutput(log);
    shell::Bridge bridge;
    shell::Options options;
    options.title = "ostrel";
    options.bridge = &bridge;
    options.onStartup = [](shell::ContextPtr) { ADD_FAILURE() << "started a failed window"; };
    int browserRuns = 0;
    bool openInBrowser = false;
    auto st = platform::webview::RunWindowOrBrowser(options, standInRuntime(), kDataFolder,
                                                    [&](const shell::Options& o) {
                                                      ++browserRuns;
                                                      openInBrowser = o.openInBrowser;
                                                      return common::Ok();
                                                    });
    logger::SetOutput(previous);
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(browserRuns, 1);
    EXPECT_TRUE(openInBrowser);
    EXPECT_NE(log->text.find(std::string("[ui] no window: ") + c.step +
                             "; the page opens in the default browser instead"),
              std::string::npos)
        << log->text;
    HWND window = standIn.parent();
    if (window) {
      EXPECT_FALSE(IsWindow(window));
    }
    EXPECT_EQ(standIn.live(), 0) << standIn.record();
    EXPECT_EQ(standIn.held(), 0) << standIn.record();
  }
}

// Runs fn with the stack just below the caller's frame zeroed (what a call made from the same
// frame used and left behind); whether it is still all zero afterwards. A write through a
// pointer into such a finished call's frame shows here instead of corrupting something alive.
[[gnu::noinline]] bool leavesTheStackBelowAlone(const std::function<void()>& fn) {
  constexpr size_t kSize = 128 * 1024;
  volatile unsigned char canary[kSize];
  for (size_t i = 0; i < kSize; ++i) canary[i] = 0;
  fn();
  for (size_t i = 0; i < kSize; ++i) {
    if (canary[i] != 0) return false;
  }
  return true;
}

// A step whose completion does not come within the limit is given up (the browser shell runs)
// while the runtime still holds the step's handler. When the completion does come, later, it
// must find the handler's own state alive and touch nothing else: not the frame of the call
// that made the step (long returned), not the window (gone). What it brings is let go.
TEST(WebViewWindow, ACompletionAfterTheLimitIsIgnored) {
  const struct {
    const char* late;   // the stand-in's step that completes late
    const char* step;   // how the log names it
    const char* never;  // what a window that took the completion would call next
  } cases[] = {
      {"environment-late", "create environment", "CreateCoreWebView2Controller"},
      {"controller-late", "create controller", "put_Bounds"},
      {"AddScript-late", "add bridge script", "Navigate"},
  };
  StandIn standIn;
  ASSERT_NE(standIn.lib, nullptr);
  // Short for the late step, still ample for the steps before it, which complete at once.
  platform::webview::internal::SetStepLimit(std::chrono::seconds(1));
  auto previous = logger::Default().GetOutput();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late);
    standIn.reset(c.late);
    auto log = std::make_shared<CaptureLog>();
    logger::SetOutput(log);
    shell::Bridge bridge;
    shell::Options options;
    options.title = "ostrel";
    options.bridge = &bridge;
    options.onStartup = [](shell::ContextPtr) { ADD_FAILURE() << "started a given-up window"; };
    int browserRuns = 0;
    auto st = platform::webview::RunWindowOrBrowser(options, standInRuntime(), kDataFolder,
                                                    [&](const shell::Options&) {
                                                      ++browserRuns;
                                                      return common::Ok();
                                                    });
    logger::SetOutput(previous);
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_EQ(browserRuns, 1);
    EXPECT_NE(
        log->text.find(std::string("[ui] no window: WebView2 ") + c.step + ": error 0x800705b4"),
        std::string::npos)
        << log->text;
    EXPECT_EQ(standIn.held(), 1) << "the runtime no longer holds the step's handler";

    bool completed = false;
    EXPECT_TRUE(leavesTheStackBelowAlone([&] { completed = standIn.completeLate(); }))
        << "the late completion wrote into a finished call's frame";
    EXPECT_TRUE(completed);
    EXPECT_EQ(standIn.live(), 0) << standIn.record();
    EXPECT_EQ(standIn.held(), 0) << standIn.record();
    EXPECT_EQ(standIn.record().find(c.never), std::string::npos) << standIn.record();
  }
  platform::webview::internal::SetStepLimit(std::chrono::seconds(60));
}

// A runtime library that is not there, or has no entry, is a failed step like the others.
TEST(WebViewWindow, ALibraryWithoutTheEntryEndsInTheBrowserShell) {
  testenv::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const struct {
    std::string library;
    std::string step;
  } cases[] = {
      {dir.path() + "\\missing\\EmbeddedBrowserWebView.dll", "WebView2 load " + dir.path()},
      // A library that loads but exports no environment entry: Windows' own.
      {"C:\\windows\\system32\\kernel32.dll",
       "WebView2 find CreateWebViewEnvironmentWithOptionsInternal: error 0x8007007f"},
  };
  auto previous = logger::Default().GetOutput();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    auto log = std::make_shared<CaptureLog>();
    logger::SetOutput(log);
    shell::Bridge bridge;
    shell::Options options;
    options.bridge = &bridge;
    platform::webview::Runtime rt = standInRuntime();
    rt.library = c.library;
    int browserRuns = 0;
    auto st =
        platform::webview::RunWindowOrBrowser(options, rt, kDataFolder, [&](const shell::Options&) {
          ++browserRuns;
          return common::Ok();
        });
    logger::SetOutput(previous);
    EXPECT_TRUE(st);
    EXPECT_EQ(browserRuns, 1);
    EXPECT_NE(log->text.find("[ui] no window: " + c.step), std::string::npos) << log->text;
  }
}

// ---- closing, new windows and the end of the session, each on a running window ----

template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 400 && !pred(); ++i) Sleep(25);
  return pred();
}

enum class Shown { Normal, Hidden, Minimised };
Shown shownOf(HWND hwnd) {
  if (!IsWindowVisible(hwnd)) return Shown::Hidden;
  return IsIconic(hwnd) ? Shown::Minimised : Shown::Normal;
}

// A window over the stand-in, its loop on a thread of its own; counts the shutdown hook's runs.
struct RunningWindow {
  shell::Bridge bridge;
  shell::Options options;
  std::promise<shell::ContextPtr> started;
  std::atomic<bool> running{false};
  std::atomic<int> shutdowns{0};
  common::Status status = common::Ok();
  std::thread ui;
  shell::ContextPtr ctx;
  HWND hwnd = nullptr;

  RunningWindow() {
    options.title = "ostrel";
    options.bridge = &bridge;
    options.onStartup = [this](shell::ContextPtr c) { started.set_value(c); };
    options.onShutdown = [this] { ++shutdowns; };
  }
  ~RunningWindow() {
    if (!ui.joinable()) return;
    if (running && ctx) ctx->Quit();
    ui.join();
  }
  // Starts the loop and waits (bounded) until the page is asked for.
  bool start(StandIn& standIn, platform::webview::URLOpener open = {}) {
    running = true;
    ui = std::thread([this, open] {
      status = platform::webview::RunWindowOrBrowser(
          options, standInRuntime(), kDataFolder,
          [](const shell::Options&) {
            ADD_FAILURE() << "the browser shell ran";
            return common::Ok();
          },
          open);
      running = false;
    });
    auto ready = started.get_future();
    if (ready.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
    ctx = ready.get();
    standIn.waitFor("Navigate ");
    hwnd = standIn.parent();
    return hwnd != nullptr;
  }
  bool ended() {
    return eventually([this] { return !running.load(); });
  }
};

// The close button of the page and the window's own close do the same: hide while the tray
// shows its icon (asked at each close), minimise to the taskbar when it does not; the program
// goes on either way.
TEST(WebViewWindow, ClosingHidesOnlyWhileTheTrayShowsTheIcon) {
  StandIn standIn;
  ASSERT_NE(standIn.lib, nullptr);
  standIn.reset("");
  std::atomic<bool> tray{true};
  RunningWindow w;
  w.options.trayShown = [&] { return tray.load(); };
  ASSERT_TRUE(w.start(standIn)) << standIn.record();
  const struct {
    const char* name;
    bool byPage;
    bool trayShown;
    Shown expected;
  } cases[] = {
      {"window close, icon shown", false, true, Shown::Hidden},
      {"window close, no icon", false, false, Shown::Minimised},
      {"page close, icon shown", true, true, Shown::Hidden},
      {"page close, no icon", true, false, Shown::Minimised},
      {"window close, icon back", false, true, Shown::Hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShowWindow(w.hwnd, SW_RESTORE);
    ASSERT_TRUE(eventually([&] { return shownOf(w.hwnd) == Shown::Normal; }));
    tray = c.trayShown;
    if (c.byPage) {
      w.ctx->WindowHide();
    } else {
      SendMessageW(w.hwnd, WM_CLOSE, 0, 0);
    }
    EXPECT_TRUE(eventually([&] { return shownOf(w.hwnd) == c.expected; }))
        << static_cast<int>(shownOf(w.hwnd));
    EXPECT_TRUE(w.running.load());
    EXPECT_TRUE(IsWindow(w.hwnd));
  }
  EXPECT_EQ(w.shutdowns.load(), 0);
}

// With hide-on-close off, either close ends the loop through the shutdown hook.
TEST(WebViewWindow, ClosingEndsTheProgramWhenHideOnCloseIsOff) {
  StandIn standIn;
  ASSERT_NE(standIn.lib, nullptr);
  for (bool byPage : {false, true}) {
    SCOPED_TRACE(byPage ? "page close" : "window close");
    standIn.reset("");
    RunningWindow w;
    w.options.hideOnClose = false;
    w.options.trayShown = [] { return true; };
    ASSERT_TRUE(w.start(standIn)) << standIn.record();
    if (byPage) {
      w.ctx->WindowHide();
    } else {
      PostMessageW(w.hwnd, WM_CLOSE, 0, 0);
    }
    ASSERT_TRUE(w.ended());
    w.ui.join();
    EXPECT_TRUE(w.status) << w.status.error().Text();
    EXPECT_EQ(w.shutdowns.load(), 1);
    EXPECT_FALSE(IsWindow(w.hwnd));
  }
}

// What the window's shutdown count was when its procedure had just answered a message, seen
// from inside its thread (a subclass), before its loop could go on to anything else.
std::atomic<int>* g_shutdowns = nullptr;
std::atomic<int> g_shutdownsAtAnswer{-1};
WNDPROC g_windowProc = nullptr;
LRESULT CALLBACK countingProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  LRESULT r = CallWindowProcW(g_windowProc, hwnd, msg, w, l);
  if (msg == WM_QUERYENDSESSION || msg == WM_ENDSESSION) g_shutdownsAtAnswer = g_shutdowns->load();
  return r;
}

// Logging off or shutting down: the query is agreed to and changes nothing (another program may
// still call the end off); a called-off end changes nothing; the end itself runs the shutdown
// hook before the window answers, as the system may end the process right after, and ends the
// loop. The window is hidden to the tray meanwhile, as it mostly is.
TEST(WebViewWindow, TheSessionsEndQuitsLikeTheTray) {
  StandIn standIn;
  ASSERT_NE(standIn.lib, nullptr);
  standIn.reset("");
  RunningWindow w;
  w.options.trayShown = [] { return true; };
  ASSERT_TRUE(w.start(standIn)) << standIn.record();
  SendMessageW(w.hwnd, WM_CLOSE, 0, 0);
  ASSERT_FALSE(IsWindowVisible(w.hwnd));
  g_shutdowns = &w.shutdowns;
  g_windowProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(w.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&countingProc)));
  ASSERT_NE(g_windowProc, nullptr);

  const struct {
    const char* name;
    UINT msg;
    WPARAM w;
    LRESULT answer;
    int shutdowns;
  } steps[] = {
      {"query", WM_QUERYENDSESSION, 0, TRUE, 0},
      {"query at log-off", WM_QUERYENDSESSION, 0, TRUE, 0},
      {"called off", WM_ENDSESSION, FALSE, 0, 0},
      {"ends", WM_ENDSESSION, TRUE, 0, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    LPARAM l = step.msg == WM_QUERYENDSESSION && std::string(step.name).ends_with("log-off")
                   ? static_cast<LPARAM>(ENDSESSION_LOGOFF)
                   : 0;
    g_shutdownsAtAnswer = -1;
    LRESULT answer = SendMessageW(w.hwnd, step.msg, step.w, l);
    if (step.msg == WM_QUERYENDSESSION) {
      EXPECT_NE(answer, 0);
    }
    EXPECT_EQ(g_shutdownsAtAnswer.load(), step.shutdowns);
    if (step.shutdowns == 0) {
      EXPECT_TRUE(w.running.load());
    }
  }
  ASSERT_TRUE(w.ended());
  w.ui.join();
  EXPECT_TRUE(w.status) << w.status.error().Text();
  EXPECT_EQ(w.shutdowns.load(), 1) << "the shutdown hook ran again at the loop's end";
  EXPECT_FALSE(IsWindow(w.hwnd));
  EXPECT_EQ(standIn.live(), 0);
  EXPECT_EQ(standIn.held(), 0);
}

// A link that asks for a new window never becomes a popup: web links go to the default
// browser, everything else is refused and logged (a long URL only in part).
TEST(WebViewWindow, NewWindowLinksOpenInTheBrowserOrNowhere) {
  StandIn standIn;
  ASSERT_NE(standIn.lib, nullptr);
  standIn.reset("");
  const std::string bigData = "data:text/html," + std::string(100000, 'A');
  const struct {
    std::string uri;
    bool opens;
  } cases[] = {
      {"https://example.com/help?q=1#top", true},
      {"HTTP://EXAMPLE.COM/", true},
      {"https://fails.example/", true},
      {"file:///C:/windows/system32/calc.exe", false},
      {"javascript:alert(1)", false},
      {"mailto:support@example.com", false},
      {"about:blank", false},
      {"ms-settings:network", false},
      {"http:example.com", false},
      {"https://", false},
      {"https://exa mple.com/", false},
      {"", false},
      {bigData, false},
  };
  std::mutex mu;
  std::vector<std::string> opened;
  auto open = [&](const std::string& url) -> common::Status {
    std::lock_guard lock(mu);
    opened.push_back(url);
    if (url == "https://fails.example/") return common::Fail("no browser here");
    return common::Ok();
  };
  auto previous = logger::Default().GetOutput();
  auto log = std::make_shared<CaptureLog>();
  logger::SetOutput(log);
  {
    RunningWindow w;
    ASSERT_TRUE(w.start(standIn, open)) << standIn.record();
    for (const auto& c : cases) {
      standIn.newWindow(std::wstring(c.uri.begin(), c.uri.end()));
      std::string line = standIn.waitFor("NewWindowRequested " + c.uri + " ");
      EXPECT_TRUE(line.ends_with(" handled")) << line.substr(0, 200);
    }
  }
  logger::SetOutput(previous);

  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.opens) expected.push_back(c.uri);
  }
  std::sort(opened.begin(), opened.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
  for (const auto& c : cases) {
    if (c.opens || c.uri.size() > 200) continue;
    EXPECT_NE(log->text.find("[ui] refused to open \"" + c.uri + "\""), std::string::npos)
        << c.uri << " in " << log->text;
  }
  EXPECT_NE(log->text.find("[ui] refused to open \"data:text/html,AAAA"), std::string::npos);
  EXPECT_EQ(log->text.find(std::string(1000, 'A')), std::string::npos) << "the whole URL logged";
  EXPECT_NE(log->text.find("[ui] cannot open \"https://fails.example/\": no browser here"),
            std::string::npos)
      << log->text;
}

// A later copy started with "instance_lock_child.exe <id>" beside this program: its exit status
// (0 handed over to a running copy), or -1.
int runLaterCopy(const std::string& id) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"instance_lock_child.exe";
  std::wstring cmd = L"\"" + path + L"\" " + std::wstring(id.begin(), id.end());
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return -1;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0)
    GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

// Starting the program again while the window is closed to the tray or minimised brings that
// window back to the front, unpinned, and the later copy ends without a window of its own:
// started as a process of its own, or as a second window in this one.
TEST(WebViewWindow, ALaterCopyBringsTheWindowBack) {
  StandIn standIn;
  ASSERT_NE(standIn.lib, nullptr);
  standIn.reset("");
  std::atomic<bool> tray{true};
  std::atomic<int> focusRequests{0};
  RunningWindow w;
  w.options.trayShown = [&] { return tray.load(); };
  w.options.singleInstance.uniqueId =
      "ostrel-webview-test-" + std::to_string(GetCurrentProcessId()) + "-single-instance";
  // What the program's own second-launch callback does.
  w.options.singleInstance.onSecondInstanceLaunch = [&] {
    ++focusRequests;
    w.ctx->WindowUnminimise();
    w.ctx->WindowShow();
    w.ctx->WindowSetAlwaysOnTop(true);
    w.ctx->WindowSetAlwaysOnTop(false);
  };
  ASSERT_TRUE(w.start(standIn)) << standIn.record();

  const struct {
    const char* name;
    bool trayShown;  // at the close before the later copy starts
    bool ownProcess;
  } cases[] = {
      {"hidden, later process", true, true},
      {"minimised, later process", false, true},
      {"hidden, second window here", true, false},
      {"minimised, second window here", false, false},
  };
  int expectedRequests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tray = c.trayShown;
    SendMessageW(w.hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return shownOf(w.hwnd) != Shown::Normal; }));
    if (c.ownProcess) {
      EXPECT_EQ(runLaterCopy(w.options.singleInstance.uniqueId), 0);
    } else {
      shell::Bridge bridge;
      shell::Options later = w.options;
      later.bridge = &bridge;
      later.onStartup = [](shell::ContextPtr ctx) {
        ADD_FAILURE() << "the later copy started";
        ctx->Quit();
      };
      later.singleInstance.onSecondInstanceLaunch = [] { ADD_FAILURE() << "wrong copy asked"; };
      auto st = platform::webview::RunWindowOrBrowser(later, standInRuntime(), kDataFolder,
                                                      [](const shell::Options&) {
                                                        ADD_FAILURE() << "a browser opened";
                                                        return common::Ok();
                                                      });
      EXPECT_TRUE(st) << st.error().Text();
    }
    ++expectedRequests;
    EXPECT_TRUE(eventually([&] { return focusRequests.load() == expectedRequests; }))
        << focusRequests.load();
    EXPECT_TRUE(eventually([&] { return shownOf(w.hwnd) == Shown::Normal; }))
        << static_cast<int>(shownOf(w.hwnd));
    EXPECT_TRUE(
        eventually([&] { return (GetWindowLongW(w.hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0; }));
    EXPECT_TRUE(w.running.load());
  }
  std::string record = standIn.record();
  size_t environments = 0;
  for (size_t at = 0; (at = record.find("CreateWebViewEnvironment", at)) != std::string::npos; ++at)
    ++environments;
  EXPECT_EQ(environments, 1u) << record;
}

}  // namespace

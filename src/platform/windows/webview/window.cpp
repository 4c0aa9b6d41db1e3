// The WebView2 window. The sequence: load the runtime's library, create the environment, create
// the controller for our window, set the settings, install the bridge script, navigate; every
// completion arrives through this thread's message loop. The page files come from the browser
// shell's local server (already there, checked and tested), so the window needs no resource
// interception; the bridge does not use that server's socket but the web view's own messages,
// which a small script hands to the page as the same message handler the GTK window offers.

#include "platform/windows/webview/window.h"

#include <windows.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/format.h"
#include "core/logger/logger.h"
#include "platform/desktop_shell.h"
#include "platform/paths.h"
#include "platform/windows/common/wide.h"
#include "platform/windows/webview/com.h"
#include "shell/browser_server.h"

namespace platform::webview {

namespace {

using namespace com;

// How long one step of bringing the web view up may take before the window is given up.
std::atomic<std::chrono::milliseconds::rep> gStepLimitMs{
    std::chrono::milliseconds(std::chrono::seconds(60)).count()};

constexpr UINT kDeliver = WM_APP + 1;   // send the queued messages to the page
constexpr UINT kWindowOp = WM_APP + 2;  // wParam: the operation, lParam: its argument
constexpr UINT kQuit = WM_APP + 3;
constexpr wchar_t kClassName[] = L"ostrel.webview.window";

enum Op : WPARAM { Minimise, Unminimise, Hide, Show, AlwaysOnTop, StartDrag };

// Hands the page's messages to the bridge under the name the GTK window uses, and the backend's
// messages to the page's receive function.
constexpr wchar_t kBridgeScript[] =
    LR"((() => {
  const wv = window.chrome && window.chrome.webview;
  if (!wv) return;
  window.webkit = { messageHandlers: { ostrel: { postMessage: (m) => wv.postMessage(m) } } };
  wv.addEventListener('message', (e) => {
    if (window.__ostrelBridgeReceive) window.__ostrelBridgeReceive(e.data);
  });
})();)";

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // Takes a reference the caller already holds.
  void adopt(T* p) {
    reset();
    p_ = p;
  }
  // Keeps a reference of its own to an object it was lent.
  void keep(T* p) {
    if (p) p->AddRef();
    adopt(p);
  }
  T** out() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// One COM callback object of interface I around a function.
template <class I, class... A>
class Callback final : public I {
 public:
  Callback(const IID& iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

 private:
  IID iid_;
  std::function<HRESULT(A...)> fn_;
  std::atomic<ULONG> refs_{1};
};

// What one step's completion handler reports. The handler owns it together with the step: a
// completion that comes after the step was given up (its limit passed, the window gone) writes
// here and nowhere else, and is ignored; what it brought is let go with the handler.
template <class T = IUnknown>
struct StepOutcome {
  bool done = false;
  HRESULT result = E_PENDING;
  Ref<T> object;
};

template <class I, class... A>
I* makeCallback(const IID& iid, std::type_identity_t<std::function<HRESULT(A...)>> fn) {
  return new Callback<I, A...>(iid, std::move(fn));
}

common::Error stepError(const std::string& step, HRESULT hr) {
  return common::Error(
      common::Sprintf("WebView2 %s: error 0x%08x", step, static_cast<unsigned>(hr)));
}

// Whether a page's new-window request may go to the default browser: web links only, so that a
// page cannot reach a local program through some other scheme's handler.
bool isWebLink(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() <= scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(url[i])) == scheme[i];
    }
    if (same) return true;
  }
  return false;
}

// A URL as a log line shows it: a data: URL may be megabytes long.
std::string forLog(const std::string& url) {
  constexpr size_t kLimit = 160;
  return url.size() <= kLimit ? url : url.substr(0, kLimit) + "...";
}

std::string takeCoString(LPWSTR s) {
  if (!s) return {};
  std::string text = win::Narrow(s);
  CoTaskMemFree(s);
  return text;
}

// Dispatches this thread's messages until done is set, the time is up or the loop was asked to
// end. Gives whether done was set.
bool pumpUntil(const bool& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(gStepLimitMs.load());
  while (!done) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (done) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
  return true;
}

class Window;

class WindowContext : public shell::Context {
 public:
  explicit WindowContext(HWND hwnd) : hwnd_(hwnd) {}

  void EmitEvent(const std::string& name, const std::vector<std::string>& jsonArgs) override {
    Send(shell::Bridge::EventMessage(name, jsonArgs));
  }
  void WindowMinimise() override { post(kWindowOp, Minimise, 0); }
  void WindowUnminimise() override { post(kWindowOp, Unminimise, 0); }
  void WindowHide() override { post(kWindowOp, Hide, 0); }
  void WindowShow() override { post(kWindowOp, Show, 0); }
  void WindowSetAlwaysOnTop(bool onTop) override { post(kWindowOp, AlwaysOnTop, onTop ? 1 : 0); }
  void WindowStartDrag() override { post(kWindowOp, StartDrag, 0); }
  common::Status ClipboardSetText(const std::string& text) override {
    return platform::SetClipboardText(text);
  }
  common::Status BrowserOpenURL(const std::string& url) override {
    return shell::OpenURLInSystemBrowser(url);
  }
  void Quit() override { post(kQuit, 0, 0); }

  // Queues a message for the page; the window's thread posts it.
  void Send(std::string message) {
    std::lock_guard lock(mu_);
    if (!hwnd_) return;
    outbox_.push_back(std::move(message));
    PostMessageW(hwnd_, kDeliver, 0, 0);
  }
  std::deque<std::string> TakeOutbox() {
    std::lock_guard lock(mu_);
    return std::exchange(outbox_, {});
  }
  // After the loop: nothing reaches the window any more.
  void Detach() {
    std::lock_guard lock(mu_);
    hwnd_ = nullptr;
    outbox_.clear();
  }

 private:
  void post(UINT msg, WPARAM w, LPARAM l) {
    std::lock_guard lock(mu_);
    if (hwnd_) PostMessageW(hwnd_, msg, w, l);
  }
  std::mutex mu_;
  HWND hwnd_;
  std::deque<std::string> outbox_;
};

class Window {
 public:
  Window(const shell::Options& options, URLOpener openURL)
      : options_(options),
        openURL_(openURL ? std::move(openURL) : URLOpener(shell::OpenURLInSystemBrowser)) {
    serverOptions_ = options;
    // A window has no tab for the next copy to take over.
    serverOptions_.handOverFile.clear();
  }
  ~Window() { teardown(); }

  // Brings the web view up; the window is still hidden.
  common::Status Open(const Runtime& runtime, const std::string& userDataFolder);
  // Shows the window, runs the start hook and the loop until Quit.
  void Run();

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l);
  LRESULT handle(UINT msg, WPARAM w, LPARAM l);
  common::Status createWindow();
  common::Status applySettings();
  void deliver();
  void windowOp(WPARAM op, LPARAM arg);
  void close();
  void shutdown();
  void onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args);
  void onNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args);
  void teardown();

  const shell::Options& options_;
  URLOpener openURL_;
  // Opening a link may take the system a moment; the window's thread does not wait for it.
  struct Opening {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Opening> opening_;
  void reapOpenings(bool all);
  bool shutDown_ = false;
  shell::Options serverOptions_;
  std::unique_ptr<shell::BrowserServer> server_;
  std::thread serveThread_;
  std::string origin_;
  HWND hwnd_ = nullptr;
  std::shared_ptr<WindowContext> ctx_;
  Ref<ICoreWebView2Environment> env_;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> webview_;
  Token messageToken_{};
  Token navigationToken_{};
  Token newWindowToken_{};
  bool messageHandlerAdded_ = false;
  bool navigationHandlerAdded_ = false;
  bool newWindowHandlerAdded_ = false;
  bool comStarted_ = false;
};

common::Status Window::createWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &Window::proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.lpszClassName = kClassName;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return common::Fail(win::Win32Error(GetLastError(), "register", "window class"));
  }
  // Frameless: a popup window the page draws its own title bar into; fixed size, centred on the
  // primary screen's work area.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  int x = work.left + ((work.right - work.left) - options_.width) / 2;
  int y = work.top + ((work.bottom - work.top) - options_.height) / 2;
  DWORD style = WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX;
  if (!options_.frameless) style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  if (options_.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  hwnd_ = CreateWindowExW(WS_EX_APPWINDOW, kClassName, win::Widen(options_.title).c_str(), style, x,
                          y, options_.width, options_.height, nullptr, nullptr, instance, this);
  if (!hwnd_) return common::Fail(win::Win32Error(GetLastError(), "create", "window"));
  return common::Ok();
}

common::Status Window::Open(const Runtime& runtime, const std::string& userDataFolder) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return common::Fail(stepError("initialise COM", hr));
  comStarted_ = true;

  server_ = std::make_unique<shell::BrowserServer>(serverOptions_);
  if (auto st = server_->Listen(); !st) return common::Fail(st.error());
  origin_ = server_->Origin();
  if (auto st = createWindow(); !st) return st;
  ctx_ = std::make_shared<WindowContext>(hwnd_);
  server_->SetContext(ctx_);

  // The library stays loaded for the life of the process: the runtime's threads run its code.
  HMODULE lib =
      LoadLibraryExW(win::Widen(runtime.library).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!lib)
    return common::Fail(stepError("load " + runtime.library, HRESULT_FROM_WIN32(GetLastError())));
  auto create = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(lib, kCreateEnvironmentExport)));
  if (!create) {
    return common::Fail(stepError(std::string("find ") + kCreateEnvironmentExport,
                                  HRESULT_FROM_WIN32(GetLastError())));
  }

  // The environment.
  auto envStep = std::make_shared<StepOutcome<ICoreWebView2Environment>>();
  auto* envDone = makeCallback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                               ICoreWebView2Environment*>(
      kIID_EnvironmentCompletedHandler, [envStep](HRESULT code, ICoreWebView2Environment* env) {
        envStep->result = code;
        if (SUCCEEDED(code)) envStep->object.keep(env);
        envStep->done = true;
        return S_OK;
      });
  std::wstring folder = win::Widen(userDataFolder);
  hr = create(true, 0, folder.c_str(), nullptr, envDone);
  envDone->Release();
  if (FAILED(hr)) return common::Fail(stepError("create environment", hr));
  if (!pumpUntil(envStep->done))
    return common::Fail(stepError("create environment", HRESULT_FROM_WIN32(ERROR_TIMEOUT)));
  if (FAILED(envStep->result) || !envStep->object) {
    return common::Fail(
        stepError("create environment", FAILED(envStep->result) ? envStep->result : E_POINTER));
  }
  env_.keep(envStep->object.get());

  // The controller in our window.
  auto controllerStep = std::make_shared<StepOutcome<ICoreWebView2Controller>>();
  auto* controllerDone = makeCallback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                      HRESULT, ICoreWebView2Controller*>(
      kIID_ControllerCompletedHandler,
      [controllerStep](HRESULT code, ICoreWebView2Controller* controller) {
        controllerStep->result = code;
        if (SUCCEEDED(code)) controllerStep->object.keep(controller);
        controllerStep->done = true;
        return S_OK;
      });
  hr = env_->CreateCoreWebView2Controller(hwnd_, controllerDone);
  controllerDone->Release();
  if (FAILED(hr)) return common::Fail(stepError("create controller", hr));
  if (!pumpUntil(controllerStep->done))
    return common::Fail(stepError("create controller", HRESULT_FROM_WIN32(ERROR_TIMEOUT)));
  if (FAILED(controllerStep->result) || !controllerStep->object) {
    return common::Fail(stepError(
        "create controller", FAILED(controllerStep->result) ? controllerStep->result : E_POINTER));
  }
  controller_.keep(controllerStep->object.get());

  RECT client{};
  GetClientRect(hwnd_, &client);
  if (hr = controller_->put_Bounds(client); FAILED(hr))
    return common::Fail(stepError("set bounds", hr));
  if (hr = controller_->get_CoreWebView2(webview_.out()); FAILED(hr) || !webview_) {
    return common::Fail(stepError("get web view", FAILED(hr) ? hr : E_POINTER));
  }
  if (auto st = applySettings(); !st) return st;

  // The page's messages, and a log line when the page does not load.
  auto* onMessage = makeCallback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>(
      kIID_WebMessageReceivedEventHandler,
      [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        onWebMessage(args);
        return S_OK;
      });
  hr = webview_->add_WebMessageReceived(onMessage, &messageToken_);
  onMessage->Release();
  if (FAILED(hr)) return common::Fail(stepError("add web message handler", hr));
  messageHandlerAdded_ = true;

  auto* onNavigated = makeCallback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                   ICoreWebView2NavigationCompletedEventArgs*>(
      kIID_NavigationCompletedEventHandler,
      [](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        BOOL ok = TRUE;
        int status = 0;
        if (args && SUCCEEDED(args->get_IsSuccess(&ok)) && !ok) {
          args->get_WebErrorStatus(&status);
          logger::Printf("[ui] page load failed: web error status %d", status);
        }
        return S_OK;
      });
  hr = webview_->add_NavigationCompleted(onNavigated, &navigationToken_);
  onNavigated->Release();
  if (FAILED(hr)) return common::Fail(stepError("add navigation handler", hr));
  navigationHandlerAdded_ = true;

  // Without a handler the runtime opens links with a target, and window.open, in a popup web
  // view of its own, outside the program's window and rules.
  auto* onNewWindowRequest =
      makeCallback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                   ICoreWebView2NewWindowRequestedEventArgs*>(
          kIID_NewWindowRequestedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            onNewWindow(args);
            return S_OK;
          });
  hr = webview_->add_NewWindowRequested(onNewWindowRequest, &newWindowToken_);
  onNewWindowRequest->Release();
  if (FAILED(hr)) return common::Fail(stepError("add new window handler", hr));
  newWindowHandlerAdded_ = true;

  // The bridge script must be in place before the page's first script runs.
  auto scriptStep = std::make_shared<StepOutcome<>>();
  auto* scriptDone =
      makeCallback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                   LPCWSTR>(kIID_AddScriptCompletedHandler, [scriptStep](HRESULT code, LPCWSTR) {
        scriptStep->result = code;
        scriptStep->done = true;
        return S_OK;
      });
  hr = webview_->AddScriptToExecuteOnDocumentCreated(kBridgeScript, scriptDone);
  scriptDone->Release();
  if (FAILED(hr)) return common::Fail(stepError("add bridge script", hr));
  if (!pumpUntil(scriptStep->done))
    return common::Fail(stepError("add bridge script", HRESULT_FROM_WIN32(ERROR_TIMEOUT)));
  if (FAILED(scriptStep->result))
    return common::Fail(stepError("add bridge script", scriptStep->result));

  if (hr = webview_->Navigate(win::Widen(origin_ + "/").c_str()); FAILED(hr)) {
    return common::Fail(stepError("navigate", hr));
  }
  return common::Ok();
}

common::Status Window::applySettings() {
  Ref<ICoreWebView2Settings> settings;
  HRESULT hr = webview_->get_Settings(settings.out());
  if (FAILED(hr) || !settings)
    return common::Fail(stepError("get settings", FAILED(hr) ? hr : E_POINTER));
  // An application page, not a document: no browser menus, tools, status bar or zoom.
  struct Setting {
    const char* name;
    HRESULT (STDMETHODCALLTYPE ICoreWebView2Settings::*put)(BOOL);
    BOOL value;
  };
  const Setting table[] = {
      {"IsScriptEnabled", &ICoreWebView2Settings::put_IsScriptEnabled, TRUE},
      {"IsWebMessageEnabled", &ICoreWebView2Settings::put_IsWebMessageEnabled, TRUE},
      {"AreDefaultContextMenusEnabled", &ICoreWebView2Settings::put_AreDefaultContextMenusEnabled,
       FALSE},
      {"AreDevToolsEnabled", &ICoreWebView2Settings::put_AreDevToolsEnabled, FALSE},
      {"IsStatusBarEnabled", &ICoreWebView2Settings::put_IsStatusBarEnabled, FALSE},
      {"IsZoomControlEnabled", &ICoreWebView2Settings::put_IsZoomControlEnabled, FALSE},
      {"AreHostObjectsAllowed", &ICoreWebView2Settings::put_AreHostObjectsAllowed, FALSE},
  };
  for (const Setting& s : table) {
    if (hr = (settings.get()->*s.put)(s.value); FAILED(hr)) {
      return common::Fail(stepError(std::string("set ") + s.name, hr));
    }
  }
  if (options_.disablePinchZoom) {
    // A runtime older than the pinch setting keeps its pinch zoom: the window still serves.
    Ref<ICoreWebView2Settings5> five;
    hr = settings->QueryInterface(kIID_Settings5, reinterpret_cast<void**>(five.out()));
    if (FAILED(hr) || !five) {
      logger::Printf("[ui] this WebView2 runtime cannot turn pinch zoom off (0x%08x)",
                     static_cast<unsigned>(hr));
    } else if (hr = five->put_IsPinchZoomEnabled(FALSE); FAILED(hr)) {
      return common::Fail(stepError("set IsPinchZoomEnabled", hr));
    }
  }
  return common::Ok();
}

void Window::onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (!args || !options_.bridge) return;
  LPWSTR raw = nullptr;
  std::string source = SUCCEEDED(args->get_Source(&raw)) ? takeCoString(raw) : std::string();
  // Only our own page reaches the bridge, never a page it was navigated away to.
  if (!source.starts_with(origin_ + "/")) {
    logger::Printf("[ui] ignored a message from %q", source);
    return;
  }
  raw = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&raw)) || !raw) {
    if (raw) CoTaskMemFree(raw);
    return;
  }
  std::string message = takeCoString(raw);
  std::weak_ptr<WindowContext> weak = ctx_;
  options_.bridge->Handle(std::move(message), ctx_, [weak](std::string answer) {
    if (auto c = weak.lock()) c->Send(std::move(answer));
  });
}

void Window::onNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args) {
  if (!args) return;
  // Handled before anything else: whatever follows, no popup opens.
  if (HRESULT hr = args->put_Handled(TRUE); FAILED(hr)) {
    logger::Printf("[ui] a new window could not be refused: 0x%08x", static_cast<unsigned>(hr));
  }
  LPWSTR raw = nullptr;
  if (FAILED(args->get_Uri(&raw)) || !raw) {
    if (raw) CoTaskMemFree(raw);
    return;
  }
  std::string url = takeCoString(raw);
  if (!isWebLink(url)) {
    logger::Printf("[ui] refused to open %q: only http and https links open in the browser",
                   forLog(url));
    return;
  }
  reapOpenings(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([open = openURL_, url, done] {
    if (auto st = open(url); !st) {
      logger::Printf("[ui] cannot open %q: %v", forLog(url), st.error());
    }
    *done = true;
  });
  opening_.push_back({std::move(thread), std::move(done)});
}

// Joins the openings that have ended (all of them, waiting, when `all`), so that a long session
// of clicked links does not pile up ended threads.
void Window::reapOpenings(bool all) {
  std::erase_if(opening_, [all](Opening& o) {
    if (!all && !*o.done) return false;
    o.thread.join();
    return true;
  });
}

void Window::deliver() {
  if (!webview_) return;
  for (const std::string& message : ctx_->TakeOutbox()) {
    HRESULT hr = webview_->PostWebMessageAsString(win::Widen(message).c_str());
    if (FAILED(hr)) {
      logger::Printf("[ui] message to the page lost: 0x%08x", static_cast<unsigned>(hr));
    }
  }
}

void Window::windowOp(WPARAM op, LPARAM arg) {
  switch (op) {
    case Minimise:
      ShowWindow(hwnd_, SW_MINIMIZE);
      break;
    case Unminimise:
      if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
      break;
    case Hide:
      // The page's close button: the same as closing the window.
      close();
      break;
    case Show:
      ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
      SetForegroundWindow(hwnd_);
      break;
    case AlwaysOnTop:
      SetWindowPos(hwnd_, arg ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      break;
    case StartDrag:
      // The page asks after its mouse-down: while the button is still held, the system's own
      // move loop takes the window, as a press on a caption would.
      if (GetAsyncKeyState(VK_LBUTTON) & 0x8000) {
        ReleaseCapture();
        SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
      }
      break;
    default:
      break;
  }
}

void Window::close() {
  switch (shell::CloseActionFor(options_)) {
    case shell::CloseAction::Hide:
      ShowWindow(hwnd_, SW_HIDE);
      break;
    case shell::CloseAction::Minimise:
      // No tray icon to bring a hidden window back: it stays on the taskbar.
      ShowWindow(hwnd_, SW_MINIMIZE);
      break;
    case shell::CloseAction::Close:
      PostQuitMessage(0);
      break;
  }
}

// The shutdown hook, once: at the end of the loop, or earlier when the session ends.
void Window::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (options_.onShutdown) options_.onShutdown();
}

LRESULT CALLBACK Window::proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && self->hwnd_ == hwnd) return self->handle(msg, w, l);
  return DefWindowProcW(hwnd, msg, w, l);
}

LRESULT Window::handle(UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_CLOSE:
      close();
      return 0;
    case WM_QUERYENDSESSION:
      // Logging off or shutting down is never held up by the program.
      return TRUE;
    case WM_ENDSESSION:
      // The system may end the process as soon as this returns, so the quit's shutdown runs
      // here, before the loop ends; nothing happens when the session end was called off.
      if (w) {
        logger::Printf("[ui] the session is ending; quitting");
        shutdown();
        PostQuitMessage(0);
      }
      return 0;
    case WM_SIZE:
      if (controller_) {
        RECT client{};
        GetClientRect(hwnd_, &client);
        controller_->put_Bounds(client);
      }
      break;
    case WM_MOVE:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case kDeliver:
      deliver();
      return 0;
    case kWindowOp:
      windowOp(w, l);
      return 0;
    case kQuit:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, msg, w, l);
}

void Window::Run() {
  if (server_) serveThread_ = std::thread([this] { server_->Serve(); });
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  SetForegroundWindow(hwnd_);
  std::thread startup;
  if (options_.onStartup) {
    shell::ContextPtr ctx = ctx_;
    startup = std::thread([this, ctx] { options_.onStartup(ctx); });
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  shutdown();
  ctx_->Detach();
  if (startup.joinable()) startup.join();
}

void Window::teardown() {
  if (ctx_) ctx_->Detach();
  if (webview_) {
    if (messageHandlerAdded_) webview_->remove_WebMessageReceived(messageToken_);
    if (navigationHandlerAdded_) webview_->remove_NavigationCompleted(navigationToken_);
    if (newWindowHandlerAdded_) webview_->remove_NewWindowRequested(newWindowToken_);
  }
  messageHandlerAdded_ = navigationHandlerAdded_ = newWindowHandlerAdded_ = false;
  reapOpenings(true);
  webview_.reset();
  if (controller_) controller_->Close();
  controller_.reset();
  env_.reset();
  if (hwnd_) {
    HWND h = hwnd_;
    hwnd_ = nullptr;  // the window procedure no longer reaches this object
    DestroyWindow(h);
  }
  if (server_) {
    server_->RequestQuit();
    if (serveThread_.joinable()) serveThread_.join();
    server_->Close();
    server_.reset();
  }
  if (comStarted_) CoUninitialize();
  comStarted_ = false;
}

}  // namespace

namespace internal {

void SetStepLimit(std::chrono::milliseconds limit) {
  gStepLimitMs = limit.count();
}

}  // namespace internal

std::string BrowserFallbackNotice(const std::string& why) {
  return "no window: " + why + "; the page opens in the default browser instead";
}

common::Result<std::string> UserDataFolder(const std::string& product) {
  auto local = LocalAppData();
  if (!local) return common::Fail(local.error());
  return *local + "\\" + product + "\\WebView2";
}

common::Status RunWindowOrBrowser(const shell::Options& options,
                                  const common::Result<Runtime>& runtime,
                                  const std::string& userDataFolder, const BrowserRunner& browser,
                                  const URLOpener& openURL) {
  std::string why;
  if (!runtime) {
    why = runtime.error().Text();
  } else if (!options.bridge) {
    return common::Fail("window: no bridge");
  } else {
    auto lock = shell::internal::takeSingleInstance(options.singleInstance);
    if (!lock) return common::Fail(lock.error());
    if (!*lock) return common::Ok();  // the first copy was told to come forward
    {
      Window window(options, openURL);
      if (auto st = window.Open(*runtime, userDataFolder)) {
        window.Run();
        return common::Ok();
      } else {
        why = st.error().Text();
      }
    }
    // The browser shell takes the lock again.
    lock->reset();
  }
  logger::Printf("[ui] %s", BrowserFallbackNotice(why));
  shell::Options standIn = options;
  standIn.openInBrowser = true;
  standIn.announce = nullptr;
  return browser(standIn);
}

}  // namespace platform::webview

namespace shell {

common::Status RunNative(const Options& options) {
  auto places = platform::webview::SystemRuntimePlaces();
  common::Result<platform::webview::Runtime> runtime =
      places ? platform::webview::FindRuntime(*places)
             : common::Result<platform::webview::Runtime>(common::Fail(
                   "no WebView2 runtime: cannot look for one: " + places.error().Text()));
  std::string folder;
  if (runtime) {
    auto data = platform::webview::UserDataFolder(options.title);
    if (!data) {
      runtime = common::Fail("no folder for the web view's data: " + data.error().Text());
    } else {
      folder = *data;
    }
  }
  return platform::webview::RunWindowOrBrowser(options, runtime, folder, RunBrowser);
}

common::Status Run(Kind kind, const Options& options) {
  return kind == Kind::Browser ? RunBrowser(options) : RunNative(options);
}

}  // namespace shell

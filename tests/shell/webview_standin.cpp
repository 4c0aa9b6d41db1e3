// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, for the window's tests only:
// it exports the environment-creation entry and answers with recording objects. Completions
// arrive later through the calling thread's message loop, as the runtime's do. The test reads
// the record, the live object count and the handlers still held through the StandIn* exports,
// makes one step fail or complete late, and plays the page's side of the web messages.

#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/webview/com.h"

using namespace platform::webview::com;

namespace {

// Every failing step returns this one code, so a test sees the same error whichever step it made
// fail.
constexpr HRESULT kFailure = E_FAIL;
// Private message for the hidden window; its LPARAM carries a heap std::function that laterProc
// runs and then deletes.
constexpr UINT kLater = WM_APP + 7;

// Guards record, failAt, heldBack and parentWindow. The test's calls to the exports and the
// completions run from the message loop both touch them.
std::mutex mu;
// One line per recorded call, in call order; StandInReset empties it.
std::vector<std::string> record;
// The one step name to make fail or complete late. Steps are compared by equality, so only one can
// be chosen at a time; empty means every step succeeds.
std::string failAt;
// Raised by each Object constructor and lowered by its destructor, so it reads zero once every
// object handed out has been released.
std::atomic<long> live{0};  // stand-in objects alive
std::atomic<long> held{0};  // the caller's handlers the stand-in holds
// Message-only window made on the thread that calls the environment entry. later posts to it, so
// completions run on that thread's message loop. Each call to the entry replaces the handle.
HWND laterWindow = nullptr;
// The parent given to the last CreateCoreWebView2Controller that got past its failure check.
HWND parentWindow = nullptr;

void note(const std::string& line) {
  std::lock_guard lock(mu);
  record.push_back(line);
}

// Whole-name match. For the script step, "AddScript" fails the call itself, "AddScript-late" holds
// back its completion, and "AddScript-completed" makes the completion report failure.
bool failing(const char* step) {
  std::lock_guard lock(mu);
  return failAt == step;
}

// The first call measures, and n counts the terminator. L"ab" gives n = 3 and a two-character
// string; an empty input gives n = 1 and skips the second call. A null pointer records as
// "(null)".
std::string narrow(const wchar_t* w) {
  if (!w) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// Copies the terminator too, into CoTaskMemAlloc memory, since COM string out-parameters are freed
// by the caller with CoTaskMemFree.
LPWSTR coString(const std::wstring& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return p;
}

// Takes ownership of the function that later posted, runs it and deletes it; any other message
// goes to the default procedure.
LRESULT CALLBACK laterProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == kLater) {
    auto* fn = reinterpret_cast<std::function<void()>*>(l);
    (*fn)();
    delete fn;
    return 0;
  }
  return DefWindowProcW(h, msg, w, l);
}

// Runs fn on the thread that created the environment, from its message loop.
void later(std::function<void()> fn) {
  // Posted rather than sent, so fn runs only when the creating thread next pumps messages, after
  // the current call has returned, as a real asynchronous completion would.
  PostMessageW(laterWindow, kLater, 0,
               reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
}

// A completion held back while the test lets the caller's limit pass; StandInCompleteLate runs it.
std::function<void()> heldBack;

// A step's completion: from the message loop, or held back when the test made the step late.
void complete(const char* lateStep, std::function<void()> fn) {
  // Only one held-back completion can wait: a second late step replaces the first.
  if (failing(lateStep)) {
    std::lock_guard lock(mu);
    heldBack = std::move(fn);
    return;
  }
  later(std::move(fn));
}

// Base of every returned object. The count starts at 1, so the creator owns the first reference.
// QueryInterface answers only IUnknown and the one IID given at construction.
template <class I>
class Object : public I {
 public:
  explicit Object(const IID& iid) : iid_(iid) { ++live; }
  virtual ~Object() { --live; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // Both IIDs give the same I* pointer, so the object has one COM identity.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Deletes at zero. The destructor is virtual, so derived destructors such as WebView's, which
  // drop their handlers, run too.
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  IID iid_;
  std::atomic<ULONG> refs_{1};
};

// A handler of the caller's, kept for as long as the stand-in needs it.
template <class H>
struct Held {
  // keep drops any earlier handler first, so one event holds at most one handler, and held rises
  // and falls with each AddRef and Release.
  H* h = nullptr;
  void keep(H* p) {
    drop();
    if (p) {
      p->AddRef();
      ++held;
    }
    h = p;
  }
  void drop() {
    if (h) {
      h->Release();
      --held;
    }
    h = nullptr;
  }
};

// Fills the rest of an interface's vtable slots; any call to one of them gets E_NOTIMPL.
#define STANDIN_UNUSED(name, ...)                        \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { \
    return E_NOTIMPL;                                    \
  }

class Settings final : public Object<ICoreWebView2Settings5> {
 public:
  Settings() : Object(kIID_Settings) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // With "no-settings5" failing, the Settings5 IID is refused, so a test can make that interface
    // unavailable while the base settings still work.
    if (IsEqualIID(riid, kIID_Settings5) && failing("no-settings5")) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    if (IsEqualIID(riid, kIID_Settings5)) {
      *out = static_cast<ICoreWebView2Settings5*>(this);
      AddRef();
      return S_OK;
    }
    return Object::QueryInterface(riid, out);
  }
// For each setting, put records "put_Name 1" or "put_Name 0" and fails when failAt is "put_Name";
// get is left unimplemented.
#define STANDIN_SETTING(name)                              \
  STANDIN_UNUSED(get_##name, BOOL*)                        \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL v) override {  \
    note(std::string("put_" #name " ") + (v ? "1" : "0")); \
    return failing("put_" #name) ? kFailure : S_OK;        \
  }
  STANDIN_SETTING(IsScriptEnabled)
  STANDIN_SETTING(IsWebMessageEnabled)
  STANDIN_SETTING(AreDefaultScriptDialogsEnabled)
  STANDIN_SETTING(IsStatusBarEnabled)
  STANDIN_SETTING(AreDevToolsEnabled)
  STANDIN_SETTING(AreDefaultContextMenusEnabled)
  STANDIN_SETTING(AreHostObjectsAllowed)
  STANDIN_SETTING(IsZoomControlEnabled)
  STANDIN_SETTING(IsBuiltInErrorPageEnabled)
  STANDIN_SETTING(AreBrowserAcceleratorKeysEnabled)
  STANDIN_SETTING(IsPasswordAutosaveEnabled)
  STANDIN_SETTING(IsGeneralAutofillEnabled)
  STANDIN_SETTING(IsPinchZoomEnabled)
  STANDIN_UNUSED(get_UserAgent, LPWSTR*)
  STANDIN_UNUSED(put_UserAgent, LPCWSTR)
};

// The source comes back as given. The JSON form wraps the text in plain quotes, so hi becomes
// "hi", and the string form gives the raw text. Each out-string is a fresh CoTaskMem copy.
class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring text)
      : Object(kIID_WebMessageReceivedEventArgs),
        source_(std::move(source)),
        text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* s) override {
    *s = coString(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* s) override {
    *s = coString(L"\"" + text_ + L"\"");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* s) override {
    *s = coString(text_);
    return S_OK;
  }

 private:
  std::wstring source_, text_;
};

// A new-window request; remembers what the handler decided.
class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  // handled_ is public so that NewWindow can read what the handler decided after Invoke returns.
  explicit NewWindowArgs(std::wstring uri) : Object(kIID_NewWindowRequestedEventArgs), uri_(uri) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* s) override {
    *s = coString(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override {
    handled_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override {
    *v = handled_;
    return S_OK;
  }
  STANDIN_UNUSED(put_NewWindow, ICoreWebView2*)
  STANDIN_UNUSED(get_NewWindow, ICoreWebView2**)
  STANDIN_UNUSED(get_IsUserInitiated, BOOL*)
  STANDIN_UNUSED(GetDeferral, IUnknown**)
  STANDIN_UNUSED(get_WindowFeatures, IUnknown**)
  BOOL handled_ = FALSE;

 private:
  std::wstring uri_;
};

// Holds at most one handler per event. The destructor drops them, so held returns to its earlier
// value when the view goes.
class WebView final : public Object<ICoreWebView2> {
 public:
  WebView() : Object(kIID_WebView) {}
  ~WebView() override {
    messages_.drop();
    navigations_.drop();
    newWindows_.drop();
  }
  // Each call makes a fresh Settings whose first reference passes to the caller.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** s) override {
    note("get_Settings");
    if (failing("get_Settings")) return kFailure;
    *s = new Settings();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    note("Navigate " + narrow(uri));
    return failing("Navigate") ? kFailure : S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    Token* t) override {
    note("add_NavigationCompleted");
    if (failing("add_NavigationCompleted")) return kFailure;
    navigations_.keep(h);
    // Tokens are fixed per event: messages 1, navigation 2, new window 3. The remove_ calls record
    // the token they get back, so a test can check that the matching one was returned.
    t->value = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(Token t) override {
    note("remove_NavigationCompleted " + std::to_string(t.value));
    navigations_.drop();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* h) override {
    std::string text = narrow(script);
    // Records only whether the script mentions chrome.webview ("bridge") or not, so the record
    // does not depend on the script's full text.
    note(std::string("AddScriptToExecuteOnDocumentCreated") +
         (text.find("chrome.webview") != std::string::npos ? " bridge" : " other"));
    if (failing("AddScript")) return kFailure;
    h->AddRef();
    ++held;
    // The completion reads failAt when it runs, not when the script is added. Until then the
    // handler's extra reference counts in held.
    complete("AddScript-late", [h] {
      h->Invoke(failing("AddScript-completed") ? kFailure : S_OK, L"1");
      h->Release();
      --held;
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    note("PostWebMessageAsString " + narrow(text));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   Token* t) override {
    note("add_WebMessageReceived");
    if (failing("add_WebMessageReceived")) return kFailure;
    messages_.keep(h);
    t->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(Token t) override {
    note("remove_WebMessageReceived " + std::to_string(t.value));
    messages_.drop();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   Token* t) override {
    note("add_NewWindowRequested");
    if (failing("add_NewWindowRequested")) return kFailure;
    newWindows_.keep(h);
    t->value = 3;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(Token t) override {
    note("remove_NewWindowRequested " + std::to_string(t.value));
    newWindows_.drop();
    return S_OK;
  }
  // A link or script asks for a new window; without a handler the runtime would open a popup.
  void NewWindow(const std::wstring& uri) {
    // The caller's handler may set Handled; without a handler, or if it leaves Handled unset, the
    // record says "popup".
    auto* args = new NewWindowArgs(uri);
    if (newWindows_.h) newWindows_.h->Invoke(this, args);
    note("NewWindowRequested " + narrow(uri.c_str()) + (args->handled_ ? " handled" : " popup"));
    args->Release();
  }
  // The page posts a message.
  void PageSends(const std::wstring& source, const std::wstring& text) {
    // With no handler registered the message is dropped and nothing is recorded.
    if (!messages_.h) return;
    auto* args = new MessageArgs(source, text);
    messages_.h->Invoke(this, args);
    args->Release();
  }
  STANDIN_UNUSED(get_Source, LPWSTR*)
  STANDIN_UNUSED(NavigateToString, LPCWSTR)
  STANDIN_UNUSED(add_NavigationStarting, IUnknown*, Token*)
  STANDIN_UNUSED(remove_NavigationStarting, Token)
  STANDIN_UNUSED(add_ContentLoading, IUnknown*, Token*)
  STANDIN_UNUSED(remove_ContentLoading, Token)
  STANDIN_UNUSED(add_SourceChanged, IUnknown*, Token*)
  STANDIN_UNUSED(remove_SourceChanged, Token)
  STANDIN_UNUSED(add_HistoryChanged, IUnknown*, Token*)
  STANDIN_UNUSED(remove_HistoryChanged, Token)
  STANDIN_UNUSED(add_FrameNavigationStarting, IUnknown*, Token*)
  STANDIN_UNUSED(remove_FrameNavigationStarting, Token)
  STANDIN_UNUSED(add_FrameNavigationCompleted, IUnknown*, Token*)
  STANDIN_UNUSED(remove_FrameNavigationCompleted, Token)
  STANDIN_UNUSED(add_ScriptDialogOpening, IUnknown*, Token*)
  STANDIN_UNUSED(remove_ScriptDialogOpening, Token)
  STANDIN_UNUSED(add_PermissionRequested, IUnknown*, Token*)
  STANDIN_UNUSED(remove_PermissionRequested, Token)
  STANDIN_UNUSED(add_ProcessFailed, IUnknown*, Token*)
  STANDIN_UNUSED(remove_ProcessFailed, Token)
  STANDIN_UNUSED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  STANDIN_UNUSED(ExecuteScript, LPCWSTR, IUnknown*)
  STANDIN_UNUSED(CapturePreview, int, IUnknown*, IUnknown*)
  STANDIN_UNUSED(Reload)
  STANDIN_UNUSED(PostWebMessageAsJson, LPCWSTR)
  STANDIN_UNUSED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, IUnknown*)
  STANDIN_UNUSED(get_BrowserProcessId, UINT32*)
  STANDIN_UNUSED(get_CanGoBack, BOOL*)
  STANDIN_UNUSED(get_CanGoForward, BOOL*)
  STANDIN_UNUSED(GoBack)
  STANDIN_UNUSED(GoForward)
  STANDIN_UNUSED(GetDevToolsProtocolEventReceiver, LPCWSTR, IUnknown**)
  STANDIN_UNUSED(Stop)

 private:
  Held<ICoreWebView2WebMessageReceivedEventHandler> messages_;
  Held<ICoreWebView2NavigationCompletedEventHandler> navigations_;
  Held<ICoreWebView2NewWindowRequestedEventHandler> newWindows_;
};

// Set by each Controller and cleared only if it still names that controller's view, so an older
// controller ending never clears a newer one.
WebView* currentWebView = nullptr;  // while a controller lives

class Controller final : public Object<ICoreWebView2Controller> {
 public:
  // The controller owns one reference on its view; get_CoreWebView2 adds one more for the caller.
  Controller() : Object(kIID_Controller), webview_(new WebView()) { currentWebView = webview_; }
  ~Controller() override {
    if (currentWebView == webview_) currentWebView = nullptr;
    webview_->Release();
  }
  // Records left, top, right and bottom, for example "put_Bounds 0,0,800,600".
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    note("put_Bounds " + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right) + "," + std::to_string(r.bottom));
    return failing("put_Bounds") ? kFailure : S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** w) override {
    note("get_CoreWebView2");
    if (failing("get_CoreWebView2")) return kFailure;
    webview_->AddRef();
    *w = webview_;
    return S_OK;
  }
  // Only recorded; the view is released when the controller's last reference goes.
  HRESULT STDMETHODCALLTYPE Close() override {
    note("Close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  STANDIN_UNUSED(get_IsVisible, BOOL*)
  STANDIN_UNUSED(put_IsVisible, BOOL)
  STANDIN_UNUSED(get_Bounds, RECT*)
  STANDIN_UNUSED(get_ZoomFactor, double*)
  STANDIN_UNUSED(put_ZoomFactor, double)
  STANDIN_UNUSED(add_ZoomFactorChanged, IUnknown*, Token*)
  STANDIN_UNUSED(remove_ZoomFactorChanged, Token)
  STANDIN_UNUSED(SetBoundsAndZoomFactor, RECT, double)
  STANDIN_UNUSED(MoveFocus, int)
  STANDIN_UNUSED(add_MoveFocusRequested, IUnknown*, Token*)
  STANDIN_UNUSED(remove_MoveFocusRequested, Token)
  STANDIN_UNUSED(add_GotFocus, IUnknown*, Token*)
  STANDIN_UNUSED(remove_GotFocus, Token)
  STANDIN_UNUSED(add_LostFocus, IUnknown*, Token*)
  STANDIN_UNUSED(remove_LostFocus, Token)
  STANDIN_UNUSED(add_AcceleratorKeyPressed, IUnknown*, Token*)
  STANDIN_UNUSED(remove_AcceleratorKeyPressed, Token)
  STANDIN_UNUSED(get_ParentWindow, HWND*)
  STANDIN_UNUSED(put_ParentWindow, HWND)

 private:
  WebView* webview_;
};

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  Environment() : Object(kIID_Environment) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* h) override {
    RECT r{};
    GetClientRect(parent, &r);
    LONG style = GetWindowLongW(parent, GWL_STYLE);
    // The parent's style bits and client size are taken at the moment of the call. They record,
    // for example, "popup=1 thickframe=0 visible=1 client=800x600", so a test can check how the
    // window was set up before the web view was asked for.
    note(std::string("CreateCoreWebView2Controller popup=") + ((style & WS_POPUP) ? "1" : "0") +
         " thickframe=" + ((style & WS_THICKFRAME) ? "1" : "0") +
         " visible=" + ((style & WS_VISIBLE) ? "1" : "0") + " client=" + std::to_string(r.right) +
         "x" + std::to_string(r.bottom));
    // Fails before the parent is stored, so StandInParent stays null after a failed creation.
    if (failing("CreateCoreWebView2Controller")) return kFailure;
    {
      std::lock_guard lock(mu);
      parentWindow = parent;
    }
    h->AddRef();
    ++held;
    complete("controller-late", [h] {
      if (failing("controller-completed")) {
        h->Invoke(kFailure, nullptr);
      } else {
        // The new controller's first reference is released after Invoke, so it lives on only
        // through references the caller took; if the caller keeps none it is deleted at once and
        // live drops.
        auto* c = new Controller();
        h->Invoke(S_OK, c);
        c->Release();
      }
      h->Release();
      --held;
    });
    return S_OK;
  }
  STANDIN_UNUSED(CreateWebResourceResponse, IUnknown*, int, LPCWSTR, LPCWSTR, IUnknown**)
  STANDIN_UNUSED(get_BrowserVersionString, LPWSTR*)
  STANDIN_UNUSED(add_NewBrowserVersionAvailable, IUnknown*, Token*)
  STANDIN_UNUSED(remove_NewBrowserVersionAvailable, Token)
};

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunning, int kind, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* h) {
  // checkRunning is printed through to_string as 1 or 0; a null options pointer records
  // "no-options".
  note("CreateWebViewEnvironmentWithOptionsInternal " + std::to_string(checkRunning) + " " +
       std::to_string(kind) + " " + narrow(userDataFolder) +
       (options ? " options" : " no-options"));
  if (failing("create-environment")) return kFailure;
  // The window class is registered once per process; later calls reuse it.
  static const bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = laterProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"webview-standin-later";
    return RegisterClassW(&wc) != 0;
  }();
  (void)registered;
  laterWindow = CreateWindowW(L"webview-standin-later", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  h->AddRef();
  ++held;
  complete("environment-late", [h] {
    if (failing("environment-completed")) {
      h->Invoke(kFailure, nullptr);
    } else {
      auto* env = new Environment();
      h->Invoke(S_OK, env);
      env->Release();
    }
    h->Release();
    --held;
  });
  return S_OK;
}

// A null step means none fails. The live and held counts and any held-back completion are not
// touched, so they carry over from one test to the next.
__declspec(dllexport) void StandInReset(const char* failStep) {
  std::lock_guard lock(mu);
  record.clear();
  failAt = failStep ? failStep : "";
  parentWindow = nullptr;
}

// The record, one call a line.
__declspec(dllexport) size_t StandInRecord(char* buf, size_t size) {
  std::lock_guard lock(mu);
  std::string all;
  for (const std::string& line : record) all += line + "\n";
  if (buf && size > 0) {
    size_t n = all.size() < size - 1 ? all.size() : size - 1;
    std::memcpy(buf, all.data(), n);
    buf[n] = '\0';
  }
  return all.size();
}

// Runs the completion held back for a late step, on the calling thread as the runtime would;
// whether there was one.
__declspec(dllexport) bool StandInCompleteLate() {
  // The completion is taken out under the lock and run outside it, because it calls failing, which
  // locks mu again.
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    fn = std::exchange(heldBack, nullptr);
  }
  if (!fn) return false;
  fn();
  return true;
}

// Zero once every object handed out has been released.
__declspec(dllexport) long StandInLive() {
  return live.load();
}
// Zero once every handler of the caller's taken by the exports or events has been let go.
__declspec(dllexport) long StandInHeld() {
  return held.load();
}
__declspec(dllexport) HWND StandInParent() {
  std::lock_guard lock(mu);
  return parentWindow;
}

// The page posts text from source (on the web view's thread, like the runtime's events).
__declspec(dllexport) void StandInPageSends(const wchar_t* source, const wchar_t* text) {
  // The strings are copied before posting because the caller's pointers need not live until the
  // loop runs. The view is looked up only then, so text sent after the controller has gone is
  // dropped.
  std::wstring s = source, t = text;
  later([s, t] {
    if (currentWebView) currentWebView->PageSends(s, t);
  });
}

// A link or script of the page asks for a new window (on the web view's thread).
__declspec(dllexport) void StandInNewWindow(const wchar_t* uri) {
  std::wstring u = uri;
  // Runs on the message loop like page messages; with no live view the request is dropped and
  // nothing is recorded.
  later([u] {
    if (currentWebView) currentWebView->NewWindow(u);
  });
}

}  // extern "C"

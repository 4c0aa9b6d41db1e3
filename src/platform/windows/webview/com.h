/*
 * Gives the window code abstract structs whose virtual tables line up with the web view runtime's
 * COM interfaces, so calls through them reach the right slots. The handler interfaces are
 * implemented by the caller and passed in. The environment, controller, web view and settings
 * objects come back from the runtime. The entry-point type at the end starts the chain: it
 * delivers an environment through its handler, the environment delivers a controller, the
 * controller gives the web view, and the web view gives its settings. The IID constants let
 * QueryInterface pick among these interfaces.
 */
#pragma once
// The WebView2 COM interfaces the window uses, declared here because no header of the SDK is at
// hand: each interface has its published IID and its methods in the published order, up to the
// last one the window calls (a caller never reaches past it, so the tail may be left out). The
// method names follow the published ones so that they can be checked against the reference.

#include <windows.h>
// Needs the types of windows.h.
#include <unknwn.h>

#include <cstdint>

namespace platform::webview::com {

// EventRegistrationToken.
struct Token {
  // The number an add_ method writes out; passing it to the matching remove_ method unregisters
  // that handler.
  int64_t value;
};

// Declared ahead because the handler interfaces below name them before their definitions.
struct ICoreWebView2Environment;
struct ICoreWebView2Controller;
struct ICoreWebView2;
struct ICoreWebView2Settings;

// Implemented by the caller. errorCode gives the outcome, and env is only lent for the call under
// COM rules, so a receiver that keeps it must AddRef it, as the window does through Ref::keep.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Environment* env) = 0;
};
// Same pattern for a controller made inside a parent window; the window keeps the controller only
// when errorCode succeeded.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode,
                                           ICoreWebView2Controller* controller) = 0;
};
// Reports whether the document-created script was added; id is what
// RemoveScriptToExecuteOnDocumentCreated takes to remove it again.
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;
};

// Under COM rules each LPWSTR written out is allocated for the caller, who frees it with
// CoTaskMemFree, as takeCoString in the window does. get_Source gives the address of the posting
// page, which the window compares with its own origin.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};
// Each event handler gets the web view that raised the event as sender, plus an arguments object
// that is lent only for the call.
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// A link or script asked for a new window (window.open, target=_blank). Handled with no new
// window set means no popup: the page gets a window object that loads nothing.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) = 0;
  // The window sets this before it reads the address, so the request stays refused on every path
  // out of its handler.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* userInitiated) = 0;
  // Typed as IUnknown because the window calls neither of these two; they keep their slots so the
  // table stays in order.
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(IUnknown** deferral) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WindowFeatures(IUnknown** features) = 0;
};
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

// The window reads get_IsSuccess and, only when it is FALSE, logs get_WebErrorStatus as a plain
// number.
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;
};
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

// Slot order is the contract: after IUnknown's three methods, each virtual takes the next vtable
// slot, so adding, dropping or reordering a line makes every later call land on the wrong method.
// Parameters the window never fills are typed IUnknown*, which is the same size as the exact
// interface pointer.
struct ICoreWebView2Environment : IUnknown {
  // The controller arrives through the handler, not as a return value; a failed HRESULT here means
  // the request did not start, and the window gives up without waiting.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IUnknown* content, int status,
                                                              LPCWSTR reason, LPCWSTR headers,
                                                              IUnknown** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown* handler,
                                                                   Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(Token token) = 0;
};

struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // RECT goes by value in the parent's client coordinates; the window sets it to its client
  // rectangle on creation and again on each WM_SIZE.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  // Called on WM_MOVE so that the web view follows the parent's position.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // The window calls Close before it drops its last reference to the controller.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// Published up to remove_NewWindowRequested; the window calls nothing later in the table.
struct ICoreWebView2 : IUnknown {
  // The settings come back as the base interface; a later settings interface must be asked for
  // with QueryInterface and its own IID.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(IUnknown* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown* handler,
                                                                Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown* handler,
                                                                 Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(Token token) = 0;
  // The result arrives through the handler, and the window waits for it before it navigates, so
  // the script is registered before the first document is created.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IUnknown* stream,
                                                   IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  // The page gets the text as the data of a message event on window.chrome.webview, which the
  // bridge script passes on to the page's receive function.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  // The web view keeps the handler it is given until remove_WebMessageReceived is called with the
  // token, so the window releases its own reference right after adding it.
  virtual HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(Token token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR json,
                                                               IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* pid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event,
                                                                     IUnknown** receiver) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE
  add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler, Token* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(Token token) = 0;
};

// Each property is a get/put pair in published order; BOOL is the int-sized Win32 type, not bool.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL v) = 0;
};
// Each numbered settings interface extends the one before, so its methods follow all of its
// ancestors' slots. Counting from zero with IUnknown's three first, the 18 + 2 + 2 + 4 methods
// above put get_IsPinchZoomEnabled at slot 29 and put_IsPinchZoomEnabled at slot 30.
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  virtual HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR v) = 0;
};
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) = 0;
};
struct ICoreWebView2Settings4 : ICoreWebView2Settings3 {
  virtual HRESULT STDMETHODCALLTYPE get_IsPasswordAutosaveEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsGeneralAutofillEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL v) = 0;
};
// Pinch zoom is only in this later settings interface (runtime 1.0.902 and newer).
struct ICoreWebView2Settings5 : ICoreWebView2Settings4 {
  virtual HRESULT STDMETHODCALLTYPE get_IsPinchZoomEnabled(BOOL* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL v) = 0;
};

// The published IIDs.
inline constexpr IID kIID_EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// Each value must be the IID of the interface it is named after: QueryInterface matches on it, and
// the window's Callback answers only to IID_IUnknown and the IID it was built with.
inline constexpr IID kIID_ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr IID kIID_AddScriptCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
inline constexpr IID kIID_WebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr IID kIID_WebMessageReceivedEventArgs = {
    0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
inline constexpr IID kIID_NavigationCompletedEventHandler = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
inline constexpr IID kIID_NavigationCompletedEventArgs = {
    0x30d68b7d, 0x20d9, 0x4752, {0xa9, 0xca, 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1}};
inline constexpr IID kIID_NewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr IID kIID_NewWindowRequestedEventArgs = {
    0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
inline constexpr IID kIID_Environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr IID kIID_Controller = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr IID kIID_WebView = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr IID kIID_Settings = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
// Asked for on the settings object; under COM rules a runtime without this interface answers
// E_NOINTERFACE, which the window logs before going on.
inline constexpr IID kIID_Settings5 = {
    0x183e7052, 0x1d03, 0x43a0, {0xab, 0x99, 0x98, 0xe0, 0x43, 0xb6, 0x6b, 0x39}};

// The environment-creation entry that EmbeddedBrowserWebView.dll exports and the official
// loader calls: (check for a running instance, runtime kind, user data folder, options, handler).
inline constexpr char kCreateEnvironmentExport[] = "CreateWebViewEnvironmentWithOptionsInternal";
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(
    bool checkRunningInstance, int runtimeKind, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace platform::webview::com

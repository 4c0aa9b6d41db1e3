// The native shell: a WebKitGTK window showing the embedded page from a custom URI scheme.
// The page reaches the bridge through a script message handler; answers and events go back
// by evaluating a call of the page's receive function. Only the embedded page is ever shown:
// every other navigation opens in the system browser.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/format.h"
#include "shell/shell.h"

namespace shell {

namespace {

constexpr char kScheme[] = "ostrel";
constexpr char kEntryURL[] = "ostrel://app/index.html";
// Also the detail of the "script-message-received::" signal connected in RunNative, so only this
// handler's messages reach onScriptMessage.
constexpr char kHandlerName[] = "ostrel";

// Runs fn on the GTK thread: at once when called there, otherwise queued.
void onMain(std::function<void()> fn) {
  // GLib carries only a gpointer, so the function lives on the heap; the destroy notify deletes it
  // once the callback has run.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // One-shot: the source is removed after a single call.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Declared ahead because NativeContext points at Native and Native holds a shared pointer back to
// NativeContext.
struct Native;

// Every window operation is queued onto the GTK thread; shared_from_this lets each queued task
// keep the context alive, which requires it to be owned by a shared_ptr (make_shared in
// RunNative).
class NativeContext : public Context, public std::enable_shared_from_this<NativeContext> {
 public:
  // n_ does not own the Native; it stays valid until Detach clears it.
  explicit NativeContext(Native* n) : n_(n) {}
  void EmitEvent(const std::string& name, const std::vector<std::string>& jsonArgs) override;
  void WindowMinimise() override;
  void WindowUnminimise() override;
  void WindowHide() override;
  void WindowShow() override;
  void WindowSetAlwaysOnTop(bool onTop) override;
  void WindowStartDrag() override;
  common::Status ClipboardSetText(const std::string& text) override;
  // Goes through the same scheme filter as links clicked in the page, and needs no GTK thread.
  common::Status BrowserOpenURL(const std::string& url) override {
    return OpenURLInSystemBrowser(url);
  }
  void Quit() override;

  // After the loop ended nothing may touch the widgets.
  void Detach() {
    // Queued tasks read n_ under the same mutex, so any task that runs after this finds null and
    // does nothing.
    std::lock_guard lock(mu_);
    n_ = nullptr;
  }
  // Runs fn(native) on the GTK thread while the window exists.
  void withNative(std::function<void(Native&)> fn);

 private:
  std::mutex mu_;
  Native* n_;
};

// All state of one window run, owned by RunNative and given as user data to every GTK callback;
// its fields are touched only on the GTK thread.
struct Native {
  const Options* options = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<NativeContext> ctx;
  // The last button press inside the page, for starting a window move from a drag region.
  guint pressButton = 0;
  // Root coordinates, as gtk_window_begin_move_drag expects; pressButton stays 0 until the first
  // press on the view.
  gint pressX = 0, pressY = 0;
  guint32 pressTime = 0;
  // Cleared once gtk_main has returned; deliver and withNative both check it.
  bool alive = true;

  // For a message text M the script is "window.__ostrelBridgeReceive &&
  // window.__ostrelBridgeReceive(M);", so a message arriving before the page defines its receive
  // function is dropped instead of throwing.
  void deliver(const std::string& message) {
    if (!alive || !view) return;
    std::string script =
        "window.__ostrelBridgeReceive && window.__ostrelBridgeReceive(" + message + ");";
    // Fire and forget: no callback, so the script's result and any error are not awaited.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

// Callable from any thread; fn runs later on the GTK thread, and only while the context is
// attached and the window alive.
void NativeContext::withNative(std::function<void(Native&)> fn) {
  onMain([self = shared_from_this(), fn = std::move(fn)] {
    std::lock_guard lock(self->mu_);
    if (self->n_ && self->n_->alive) fn(*self->n_);
  });
}

void NativeContext::EmitEvent(const std::string& name, const std::vector<std::string>& jsonArgs) {
  // The message is built on the calling thread and copied into the task.
  std::string msg = Bridge::EventMessage(name, jsonArgs);
  withNative([msg](Native& n) { n.deliver(msg); });
}
void NativeContext::WindowMinimise() {
  withNative([](Native& n) { gtk_window_iconify(GTK_WINDOW(n.window)); });
}
void NativeContext::WindowUnminimise() {
  withNative([](Native& n) { gtk_window_deiconify(GTK_WINDOW(n.window)); });
}
// The page's close button: the same choice as the window manager's close, so that a window
// without a tray icon to bring it back is minimised rather than lost.
void NativeContext::WindowHide() {
  withNative([](Native& n) {
    if (CloseActionFor(*n.options) == CloseAction::Minimise) {
      gtk_window_iconify(GTK_WINDOW(n.window));
    } else {
      // Both Hide and Close hide the window here; the page's button never destroys it, only Quit
      // ends the loop.
      gtk_widget_hide(n.window);
    }
  });
}
void NativeContext::WindowShow() {
  withNative([](Native& n) {
    gtk_widget_show(n.window);
    // Show maps a hidden window; present then raises it, also from a minimised state.
    gtk_window_present(GTK_WINDOW(n.window));
  });
}
void NativeContext::WindowSetAlwaysOnTop(bool onTop) {
  withNative([onTop](Native& n) { gtk_window_set_keep_above(GTK_WINDOW(n.window), onTop); });
}
void NativeContext::WindowStartDrag() {
  withNative([](Native& n) {
    // GTK needs a real button and timestamp to start a move, so before any press nothing happens.
    if (n.pressButton == 0) return;
    gtk_window_begin_move_drag(GTK_WINDOW(n.window), static_cast<gint>(n.pressButton), n.pressX,
                               n.pressY, n.pressTime);
  });
}
void NativeContext::Quit() {
  // Must run on the GTK thread; gtk_main in RunNative then returns.
  withNative([](Native&) { gtk_main_quit(); });
}

common::Status NativeContext::ClipboardSetText(const std::string& text) {
  // Unlike the other operations this one waits for its result; the promise is shared so the task
  // can still fulfil it after the caller stopped waiting.
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  onMain([self = shared_from_this(), text, done] {
    std::lock_guard lock(self->mu_);
    if (!self->n_ || !self->n_->alive) {
      done->set_value(false);
      return;
    }
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    // Asks the clipboard manager to keep the text after this process ends.
    gtk_clipboard_store(cb);
    done->set_value(true);
  });
  // Fails when the task does not run within 5 seconds (busy or stopped loop) or found no window;
  // called on the GTK thread, onMain runs at once and the future is already ready.
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready || !result.get()) {
    return common::Fail("clipboard is not available");
  }
  return common::Ok();
}

// ---- GTK callbacks ----

void serveAsset(WebKitURISchemeRequest* request, gpointer data) {
  auto* n = static_cast<Native*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The URL path, "/index.html" for the entry URL, goes through AssetPathFromURLPath, which may
  // reject it; a rejected or unknown path ends in G_IO_ERROR_NOT_FOUND.
  auto assetPath = AssetPathFromURLPath(path ? path : "/");
  const AssetFile* file = assetPath ? n->options->assets.Find(*assetPath) : nullptr;
  if (!file) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The embedded bytes live for the whole process: the stream borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  std::string mime(MimeType(*assetPath));
  // Only the bare type is passed to WebKit: "text/html; charset=utf-8" would become "text/html".
  if (auto semi = mime.find(';'); semi != std::string::npos) mime.resize(semi);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->data.size()),
                                   mime.c_str());
  // The request keeps its own reference to the stream; this drops the one from creation.
  g_object_unref(stream);
}

bool isEmbeddedURI(const char* uri) {
  return uri && g_str_has_prefix(uri, "ostrel://app/");
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  // Other decisions, such as responses, return FALSE so WebKit's default applies.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // Only same-window navigations inside the embedded page are used; new-window requests are
  // ignored even for embedded URIs.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isEmbeddedURI(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // An https link opened with a new-window target is refused in the view and handed to the system
  // browser; about:blank is dropped silently, and non-web schemes fail OpenURLInSystemBrowser and
  // are only logged.
  if (uri && !isEmbeddedURI(uri) && !g_str_equal(uri, "about:blank")) {
    if (auto st = OpenURLInSystemBrowser(uri); !st) {
      g_warning("[ui] %s", st.error().Text().c_str());
    }
  }
  return TRUE;
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* n = static_cast<Native*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only string messages reach the bridge; any other value is dropped unanswered.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  // The answer may come later on another thread; the weak reference fails to lock once the context
  // is gone, and withNative carries the answer to the GTK thread.
  std::weak_ptr<NativeContext> weakCtx = n->ctx;
  n->options->bridge->Handle(std::move(message), n->ctx, [weakCtx](std::string answer) {
    if (auto c = weakCtx.lock()) {
      c->withNative([answer = std::move(answer)](Native& nn) { nn.deliver(answer); });
    }
  });
}

gboolean onButtonPress(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* n = static_cast<Native*>(data);
  n->pressButton = ev->button;
  n->pressX = static_cast<gint>(ev->x_root);
  n->pressY = static_cast<gint>(ev->y_root);
  n->pressTime = ev->time;
  // FALSE lets the press continue to the page as usual.
  return FALSE;
}

gboolean onViewEvent(GtkWidget*, GdkEvent* ev, gpointer) {
  // Pinch zoom is off: touchpad pinch gestures never reach the page.
  return ev->type == GDK_TOUCHPAD_PINCH ? TRUE : FALSE;
}

gboolean onDelete(GtkWidget* w, GdkEvent*, gpointer data) {
  auto* n = static_cast<Native*>(data);
  // Returning FALSE lets GTK destroy the window; TRUE keeps it.
  switch (CloseActionFor(*n->options)) {
    case CloseAction::Close:
      return FALSE;
    case CloseAction::Hide:
      gtk_widget_hide(w);
      return TRUE;
    case CloseAction::Minimise:
      gtk_window_iconify(GTK_WINDOW(w));
      return TRUE;
  }
  // Reached only by a value outside the enum; the window is kept.
  return TRUE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;  // the page is an application, not a document: no reload/inspect menu
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  g_printerr("[ui] page load failed: %s: %s\n", uri ? uri : "", error ? error->message : "");
  // FALSE leaves the failure to WebKit's default handling.
  return FALSE;
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer) {
  g_printerr("[ui] web process ended (%d); reloading the page\n", static_cast<int>(reason));
  // The page starts over from the entry URL, so its in-page state is lost.
  webkit_web_view_load_uri(view, kEntryURL);
}

// True when /dev/dri exists and holds an entry whose name starts with "renderD".
bool hasRenderNode() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) found = true;
  }
  g_dir_close(dir);
  return found;
}

}  // namespace

common::Status RunNative(const Options& options) {
  if (!options.bridge) return common::Fail("native shell: no bridge");
  // The returned pointer holds the lock for the whole run; null means a running copy holds it and
  // was told, so this copy returns without a window.
  auto lock = internal::takeSingleInstance(options.singleInstance);
  if (!lock) return common::Fail(lock.error());
  if (!*lock) return common::Ok();

  // Without a GPU render node (virtual machines, Xvfb) WebKit's accelerated compositing and
  // DMA-BUF renderer present nothing and the window stays blank; software painting then works.
  // A user's own setting of these variables wins.
  if (!hasRenderNode()) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  }
  // Reports a missing display as an error instead of exiting the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return common::Fail("cannot open the display (set DISPLAY, or start with --shell=browser)");
  }
  g_set_prgname(options.title.c_str());
  g_set_application_name(options.title.c_str());

  // The Native's address is user data for every callback and for the context, so it must stay put
  // until RunNative returns.
  auto n = std::make_unique<Native>();
  n->options = &options;
  n->ctx = std::make_shared<NativeContext>(n.get());

  WebKitWebContext* wctx = webkit_web_context_new();
  // The scheme is registered on this context before the view is created with it, and marked secure
  // and CORS-enabled for the page.
  webkit_web_context_register_uri_scheme(wctx, kScheme, serveAsset, n.get(), nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string signal = std::string("script-message-received::") + kHandlerName;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(onScriptMessage), n.get());
  webkit_user_content_manager_register_script_message_handler(ucm, kHandlerName);

  // The web context and content manager are set as properties at construction.
  n->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx,
                                         "user-content-manager", ucm, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(n->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Page script cannot open windows; decidePolicy also refuses new-window requests.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(n->view, "decide-policy", G_CALLBACK(decidePolicy), n.get());
  g_signal_connect(n->view, "context-menu", G_CALLBACK(onContextMenu), n.get());
  g_signal_connect(n->view, "load-failed", G_CALLBACK(onLoadFailed), n.get());
  g_signal_connect(n->view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), n.get());
  g_signal_connect(n->view, "button-press-event", G_CALLBACK(onButtonPress), n.get());
  if (options.disablePinchZoom) {
    g_signal_connect(n->view, "event", G_CALLBACK(onViewEvent), n.get());
  }

  n->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(n->window);
  gtk_window_set_title(win, options.title.c_str());
  gtk_window_set_decorated(win, options.frameless ? FALSE : TRUE);
  gtk_window_set_resizable(win, options.resizable ? TRUE : FALSE);
  gtk_window_set_default_size(win, options.width, options.height);
  // The view's size request keeps the window at least width by height, also when it cannot be
  // resized.
  gtk_widget_set_size_request(GTK_WIDGET(n->view), options.width, options.height);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  g_signal_connect(n->window, "delete-event", G_CALLBACK(onDelete), n.get());
  gtk_container_add(GTK_CONTAINER(n->window), GTK_WIDGET(n->view));
  gtk_widget_show_all(n->window);
  webkit_web_view_load_uri(n->view, kEntryURL);

  // The start hook runs while the page loads.
  std::thread startup;
  if (options.onStartup) {
    ContextPtr ctx = n->ctx;
    // options is captured by reference, which holds because the thread is joined before RunNative
    // returns.
    startup = std::thread([&options, ctx] { options.onStartup(ctx); });
  }
  // Blocks until Quit or a closing window ends the loop.
  gtk_main();

  // Runs on the GTK thread before detaching, while the start hook may still be running.
  if (options.onShutdown) options.onShutdown();
  {
    // From here on, queued window work finds no window.
    n->alive = false;
    n->ctx->Detach();
  }
  // Joined after Detach, so window calls from a start hook still running do nothing rather than
  // reach destroyed widgets.
  if (startup.joinable()) startup.join();
  // Widgets go only after the join; the two unrefs drop the references taken when these objects
  // were created.
  gtk_widget_destroy(n->window);
  g_object_unref(ucm);
  g_object_unref(wctx);
  return common::Ok();
}

common::Status Run(Kind kind, const Options& options) {
  return kind == Kind::Browser ? RunBrowser(options) : RunNative(options);
}

}  // namespace shell

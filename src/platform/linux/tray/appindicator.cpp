// The tray facility on libayatana-appindicator. Every indicator and menu call runs on the GTK
// thread: the facility queues its work on GLib's default main context, which is run either by
// the native window's loop or, when there is none, by Run itself.
//
// Whether a host shows the icon: the indicator goes to a StatusNotifierItem host when the session
// bus has the watcher with a host registered, and otherwise falls back to an XEmbed system tray,
// which is there while some client owns the screen's _NET_SYSTEM_TRAY_S<n> selection. The watcher
// is followed by its name and signals; the selection is asked for when the question comes.
//
// The indicator takes icons as files, so each ICO image's largest PNG entry is written once to
// a private folder that is removed again when the facility ends.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>

#include "core/logger/logger.h"
#include "core/tray/tray.h"
#include "platform/linux/tray/system_tray.h"
#include "platform/tray_icon.h"

namespace platform {

namespace {

void onMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

class AppIndicatorFacility : public TrayFacility,
                             public std::enable_shared_from_this<AppIndicatorFacility> {
 public:
  AppIndicatorFacility(std::string id, bool shared) : id_(std::move(id)), shared_(shared) {}
  ~AppIndicatorFacility() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  void Run(std::function<void()> onReady, std::function<void()> onExit) override {
    if (!shared_ && !gtk_init_check(nullptr, nullptr)) {
      logger::Printf("[tray] no display: the tray icon is not shown");
      return;
    }
    if (!prepareDir()) {
      logger::Printf("[tray] cannot create a folder for the tray icons");
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
    }
    auto self = shared_from_this();
    onMain([self] { self->create(); });
    onReady();
    if (shared_) {
      std::unique_lock lock(mu_);
      quitCv_.wait(lock, [this] { return quit_; });
    } else {
      // A Quit that came before the loop started found no loop to end: look once inside it.
      g_idle_add(
          [](gpointer p) -> gboolean {
            auto* f = static_cast<AppIndicatorFacility*>(p);
            std::lock_guard lock(f->mu_);
            if (f->quit_) gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          this);
      gtk_main();
    }
    if (onExit) onExit();
  }

  void SetIcon(std::span<const uint8_t> ico) override {
    std::string path = iconFile(ico);
    if (path.empty()) return;
    onMain([self = shared_from_this(), path] {
      if (self->ind_) app_indicator_set_icon_full(self->ind_, path.c_str(), self->id_.c_str());
    });
  }

  void SetTooltip(const std::string& text) override {
    // The indicator protocol's title is what hosts show on hover.
    onMain([self = shared_from_this(), text] {
      if (self->ind_) app_indicator_set_title(self->ind_, text.c_str());
    });
  }

  void AddMenuItem(const std::string& label, std::function<void()> onClick) override {
    onMain([self = shared_from_this(), label, onClick = std::move(onClick)]() mutable {
      if (!self->menu_) return;
      GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
      auto& handler = self->handlers_.emplace_back(std::move(onClick));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                         auto* fn = static_cast<std::function<void()>*>(p);
                         if (*fn) (*fn)();
                       }),
                       &handler);
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(self->menu_), item);
      if (!self->firstItem_) self->firstItem_ = item;
      self->applyLeftClick();
    });
  }

  void AddSeparator() override {
    onMain([self = shared_from_this()] {
      if (!self->menu_) return;
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_widget_show(sep);
      gtk_menu_shell_append(GTK_MENU_SHELL(self->menu_), sep);
    });
  }

  void SetOnLeftClick(std::function<void()> onClick) override {
    // Indicators hand every primary click to the menu; the nearest they offer is the secondary
    // activation (middle click), which the facility points at the menu's first item, the show
    // item, so the icon still brings the window back without opening the menu.
    onMain([self = shared_from_this(), onClick = std::move(onClick)] {
      self->leftClick_ = onClick;
      self->applyLeftClick();
    });
  }

  bool Shown() const override {
    if (!created_.load()) return false;
    {
      std::lock_guard lock(mu_);
      if (quit_) return false;
    }
    return sniHost_.load() || systemTray_.TrayOwned();
  }

  void Quit() override {
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      quit_ = true;
    }
    quitCv_.notify_all();
    onMain([self = shared_from_this()] {
      self->unwatchHost();
      if (self->ind_) {
        app_indicator_set_status(self->ind_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(self->ind_);
        self->ind_ = nullptr;
      }
      if (!self->shared_ && gtk_main_level() > 0) gtk_main_quit();
    });
  }

 private:
  void create() {
    if (ind_) return;
    ind_ = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(ind_, APP_INDICATOR_STATUS_ACTIVE);
    menu_ = gtk_menu_new();
    app_indicator_set_menu(ind_, GTK_MENU(menu_));
    watchHost();
    created_ = true;
  }

  // ---- the StatusNotifierItem host, on the GTK thread ----

  static constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
  static constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

  // Callbacks hold a weak reference: the facility may end while a call is under way.
  using Weak = std::weak_ptr<AppIndicatorFacility>;
  static gpointer newWeak(const std::shared_ptr<AppIndicatorFacility>& self) {
    return new Weak(self);
  }
  static void freeWeak(gpointer p) { delete static_cast<Weak*>(p); }
  static std::shared_ptr<AppIndicatorFacility> lockWeak(gpointer p) {
    return static_cast<Weak*>(p)->lock();
  }

  void watchHost() {
    if (watchId_) return;
    watchId_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection* conn, const gchar*, const gchar* owner, gpointer p) {
          if (auto self = lockWeak(p)) self->watcherAppeared(conn, owner);
        },
        [](GDBusConnection*, const gchar*, gpointer p) {
          if (auto self = lockWeak(p)) self->watcherVanished();
        },
        newWeak(shared_from_this()), freeWeak);
  }

  void unwatchHost() {
    watcherVanished();
    if (watchId_) g_bus_unwatch_name(watchId_);
    watchId_ = 0;
  }

  void watcherAppeared(GDBusConnection* conn, const gchar* owner) {
    watcherVanished();
    conn_ = G_DBUS_CONNECTION(g_object_ref(conn));
    // A host that registers or leaves later changes the answer.
    signalId_ = g_dbus_connection_signal_subscribe(
        conn_, owner, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
           GVariant*, gpointer p) {
          if (g_str_has_prefix(member, "StatusNotifierHost")) {
            if (auto self = lockWeak(p)) self->readHostRegistered();
          }
        },
        newWeak(shared_from_this()), freeWeak);
    readHostRegistered();
  }

  void watcherVanished() {
    sniHost_ = false;
    if (conn_) {
      if (signalId_) g_dbus_connection_signal_unsubscribe(conn_, signalId_);
      g_object_unref(conn_);
    }
    conn_ = nullptr;
    signalId_ = 0;
  }

  void readHostRegistered() {
    if (!conn_) return;
    g_dbus_connection_call(
        conn_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          bool registered = false;
          if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
              registered = g_variant_get_boolean(value);
            if (value) g_variant_unref(value);
            g_variant_unref(reply);
          }
          auto self = lockWeak(p);
          freeWeak(p);
          // An answer from a watcher that has gone since says nothing.
          if (self && self->conn_ == G_DBUS_CONNECTION(source)) self->sniHost_ = registered;
        },
        newWeak(shared_from_this()));
  }

  void applyLeftClick() {
    if (ind_ && firstItem_ && leftClick_) {
      app_indicator_set_secondary_activate_target(ind_, firstItem_);
    }
  }

  bool prepareDir() {
    std::lock_guard lock(mu_);
    if (!dir_.empty()) return true;
    const char* base = g_get_user_runtime_dir();
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + id_ + "-tray-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      tmpl = "/tmp/" + id_ + "-tray-XXXXXX";
      if (!mkdtemp(tmpl.data())) return false;
    }
    dir_ = tmpl;
    return true;
  }

  // The PNG file for an ICO image, written on first use.
  std::string iconFile(std::span<const uint8_t> ico) {
    std::string key(reinterpret_cast<const char*>(ico.data()), ico.size());
    std::lock_guard lock(mu_);
    if (auto it = files_.find(key); it != files_.end()) return it->second;
    if (dir_.empty()) return "";
    auto png = tray::LargestPNGFromICO(ico);
    if (!png) {
      logger::Printf("[tray] icon: %v", png.error());
      return "";
    }
    std::string path = dir_ + "/icon-" + std::to_string(files_.size()) + ".png";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()),
              static_cast<std::streamsize>(png->size()));
    out.close();
    if (!out) return "";
    files_[key] = path;
    return path;
  }

  std::string id_;
  bool shared_;
  mutable std::mutex mu_;
  std::condition_variable quitCv_;
  bool quit_ = false;
  std::string dir_;
  std::map<std::string, std::string> files_;
  // GTK thread only:
  AppIndicator* ind_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* firstItem_ = nullptr;
  std::function<void()> leftClick_;
  std::list<std::function<void()>> handlers_;
  guint watchId_ = 0;
  GDBusConnection* conn_ = nullptr;
  guint signalId_ = 0;
  // Any thread:
  std::atomic<bool> created_{false};
  std::atomic<bool> sniHost_{false};
  mutable xtray::Probe systemTray_;
};

}  // namespace

std::shared_ptr<TrayFacility> NewTrayFacility(const std::string& id, bool sharedMainLoop) {
  return std::make_shared<AppIndicatorFacility>(id, sharedMainLoop);
}

}  // namespace platform

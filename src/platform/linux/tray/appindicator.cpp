// The tray facility on libayatana-appindicator. Every indicator and menu call runs on the GTK
// thread: the facility queues its work on GLib's default main context, which is run either by
// the native window's loop or, when there is none, by Run itself.
//
// The indicator takes icons as files, so each ICO image's largest PNG entry is written once to
// a private folder that is removed again when the facility ends.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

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

  void Quit() override {
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      quit_ = true;
    }
    quitCv_.notify_all();
    onMain([self = shared_from_this()] {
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
  std::mutex mu_;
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
};

}  // namespace

std::shared_ptr<TrayFacility> NewTrayFacility(const std::string& id, bool sharedMainLoop) {
  return std::make_shared<AppIndicatorFacility>(id, sharedMainLoop);
}

}  // namespace platform

// The indicator facility's answer to "is the icon shown by a host", against stand-in hosts the
// test makes: an XEmbed system tray (an owner of the screen's _NET_SYSTEM_TRAY_S0 selection) and
// a StatusNotifierItem watcher on the private session bus the test runs under.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/tray_icon.h"

// After the project's headers: Xlib's macros (None, Status, Bool) would clash with them.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The facility on a loop of its own, until the fixture ends.
class Running {
 public:
  Running() : facility_(platform::NewTrayFacility("tray-host-test", false)) {
    thread_ = std::thread([this] { facility_->Run([this] { ready_ = true; }, nullptr); });
  }
  ~Running() {
    facility_->Quit();
    thread_.join();
  }
  platform::TrayFacility& operator*() { return *facility_; }
  platform::TrayFacility* operator->() { return facility_.get(); }
  bool ready() const { return ready_; }

 private:
  std::shared_ptr<platform::TrayFacility> facility_;
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

// A system tray as far as the selection goes: its own X connection owns _NET_SYSTEM_TRAY_S<n>.
class XTrayOwner {
 public:
  XTrayOwner() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d_));
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, XInternAtom(d_, name.c_str(), False), w, CurrentTime);
    XSync(d_, False);
  }
  ~XTrayOwner() {
    if (d_) XCloseDisplay(d_);  // the selection goes with the connection's window
  }
  bool ok() const { return d_ != nullptr; }

 private:
  Display* d_ = nullptr;
};

constexpr char kWatcherXML[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// A StatusNotifierItem watcher on a connection and loop of its own; hostRegistered is what its
// IsStatusNotifierHostRegistered property says.
class Watcher {
 public:
  explicit Watcher(bool hostRegistered) : host_(hostRegistered) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
      conn_ = address ? g_dbus_connection_new_for_address_sync(
                            address,
                            static_cast<GDBusConnectionFlags>(
                                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                            nullptr, nullptr, nullptr)
                      : nullptr;
      if (conn_) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXML, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* inv,
               gpointer) { g_dbus_method_invocation_return_value(inv, nullptr); },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
               GError**, gpointer p) -> GVariant* {
              auto* self = static_cast<Watcher*>(p);
              if (g_str_equal(prop, "IsStatusNotifierHostRegistered"))
                return g_variant_new_boolean(self->host_.load());
              if (g_str_equal(prop, "ProtocolVersion")) return g_variant_new_int32(0);
              return g_variant_new_strv(nullptr, 0);
            },
            nullptr,
            {}};
        g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0],
                                          &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        ownId_ = g_bus_own_name_on_connection(
            conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer p) {
              static_cast<Watcher*>(p)->owned_ = true;
            },
            nullptr, this, nullptr);
      }
      started_ = true;
      g_main_loop_run(loop_);
      if (ownId_) g_bus_unown_name(ownId_);
      if (conn_) {
        g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
      }
      g_main_context_pop_thread_default(ctx_);
    });
    eventually([this] { return owned_.load(); });
  }
  ~Watcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool ok() const { return owned_; }
  // Changes the property and tells listeners, as a host registering or leaving does.
  void SetHost(bool registered) {
    host_ = registered;
    g_dbus_connection_emit_signal(
        conn_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
        nullptr);
  }

 private:
  std::atomic<bool> host_;
  std::atomic<bool> owned_{false};
  std::atomic<bool> started_{false};
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint ownId_ = 0;
  std::thread thread_;
};

class IndicatorHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (runs under xvfb-run)";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a private session bus (runs under dbus-run-session)";
  }
};

TEST_F(IndicatorHostTest, NotShownWithoutAHostNorBeforeRunNorAfterQuit) {
  auto idle = platform::NewTrayFacility("tray-host-test-idle", false);
  XTrayOwner tray;
  ASSERT_TRUE(tray.ok());
  EXPECT_FALSE(idle->Shown()) << "no icon made yet";
  {
    Running f;
    ASSERT_TRUE(eventually([&] { return f.ready(); }));
    EXPECT_TRUE(eventually([&] { return f->Shown(); }));
    f->Quit();
    EXPECT_FALSE(f->Shown()) << "the icon is gone after Quit";
  }
}

TEST_F(IndicatorHostTest, FollowsTheSystemTrayComingAndGoing) {
  Running f;
  ASSERT_TRUE(eventually([&] { return f.ready(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(f->Shown()) << "neither an indicator host nor a system tray runs";
  {
    XTrayOwner tray;
    ASSERT_TRUE(tray.ok());
    EXPECT_TRUE(eventually([&] { return f->Shown(); }));
  }
  EXPECT_TRUE(eventually([&] { return !f->Shown(); })) << "the tray went away";
}

TEST_F(IndicatorHostTest, FollowsTheIndicatorHostOfTheWatcher) {
  Running f;
  ASSERT_TRUE(eventually([&] { return f.ready(); }));
  {
    // A watcher with no host shows nothing: the item would sit unseen in it.
    Watcher watcher(/*hostRegistered=*/false);
    ASSERT_TRUE(watcher.ok());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(f->Shown());
    watcher.SetHost(true);
    EXPECT_TRUE(eventually([&] { return f->Shown(); })) << "a host registered later";
    watcher.SetHost(false);
    EXPECT_TRUE(eventually([&] { return !f->Shown(); })) << "the host left";
    watcher.SetHost(true);
    EXPECT_TRUE(eventually([&] { return f->Shown(); }));
  }
  EXPECT_TRUE(eventually([&] { return !f->Shown(); })) << "the watcher left the bus";
  // A watcher that starts after the icon, with its host already there.
  Watcher again(/*hostRegistered=*/true);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(eventually([&] { return f->Shown(); }));
}

}  // namespace

// What the native-window tests need of the X server beyond screenshots, where no window
// manager or tray runs:
//   x_window_probe tray          owns the screen's system-tray selection (a stand-in tray host)
//                                until it is ended
//   x_window_probe watch         prints "iconify" for each request to minimise a window (the
//                                message a window manager would act on) and "unmap" for each
//                                top-level window that is hidden, each with the window's title
//   x_window_probe close TITLE   asks the top-level window titled TITLE to close, as a window
//                                manager's close button does
// Each mode prints "ready" once it is in place.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int ownTray(Display* d) {
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom sel = XInternAtom(d, name.c_str(), False);
  XSetSelectionOwner(d, sel, w, CurrentTime);
  XSync(d, False);
  if (XGetSelectionOwner(d, sel) != w) {
    std::fprintf(stderr, "could not own %s\n", name.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

std::string title(Display* d, Window w) {
  char* name = nullptr;
  std::string t;
  if (XFetchName(d, w, &name) && name) {
    t = name;
    XFree(name);
  }
  return t;
}

int watch(Display* d) {
  Window root = DefaultRootWindow(d);
  Atom changeState = XInternAtom(d, "WM_CHANGE_STATE", False);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == changeState &&
        ev.xclient.data.l[0] == IconicState) {
      std::printf("iconify %s\n", title(d, ev.xclient.window).c_str());
    } else if (ev.type == UnmapNotify && ev.xunmap.event == root) {
      std::printf("unmap %s\n", title(d, ev.xunmap.window).c_str());
    }
    std::fflush(stdout);
  }
}

int close(Display* d, const std::string& wanted) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  XQueryTree(d, root, &root, &parent, &children, &n);
  Window target = 0;
  // The toolkit's hidden leader window may carry the same title: only a shown window counts.
  for (unsigned i = 0; i < n && !target; ++i) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
        title(d, children[i]) == wanted) {
      target = children[i];
    }
  }
  if (children) XFree(children);
  if (!target) {
    std::fprintf(stderr, "no shown window titled %s\n", wanted.c_str());
    return 1;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = target;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, target, False, NoEventMask, &ev);
  XSync(d, False);
  std::printf("ready\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  // A window may be gone by the time its title is asked for: that is no reason to stop.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tray") return ownTray(d);
  if (mode == "watch") return watch(d);
  if (mode == "close" && argc > 2) return close(d, argv[2]);
  std::fprintf(stderr, "usage: x_window_probe tray | watch | close TITLE\n");
  return 2;
}

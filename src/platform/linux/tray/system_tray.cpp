/*
 * Checks for an XEmbed system tray, lazily opening one X connection at most once.
 */
#include "platform/linux/tray/system_tray.h"

#include <X11/Xlib.h>

#include <string>

namespace platform::xtray {

Probe::~Probe() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool Probe::TrayOwned() {
  std::lock_guard lock(mu_);
  // tried_ keeps a failed open from being retried on every call.
  if (!display_ && !tried_) {
    tried_ = true;
    display_ = XOpenDisplay(nullptr);  // none on a session without X
  }
  auto* d = static_cast<Display*>(display_);
  if (!d) return false;
  // Screen 0, for example, gives _NET_SYSTEM_TRAY_S0.
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  Atom selection = XInternAtom(d, name.c_str(), False);
  return XGetSelectionOwner(d, selection) != None;
}

}  // namespace platform::xtray

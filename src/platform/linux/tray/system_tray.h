#pragma once
// The XEmbed system tray's presence, kept apart from the indicator code: Xlib's macros (Status,
// None, Bool) would clash with the project's names.

#include <mutex>

namespace platform::xtray {

// Asks the X server whether some client owns the default screen's _NET_SYSTEM_TRAY_S<n>
// selection, which a system tray holds while it runs. Any thread; a connection of its own.
class Probe {
 public:
  Probe() = default;
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe();
  // False where no X display can be opened.
  bool TrayOwned();

 private:
  std::mutex mu_;
  void* display_ = nullptr;
  bool tried_ = false;
};

}  // namespace platform::xtray

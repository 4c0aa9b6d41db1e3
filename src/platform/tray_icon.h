#pragma once
// The system's notification-area icon: an icon from ICO bytes, a tooltip, a menu of items and
// separators, a handler for a left click on the icon, and a loop that runs it all.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace platform {

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Runs the facility's loop on the calling thread until Quit; onReady runs once the icon
  // exists, onExit when the loop ends. Returns at once when no tray can be shown.
  virtual void Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // Any thread may call these; the facility serialises them with its loop.
  virtual void SetIcon(std::span<const uint8_t> ico) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void AddMenuItem(const std::string& label, std::function<void()> onClick) = 0;
  virtual void AddSeparator() = 0;
  // A left click on the icon (on release). A right click shows the menu.
  virtual void SetOnLeftClick(std::function<void()> onClick) = 0;
  // Removes the icon and ends the loop.
  virtual void Quit() = 0;
  // Whether a running tray host shows the icon now, so that the icon can bring a hidden window
  // back: false before Run made the icon, after Quit, and while no host is there (no taskbar,
  // no indicator host or system tray in the session). Any thread; answers without waiting.
  virtual bool Shown() const = 0;
};

// The system's facility for the icon named id. With sharedMainLoop the native window's loop
// does the facility's work and Run only waits for Quit (Linux, where both live on GTK's loop);
// otherwise Run runs a loop of its own.
std::shared_ptr<TrayFacility> NewTrayFacility(const std::string& id, bool sharedMainLoop);

}  // namespace platform

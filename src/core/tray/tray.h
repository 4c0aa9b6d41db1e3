#pragma once
// The notification-area icon: shows whether the tunnel is connected and offers "show" and
// "quit". It knows nothing of tunnels or windows; everything arrives in Deps.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tray {

struct Deps {
  std::vector<uint8_t> IconConnected;     // ICO image shown while the status is "connected"
  std::vector<uint8_t> IconDisconnected;  // ICO image for every other status
  std::string AppTitle;                   // first part of the tooltip
  std::string ShowLabel;
  std::string QuitLabel;
  std::function<std::string()> GetStatus;  // may be empty
  std::function<void()> OnShow;            // may be empty
  std::function<void()> OnQuit;            // may be empty
};

// The system facility behind the icon.
class Facility {
 public:
  virtual ~Facility() = default;
  // Runs the facility's loop on the calling thread until Quit; onReady runs once the icon
  // exists, onExit when the loop ends. Returns at once when no tray can be shown.
  virtual void Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  virtual void SetIcon(std::span<const uint8_t> ico) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void AddMenuItem(const std::string& label, std::function<void()> onClick) = 0;
  virtual void AddSeparator() = 0;
  // A left click on the icon (on release).
  virtual void SetOnLeftClick(std::function<void()> onClick) = 0;
  // Removes the icon and ends the loop.
  virtual void Quit() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual void Start(Deps deps) = 0;
  virtual void Stop() = 0;
};

inline constexpr std::chrono::milliseconds kStatusPollInterval{1500};

std::unique_ptr<Manager> NewManager(std::shared_ptr<Facility> facility,
                                    std::chrono::milliseconds pollInterval = kStatusPollInterval);

// The tooltip for a status text.
std::string TooltipFor(const std::string& appTitle, const std::string& status);

// The largest PNG-compressed image of an ICO file.
common::Result<std::vector<uint8_t>> LargestPNGFromICO(std::span<const uint8_t> ico);

// The libayatana-appindicator facility. With sharedMainLoop the GTK main loop is run by
// someone else (the native window) and the facility only schedules its work onto it;
// otherwise Run initialises GTK and runs the loop on its own thread.
std::shared_ptr<Facility> NewAppIndicatorFacility(const std::string& id, bool sharedMainLoop);

}  // namespace tray

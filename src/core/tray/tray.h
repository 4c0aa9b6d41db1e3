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
#include "platform/tray_icon.h"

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
using Facility = platform::TrayFacility;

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

}  // namespace tray

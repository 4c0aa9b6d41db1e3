#pragma once
// The contract every tunnel transport offers, so that the orchestration, the tray, the
// interface-bound HTTP client and the page never need to know which transport runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/format.h"

namespace tunnel {

// The state of a tunnel. Its text form ("disconnected", "connecting", "connected", "error") is
// what the page and the tray see.
enum class Status { Disconnected, Connecting, Connected, Error };

constexpr std::string_view String(Status s) {
  switch (s) {
    case Status::Disconnected:
      return "disconnected";
    case Status::Connecting:
      return "connecting";
    case Status::Connected:
      return "connected";
    case Status::Error:
      return "error";
  }
  return "disconnected";
}

// The status of a text, or nullopt when the text names none of the four.
std::optional<Status> ParseStatus(std::string_view text);

void FormatValue(std::string& out, Status s, const common::FmtSpec& opts);

class Manager {
 public:
  virtual ~Manager() = default;

  // Brings the tunnel up with the configuration text, replacing whatever this manager runs.
  // Returns once the tunnel has been started or the attempt has failed; the context bounds the
  // waiting of the call.
  virtual common::Status Connect(const common::Context& ctx, const std::string& configText) = 0;
  // Tears down whatever this manager runs; with nothing running it succeeds at once.
  virtual common::Status Disconnect(const common::Context& ctx) = 0;
  virtual common::Result<Status> GetStatus(const common::Context& ctx) = 0;
  // True exactly when GetStatus gives Connected.
  virtual common::Result<bool> IsConnected(const common::Context& ctx) = 0;
  // The interface index of the manager's own tunnel device, 0 while it has none. Lock-free:
  // the interface-bound HTTP client reads it for every socket it opens.
  virtual uint32_t TunnelInterfaceIndex() = 0;
};

}  // namespace tunnel

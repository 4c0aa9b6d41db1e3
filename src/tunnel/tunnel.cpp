/*
 * Turns status text back into its Status by exact match against String, and formats a Status as
 * that text.
 */
#include "tunnel/tunnel.h"

namespace tunnel {

std::optional<Status> ParseStatus(std::string_view text) {
  for (Status s : {Status::Disconnected, Status::Connecting, Status::Connected, Status::Error})
    if (String(s) == text) return s;
  return std::nullopt;
}

void FormatValue(std::string& out, Status s, const common::FmtSpec& opts) {
  common::FormatValue(out, String(s), opts);
}

}  // namespace tunnel

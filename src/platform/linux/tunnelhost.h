#pragma once
// Host facilities of the tunnel service and the tunnel manager on Linux: the privilege check,
// the system's uptime, and finding and deleting network links by name.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace platform {

// Whether the process may configure the network: effective uid 0, or CAP_NET_ADMIN in the
// effective capability set.
bool IsElevated();

// Seconds since the system booted (suspended time included).
double UptimeSeconds();

struct LinkName {
  uint32_t ifindex = 0;
  std::string name;
};
// The network links of the caller's network namespace.
common::Result<std::vector<LinkName>> ListLinkNames();
// The index of the link with this name, or 0 when there is none.
uint32_t LinkIndexByName(const std::string& name);
// Deletes the link with this name (errno ENODEV when it does not exist).
common::Status DeleteLink(const std::string& name);

}  // namespace platform

#pragma once
// The pieces of the IPv4 routing table that choosing an interface outside a tunnel needs:
// the main table's routes in the kernel's order, and whether an interface is up and carries
// IPv4.

#include <cstdint>
#include <vector>

#include "common/error.h"

namespace platform {

struct IPv4RouteRow {
  uint8_t prefixLength = 0;
  uint32_t ifindex = 0;
  uint32_t metric = 0;
};

// Unicast routes of the main IPv4 table, in table order; a multipath route gives one row per
// next hop.
common::Result<std::vector<IPv4RouteRow>> IPv4RouteTable();

struct InterfaceRow {
  bool operUp = false;  // administratively up and the link is running
};

// The interface's state; fails when there is no such interface.
common::Result<InterfaceRow> InterfaceByIndex(uint32_t ifindex);

// The interface's IPv4 metric (Linux keeps none: 0; Windows: the IP interface row's);
// fails when the interface has no IPv4 stack.
common::Result<uint32_t> IPv4InterfaceMetric(uint32_t ifindex);

}  // namespace platform

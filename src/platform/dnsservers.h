#pragma once
// The resolvers the system's own name lookups go to, for the kill switch's table: a host name
// must resolve before a tunnel exists to carry the query.

#include <string_view>
#include <vector>

#include "platform/netconfig.h"

namespace platform {

// The system's upstream resolvers, in order, without duplicates and without loopback stubs
// (loopback passes the table anyway). Linux: systemd-resolved's upstream list
// (/run/systemd/resolve/resolv.conf) and /etc/resolv.conf's nameservers; Windows: the adapters'
// DNS servers. Empty when none can be read.
std::vector<NetAddress> SystemResolvers();

// The "nameserver" lines of a resolv.conf text, in order, without duplicates, loopback or
// unparsable entries (an IPv6 zone is dropped: the table's LAN rules pass link-local anyway).
std::vector<NetAddress> ResolvConfNameservers(std::string_view text);

}  // namespace platform

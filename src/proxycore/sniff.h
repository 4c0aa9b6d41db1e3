#pragma once
// Learning a flow's domain from its first bytes: the SNI of a TLS ClientHello or the Host of an
// HTTP request, so that domain rules work without fake-IP.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace proxycore {

// The host name the first bytes of a TCP flow name (lower case, port stripped), or nullopt when
// they are neither a ClientHello with SNI nor an HTTP/1 request with a Host header. Never reads
// past `data`.
std::optional<std::string> SniffHost(std::span<const uint8_t> data);

}  // namespace proxycore

#pragma once
// Byte streams and datagram flows as the core's relay sees them, whatever carries them
// (a plain socket, TLS, WebSocket, VLESS).

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "proxycore/netaddr.h"

namespace proxycore {

// A connected byte stream. Blocking. One thread may Read while another Writes at the same time
// (the relay copies each direction on its own thread); Close may be called from any thread and
// wakes a blocked Read or Write, which then fail.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to buf.size() bytes; 0 at the end of the peer's data.
  virtual common::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of data or fails.
  virtual common::Status Write(std::span<const uint8_t> data) = 0;
  // Ends our direction (half-close) where the carrier can say so; otherwise nothing.
  virtual void CloseWrite() = 0;
  virtual void Close() = 0;
};

// A UDP flow to one destination (the VLESS form: one stream per destination). Blocking, with the
// same threading rule as Stream.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual common::Status WritePacket(std::span<const uint8_t> payload) = 0;
  // One datagram's payload; fails when the flow is closed.
  virtual common::Result<size_t> ReadPacket(std::span<uint8_t> buf) = 0;
  virtual void Close() = 0;
};

}  // namespace proxycore

// The engine's outer side on Windows. The Winsock UDP binds (with IP_UNICAST_IF for the
// default-route monitor) are not written yet: opening fails and says so, so a tunnel run stops
// with a clear error instead of running without its outer sockets.

#include "device/bind.h"

#include <mutex>

namespace device {

namespace {
common::Error notAvailable() {
  return common::Error("the tunnel's UDP sockets are not available on this system yet");
}
}  // namespace

Bind::~Bind() {
  Close();
}

common::Result<uint16_t> Bind::Open(uint16_t) {
  return common::Fail(notAvailable());
}

void Bind::Close() {
  std::unique_lock lk(mu_);
  port_ = 0;
}

common::Status Bind::ApplyInterface(int, int) {
  return common::Fail(notAvailable());
}

common::Status Bind::BindToInterface(int, const std::string&) {
  return common::Fail(notAvailable());
}

common::Status Bind::BindToInterfaceIndex(int, int) {
  return common::Fail(notAvailable());
}

bool Bind::HasSocket(int) const {
  return false;
}

int Bind::FdFor(int) const {
  return -1;
}

common::Result<int> Bind::Receive(int, Slot*, int, int) {
  return common::Fail(notAvailable());
}

common::Status Bind::Send(const Endpoint&, const uint8_t*, size_t) {
  return common::Fail(notAvailable());
}

common::Status Bind::SendBatch(const Out*, int) {
  return common::Fail(notAvailable());
}

}  // namespace device

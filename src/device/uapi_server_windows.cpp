// The UAPI endpoint on Windows is a named pipe of the tunnel service; serving it is not written
// yet, so listening fails (the tunnel run goes on without UAPI, as it does on any listen
// failure).

#include "device/device.h"
#include "device/device_impl.h"

namespace device {

std::string PrepareUAPIPath(const std::string& tunnelName) {
  return "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\AmneziaWG\\" + tunnelName;
}

namespace {
common::Error notAvailable(const std::string& path) {
  return common::Error("UAPI pipe " + path + " is not available on this system yet");
}
}  // namespace

void Device::HandleUAPI(int) {}

common::Status Device::ListenUAPI(const std::string& socketPath) {
  return common::Fail(notAvailable(socketPath));
}

common::Status Device::ServeUAPI(const std::string& socketPath) {
  return common::Fail(notAvailable(socketPath));
}

void StopUapiServer(Device::Impl&) {}

}  // namespace device

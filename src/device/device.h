#pragma once
// The userspace tunnel engine: WireGuard with the AmneziaWG extensions and the datagram
// obfuscation layer, between a Tun (inner IP packets) and a Bind (outer UDP datagrams).
//
// Use, as the tunnel service does:
//
//   auto tun = device::CreateTUN("awg0", 1420);               // owns the TUN fd
//   auto bind = std::make_unique<device::Bind>();              // UDP sockets
//   auto dev = device::Device::Create(std::move(*tun), std::move(bind), logger);
//   dev->IpcSet("private_key=…\nlisten_port=51820\npublic_key=…\n…");  // UAPI "set" body
//   dev->Up();
//   dev->BindSockets().BindToInterface(AF_INET, "eth0");       // default-route monitor hook
//   dev->ServeUAPI("/var/run/amneziawg/awg0.sock");            // optional control socket
//   dev->Wait();                                               // until Close() or a fatal error
//
// IpcSet and IpcGet fail with an error whose IpcError payload carries the UAPI errno (negative,
// e.g. -22 for invalid input); ErrnoOf() extracts it. All methods are thread-safe. Close()
// closes the Tun as well; the device cannot be used afterwards.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "device/bind.h"
#include "device/timers.h"
#include "device/tun.h"

namespace device {

// Log sinks; either may be empty. Lines carry no trailing newline.
struct Logger {
  std::function<void(const std::string&)> verbose;
  std::function<void(const std::string&)> error;
};

// The payload of UAPI errors: the negative errno written as "errno=N".
struct IpcError {
  int64_t code = 0;
};
// The UAPI code of an error from IpcSet/IpcGet (-EIO when it carries none), 0 for success.
int64_t ErrnoOf(const common::Error& e);

// Options that only tests change.
struct Options {
  Timing timing;  // protocol timers
  // A monotonic clock in nanoseconds; default steady_clock.
  std::function<int64_t()> clock;
  // Handshake messages per second above which senders must prove their address with a cookie
  // (-1: the default of 500).
  int cookieLoadThreshold = -1;
};

class Device {
 public:
  // A device in the down state, with no key and no peers. A null `bind` gets a fresh Bind; a
  // null `tun` gives nullptr.
  static std::unique_ptr<Device> Create(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind,
                                        Logger logger, Options options = {});
  ~Device();

  // Applies a UAPI "set" body (key=value lines; "set=1" and the final empty line may be
  // present or not). The whole text is checked before anything changes.
  common::Status IpcSet(std::string_view text);
  // The UAPI "get" dump, without the final "errno=0" line.
  common::Result<std::string> IpcGet();
  // Handles one UAPI connection: reads "set=1"/"get=1" requests and answers them until EOF.
  void HandleUAPI(int fd);

  // Opens the UDP sockets and starts the packet threads.
  common::Status Up();
  // Stops the packet threads and closes the UDP sockets; the configuration stays.
  common::Status Down();
  // Ends the device for good (also the Tun and the UAPI listener).
  void Close();
  // Blocks until the device is closed; WaitFor gives up after the timeout (true = closed).
  void Wait();
  bool WaitFor(std::chrono::milliseconds timeout);
  bool IsClosed() const;
  // Called once when the device closes (set before Up).
  void OnClosed(std::function<void()> fn);

  // Listens on the UAPI endpoint: on Linux a UNIX socket (mode 0600, a stale socket file is
  // replaced) without answering yet: a client that connects early waits until ServeUAPI. The parent
  // directory must exist.
  common::Status ListenUAPI(const std::string& socketPath);
  // Serves UAPI connections until Close(), on the socket of ListenUAPI; without it, listens on
  // `socketPath` first.
  common::Status ServeUAPI(const std::string& socketPath);

  // Processes one datagram as if it had arrived on the bind from `from` (tests and fuzzing; the
  // buffer is modified in place).
  void ReceiveDatagram(uint8_t* data, size_t len, const Endpoint& from);

  Bind& BindSockets();
  Tun& TunDevice();

  struct Impl;

 private:
  explicit Device(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The default UAPI endpoint of a tunnel, its folder made when missing: on Linux
// "/var/run/amneziawg/<name>.sock"; on Windows the named pipe of the tunnel service's
// protected prefix.
std::string PrepareUAPIPath(const std::string& tunnelName);

}  // namespace device

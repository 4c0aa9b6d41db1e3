// UAPI "set" text: the parser, the whole set operation on a device and the dump afterwards.
// A failed set must leave the device exactly as it was.

#include <cstdint>
#include <memory>
#include <string>

#include "device/amnezia.h"
#include "device/device.h"
#include "device/uapi.h"

namespace {

class NullTun : public device::Tun {
 public:
  std::string Name() const override { return "fuzz0"; }
  int MTU() const override { return 1420; }
  common::Result<int> Read(uint8_t* const*, size_t, size_t*, int, int) override { return 0; }
  common::Status Write(const uint8_t*, size_t) override { return common::Ok(); }
  void Close() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  device::AwgSettings current;
  auto parsed = device::uapi::ParseSet(text, current);
  if (parsed && parsed->awgChanged && !parsed->awg.Validate()) __builtin_trap();

  auto dev =
      device::Device::Create(std::make_unique<NullTun>(), std::make_unique<device::Bind>(), {});
  auto before = dev->IpcGet();
  auto st = dev->IpcSet(text);
  auto after = dev->IpcGet();
  if (!before || !after) __builtin_trap();
  if (!st) {
    if (device::ErrnoOf(st.error()) >= 0) __builtin_trap();
    if (*before != *after) __builtin_trap();
  }
  return 0;
}

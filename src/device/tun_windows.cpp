// The engine's inner side on Windows: a Wintun adapter. The driver library is loaded and the
// running driver asked for its version first, so that a missing library or driver is what the
// error names; the adapter and its packet session are not written yet.

#include "common/format.h"
#include "device/tun.h"
#include "platform/tunnelhost.h"

namespace device {

common::Result<std::unique_ptr<Tun>> CreateTUN(const std::string& name, int) {
  auto version = platform::TunDriverVersion();
  if (!version) return common::Fail(version.error());
  return common::Fail(common::Sprintf(
      "creating Wintun adapter %q: Wintun/%d.%d is installed, but Wintun adapters are not "
      "available on this system yet",
      name, *version >> 16, *version & 0xffff));
}

}  // namespace device

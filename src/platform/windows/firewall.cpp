// The kill switch on Windows belongs to the filtering platform, which is not written yet: every
// change fails and says so, and nothing is ever in place.

#include <cerrno>

#include "platform/firewall.h"

namespace platform {

namespace {

common::Error notAvailable() {
  return common::Error::WithPayload("kill switch: not available on this system yet",
                                    common::SysErrno{ENOSYS});
}

class windowsFirewall : public Firewall {
 public:
  common::Status Apply(const KillSwitchRules&) override { return common::Fail(notAvailable()); }
  common::Status Remove() override { return {}; }  // nothing was ever put in place
  common::Result<bool> Present() override { return false; }
  bool Available() override { return false; }
};

}  // namespace

std::unique_ptr<Firewall> NewFirewall() {
  return std::make_unique<windowsFirewall>();
}

}  // namespace platform

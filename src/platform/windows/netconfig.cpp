// The tunnel's network configuration on Windows goes through the IP Helper functions
// (addresses, routes, MTU, metrics, DNS and their change notifications). They are not written
// yet: every operation fails and says so, and the tunnel run that needs them stops with that
// error instead of running half-configured.

#include <cerrno>

#include "platform/netconfig.h"

namespace platform {

namespace {

common::Error notAvailable(const char* what) {
  return common::Error::WithPayload(
      std::string(what) + ": the network configuration is not available on this system yet",
      common::SysErrno{ENOSYS});
}

class windowsNetConfig : public NetConfig {
 public:
  common::Result<std::vector<NetLink>> Links() override {
    return common::Fail(notAvailable("list links"));
  }
  common::Result<NetLink> Link(uint32_t) override { return common::Fail(notAvailable("link")); }
  common::Status SetLinkUp(uint32_t) override { return common::Fail(notAvailable("link up")); }
  common::Status SetMTU(uint32_t, uint32_t) override {
    return common::Fail(notAvailable("set MTU"));
  }
  bool HasFamily(const NetLink&, NetFamily) override { return false; }
  common::Status DisableIPv6Autoconf(const NetLink&) override {
    return common::Fail(notAvailable("IPv6 settings"));
  }
  common::Result<std::vector<NetInterfaceAddress>> Addresses(uint32_t, NetFamily) override {
    return common::Fail(notAvailable("list addresses"));
  }
  common::Status AddAddress(uint32_t, const NetPrefix&) override {
    return common::Fail(notAvailable("add address"));
  }
  common::Status DeleteAddress(uint32_t, const NetPrefix&) override {
    return common::Fail(notAvailable("delete address"));
  }
  common::Result<std::vector<NetRoute>> Routes(NetFamily) override {
    return common::Fail(notAvailable("list routes"));
  }
  common::Status AddRoute(const NetRoute&) override {
    return common::Fail(notAvailable("add route"));
  }
  common::Status DeleteRoute(const NetRoute&) override {
    return common::Fail(notAvailable("delete route"));
  }
  common::Status SetDNS(const NetLink&, NetFamily, const std::vector<NetAddress>&,
                        const std::vector<std::string>&) override {
    return common::Fail(notAvailable("set DNS"));
  }
  common::Status ClearDNS(const NetLink&) override {
    return common::Fail(notAvailable("clear DNS"));
  }
  common::Status RecoverNetwork() override { return {}; }  // nothing is ever changed here
  common::Status BlockFamily(NetFamily) override {
    return common::Fail(notAvailable("block a family"));
  }
  common::Status UnblockFamily(NetFamily) override { return {}; }  // nothing was blocked
  common::Result<std::unique_ptr<NetSubscription>> Subscribe(
      std::function<void(const NetChange&)>) override {
    return common::Fail(notAvailable("watch routes and links"));
  }
};

}  // namespace

std::unique_ptr<NetConfig> NewNetConfig(const NetConfigOptions&) {
  return std::make_unique<windowsNetConfig>();
}

}  // namespace platform

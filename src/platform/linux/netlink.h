#pragma once
// rtnetlink implementation of platform::NetConfig (libmnl), with DNS through resolvectl or the
// resolver file.

#include <map>
#include <mutex>
#include <optional>

#include "platform/netconfig.h"

namespace platform {

class LinuxNetConfig : public NetConfig {
 public:
  explicit LinuxNetConfig(NetConfigOptions options);
  ~LinuxNetConfig() override;

  common::Result<std::vector<NetLink>> Links() override;
  common::Result<NetLink> Link(uint32_t ifindex) override;
  common::Status SetLinkUp(uint32_t ifindex) override;
  common::Status SetMTU(uint32_t ifindex, uint32_t mtu) override;
  bool HasFamily(const NetLink& link, NetFamily family) override;
  common::Status DisableIPv6Autoconf(const NetLink& link) override;

  common::Result<std::vector<NetInterfaceAddress>> Addresses(uint32_t ifindex,
                                                             NetFamily family) override;
  common::Status AddAddress(uint32_t ifindex, const NetPrefix& prefix) override;
  common::Status DeleteAddress(uint32_t ifindex, const NetPrefix& prefix) override;

  common::Result<std::vector<NetRoute>> Routes(NetFamily family) override;
  common::Status AddRoute(const NetRoute& route) override;
  common::Status DeleteRoute(const NetRoute& route) override;

  common::Status SetDNS(const NetLink& link, NetFamily family,
                        const std::vector<NetAddress>& servers,
                        const std::vector<std::string>& domains) override;
  common::Status ClearDNS(const NetLink& link) override;
  common::Status RecoverNetwork() override;
  common::Status BlockFamily(NetFamily family) override;
  common::Status UnblockFamily(NetFamily family) override;

  common::Result<std::unique_ptr<NetSubscription>> Subscribe(
      std::function<void(const NetChange&)> onChange) override;

  // Whether DNS goes through systemd-resolved.
  bool UsesResolved() const { return useResolved_; }

 private:
  struct LinkDNS {
    std::vector<NetAddress> v4, v6;
    std::vector<std::string> domains;
  };
  common::Status applyResolved(const NetLink& link, const LinkDNS& dns);
  bool carriesDefaultRoute(uint32_t ifindex);
  // What the resolver file was before the first change: kept in memory and in a private file.
  struct ResolverOriginal {
    enum Kind { kAbsent, kLink, kFile } kind = kFile;
    std::string data;  // the link's target or the file's content
  };
  common::Status takeResolverBackup();
  static common::Result<ResolverOriginal> readBackup(const std::string& backup);
  common::Status writeResolverFile();
  common::Status restoreResolverFile();
  std::string backupPath() const;

  NetConfigOptions options_;
  bool useResolved_ = false;
  std::string resolvectl_ = "resolvectl";
  std::mutex dnsMu_;
  std::map<std::string, LinkDNS> dns_;  // by link name
  std::optional<ResolverOriginal> original_;
  bool blocked_[2] = {false, false};  // by family, guarded by dnsMu_
};

}  // namespace platform

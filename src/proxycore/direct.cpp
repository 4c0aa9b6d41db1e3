// DIRECT: plain sockets from the physical interface.

#include "common/format.h"
#include "proxycore/outbound.h"
#include "proxycore/transport_internal.h"

namespace proxycore {

using common::Context;
using common::Error;
using common::Fail;
using common::Result;

namespace {

// Dials destinations itself with no server of its own, so ServerHosts is empty; every socket comes
// from the shared DialEnv and so uses its bound interface.
class DirectOutbound final : public Outbound {
 public:
  explicit DirectOutbound(std::shared_ptr<DialEnv> env) : env_(std::move(env)) {}

  const std::string& Name() const override { return name_; }
  bool SupportsUDP() const override { return true; }
  std::vector<std::string> ServerHosts() const override { return {}; }

  Result<std::unique_ptr<Stream>> DialTCP(const Context& ctx, const Endpoint& dst) override {
    // An IP destination is dialled directly; a domain is resolved and its addresses are tried in
    // order by DialTCPHost.
    Result<platform::NetSocket> fd = dst.ip
                                         ? env_->DialTCPSocket(ctx, *dst.ip, dst.port)
                                         : transport::DialTCPHost(*env_, ctx, dst.domain, dst.port);
    if (!fd) return Fail(fd.error());
    return NewSocketStream(*fd);
  }

  Result<std::unique_ptr<PacketConn>> DialUDP(const Context& ctx, const Endpoint& dst) override {
    std::vector<IP> ips;
    if (dst.ip) {
      ips.push_back(*dst.ip);
    } else {
      auto r = transport::ResolveHost(*env_, ctx, dst.domain);
      if (!r)
        return Fail(Error::Wrap(
            common::Sprintf("dial udp %s: %s", transport::HostPort(dst.domain, dst.port),
                            r.error().Text()),
            r.error()));
      ips = std::move(*r);
    }
    // Each resolved address is tried in order and the first error is reported. ResolveHost never
    // returns an empty list, so `first` is set if none opens.
    std::optional<Error> first;
    for (const IP& ip : ips) {
      auto fd = env_->DialUDPSocket(ip, dst.port);
      if (fd) return transport::NewSocketPacketConn(*fd);
      if (!first) first = fd.error();
    }
    return Fail(*first);
  }

 private:
  std::shared_ptr<DialEnv> env_;
  // Kept as a member because Name returns a reference.
  std::string name_ = kDirectName;
  static constexpr const char* kDirectName = "DIRECT";
};

}  // namespace

std::unique_ptr<Outbound> NewDirectOutbound(std::shared_ptr<DialEnv> env) {
  return std::make_unique<DirectOutbound>(std::move(env));
}

}  // namespace proxycore

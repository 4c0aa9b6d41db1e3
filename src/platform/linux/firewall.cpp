// The kill switch as one nftables table ("inet ostrel") through libnftables: each change is one
// batch that the kernel applies whole or not at all.

#include <nftables/libnftables.h>

#include <cstdio>
#include <mutex>

#include "common/format.h"
#include "platform/firewall.h"

namespace platform {

namespace {

constexpr char kTable[] = "inet ostrel";

// An interface name as nftables takes it in double quotes: only the characters Linux allows
// in names that cannot end the quoted text.
bool plainInterfaceName(const std::string& n) {
  if (n.empty() || n.size() > 15) return false;
  for (char c : n)
    if (c == '"' || c == '\\' || c == '/' || c == ' ' || c < 0x21 || c > 0x7e) return false;
  return true;
}

class nftFirewall : public Firewall {
 public:
  common::Status Apply(const KillSwitchRules& rules) override {
    if (!rules.tunnelInterface.empty() && !plainInterfaceName(rules.tunnelInterface))
      return common::Fail("kill switch: invalid interface name " +
                          common::Quote(rules.tunnelInterface));
    std::string out =
        "add table inet ostrel\n"
        "delete table inet ostrel\n"
        "table inet ostrel {\n"
        " chain output {\n"
        "  type filter hook output priority 0; policy accept;\n"
        "  oifname \"lo\" accept\n";
    if (!rules.tunnelInterface.empty())
      out += "  oifname \"" + rules.tunnelInterface + "\" accept\n";
    char mark[32];
    std::snprintf(mark, sizeof mark, "0x%08x", kKillSwitchMark);
    out += std::string("  meta mark ") + mark + " accept\n";
    for (const KillSwitchServer& s : rules.servers) {
      const bool v4 = s.address.family == NetFamily::kIPv4;
      out += std::string("  ") + (v4 ? "ip" : "ip6") + " daddr " + s.address.String() + " " +
             (s.tcp ? "tcp" : "udp") + " dport " + std::to_string(s.port) + " accept\n";
    }
    for (const NetAddress& r : rules.resolvers) {
      const std::string match = std::string("  ") + (r.family == NetFamily::kIPv4 ? "ip" : "ip6") +
                                " daddr " + r.String();
      out += match + " udp dport 53 accept\n" + match + " tcp dport 53 accept\n";
    }
    out +=
        "  ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
        "224.0.0.0/4, 255.255.255.255 } accept\n"
        "  ip6 daddr { fe80::/10, fc00::/7, ff00::/8 } accept\n"
        "  udp sport 68 udp dport 67 accept\n"
        "  udp sport 546 udp dport 547 accept\n"
        "  icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
        "  reject with icmpx type admin-prohibited\n"
        " }\n"
        "}\n";
    return run(out, "apply");
  }

  common::Status Remove() override {
    return run("add table inet ostrel\ndelete table inet ostrel\n", "remove");
  }

  common::Result<bool> Present() override {
    auto rc = query(std::string("list table ") + kTable);
    if (!rc) return common::Fail(rc.error());
    return *rc == 0;
  }

  bool Available() override {
    // The kernel answers any nftables request only to a process with CAP_NET_ADMIN in its
    // network namespace, and only with nf_tables there: a listing tells both without a change.
    auto rc = query("list tables");
    return rc && *rc == 0;
  }

 private:
  // The command's result code (0: done); its output is dropped.
  common::Result<int> query(const std::string& cmd) {
    std::lock_guard lk(mu_);
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx) return common::Fail("kill switch: nftables is not available");
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    const int rc = nft_run_cmd_from_buffer(ctx, cmd.c_str());
    nft_ctx_free(ctx);
    return rc;
  }

  common::Status run(const std::string& script, const char* what) {
    std::lock_guard lk(mu_);
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx) return common::Fail("kill switch: nftables is not available");
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    const int rc = nft_run_cmd_from_buffer(ctx, script.c_str());
    std::string err = rc == 0 ? "" : nft_ctx_get_error_buffer(ctx);
    nft_ctx_free(ctx);
    if (rc == 0) return {};
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return common::Fail(std::string("kill switch: ") + what + ": " +
                        (err.empty() ? "nftables refused the change" : err));
  }

  std::mutex mu_;
};

}  // namespace

std::unique_ptr<Firewall> NewFirewall() {
  return std::make_unique<nftFirewall>();
}

}  // namespace platform

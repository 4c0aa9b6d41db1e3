#pragma once
// A firewall that records every change of the kill switch's table instead of making it.

#include <string>
#include <vector>

#include "platform/firewall.h"

namespace apptest {

// Records every change as text: "apply IFNAME ADDR:PORT/udp ... dns:ADDR ..." or "remove".
class RecordingFirewall : public platform::Firewall {
 public:
  common::Status Apply(const platform::KillSwitchRules& r) override {
    if (!failWith.empty()) return common::Fail(failWith);
    std::string line = "apply " + (r.tunnelInterface.empty() ? "-" : r.tunnelInterface);
    for (const auto& s : r.servers)
      line += " " + s.address.String() + ":" + std::to_string(s.port) + (s.tcp ? "/tcp" : "/udp");
    for (const auto& a : r.resolvers) line += " dns:" + a.String();
    calls.push_back(line);
    present = true;
    return common::Ok();
  }
  common::Status Remove() override {
    calls.push_back("remove");
    present = false;
    return common::Ok();
  }
  common::Result<bool> Present() override { return present; }
  bool Available() override { return available; }

  std::vector<std::string> calls;
  bool present = false;
  std::string failWith;
  bool available = true;
};

}  // namespace apptest

// The kill switch's firewall table from the command line, for the namespace test.
//
//   killswitch_tool apply TUN-INTERFACE|- [udp|tcp:ADDRESS:PORT]... [dns:ADDRESS]...
//   killswitch_tool remove
//   killswitch_tool present        (prints "yes" or "no")
//   killswitch_tool available      (prints "yes" or "no")

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/firewall.h"

int main(int argc, char** argv) {
  auto fw = platform::NewFirewall();
  const std::string cmd = argc > 1 ? argv[1] : "";
  common::Status st;
  if (cmd == "apply" && argc >= 3) {
    platform::KillSwitchRules rules;
    if (std::strcmp(argv[2], "-") != 0) rules.tunnelInterface = argv[2];
    for (int i = 3; i < argc; i++) {
      std::string s = argv[i];
      if (s.starts_with("dns:")) {
        platform::NetAddress a;
        const std::string addr = s.substr(4);
        a.family = addr.find(':') == std::string::npos ? platform::NetFamily::kIPv4
                                                       : platform::NetFamily::kIPv6;
        if (inet_pton(a.family == platform::NetFamily::kIPv4 ? AF_INET : AF_INET6, addr.c_str(),
                      a.bytes.data()) != 1)
          return 2;
        rules.resolvers.push_back(a);
        continue;
      }
      const size_t a = s.find(':'), b = s.rfind(':');
      if (a == std::string::npos || a == b) return 2;
      platform::KillSwitchServer srv;
      srv.tcp = s.substr(0, a) == "tcp";
      std::string addr = s.substr(a + 1, b - a - 1);
      srv.port = static_cast<uint16_t>(std::stoi(s.substr(b + 1)));
      srv.address.family = addr.find(':') == std::string::npos ? platform::NetFamily::kIPv4
                                                               : platform::NetFamily::kIPv6;
      if (inet_pton(srv.address.family == platform::NetFamily::kIPv4 ? AF_INET : AF_INET6,
                    addr.c_str(), srv.address.bytes.data()) != 1)
        return 2;
      rules.servers.push_back(srv);
    }
    st = fw->Apply(rules);
  } else if (cmd == "remove") {
    st = fw->Remove();
  } else if (cmd == "available") {
    std::printf("%s\n", fw->Available() ? "yes" : "no");
  } else if (cmd == "present") {
    auto p = fw->Present();
    if (!p)
      st = common::Fail(p.error());
    else
      std::printf("%s\n", *p ? "yes" : "no");
  } else {
    std::fprintf(
        stderr,
        "usage: killswitch_tool apply IFACE|- [udp|tcp:ADDR:PORT]... [dns:ADDR]... | remove | "
        "present | available\n");
    return 2;
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

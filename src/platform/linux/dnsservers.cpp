#include "platform/dnsservers.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace platform {

std::vector<NetAddress> SystemResolvers() {
  // systemd-resolved's upstream servers, then what resolv.conf names directly (when it is not
  // the resolved stub, whose loopback address is dropped): a system without resolved has only
  // the latter.
  std::vector<NetAddress> out;
  for (const char* path : {"/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    for (const NetAddress& a : ResolvConfNameservers(text.str()))
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace platform

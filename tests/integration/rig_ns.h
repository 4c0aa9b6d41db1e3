#pragma once
// Names of the network namespaces a test program makes itself, after the project's one rig
// (scripts/lib/nsrig.sh): "ostrel-<tag>-<owner pid>-<role>". Under `nsrig.sh exec TAG program`
// (as CTest runs it) the run's prefix comes in OSTREL_RIG_PREFIX and the script removes whatever
// the program leaves, also when it crashes; run directly, the program is the owner, and the
// next rig run removes what it left once it is gone.

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace rigns {

inline std::string Name(const std::string& tag, const std::string& role) {
  const char* prefix = std::getenv("OSTREL_RIG_PREFIX");
  std::string base = prefix && *prefix ? prefix : "ostrel-" + tag + "-" + std::to_string(getpid());
  return base + "-" + role;
}

}  // namespace rigns

#pragma once
// The Linux lock's socket file (for tests): "<id>.sock" in the user's private runtime folder
// ($XDG_RUNTIME_DIR when it is ours and closed to others), or "" when there is no such folder.

#include <string>

namespace platform {

std::string InstanceLockSocketPath(const std::string& uniqueId);

}  // namespace platform

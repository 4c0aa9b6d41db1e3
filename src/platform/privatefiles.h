#pragma once
// Files that hold secrets (the tunnel's private key) and the folders they live in: made so
// that only this user can read them, and refused when someone else could have planted them.

#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

// Makes `dir` when it is missing (Linux mode 0700) and tells whether it is a private folder of
// this user: a real folder (no link), owned by the effective user and with none of
// `forbiddenModeBits` set (Linux). On Windows the user's temporary and application-data folders
// are private already: a real folder (no junction or link) is enough. A failure to make or
// inspect the folder is an error ("mkdir" / "lstat" with the system's cause).
common::Result<bool> EnsurePrivateDir(const std::string& dir, unsigned forbiddenModeBits);

// Writes the file whole and readable only by this user (Linux mode 0600): a fresh temporary
// file beside it, opened exclusively and without following links, then renamed over it. Errors
// name the step ("open", "write", "rename") and the target path.
common::Status WritePrivateFile(const std::string& path, std::string_view data);

// The name of a folder of this user's inside a folder that other users share: Linux's
// temporary folder is shared, so "<name>-<uid>"; Windows's is the user's own, so `name`.
std::string PerUserName(const std::string& name);

}  // namespace platform

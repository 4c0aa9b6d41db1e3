#pragma once
// The tunnel service's private data folder, where its ring log lives: only its owner (and the
// system's administrators) may enter it, and it must be a real folder at the expected place,
// not a link that someone planted to send the log elsewhere.

#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

// Where the folder is for this process, nothing created. An elevated process (Windows) or
// root (Linux) uses the machine's folder: "<Program Files>\AmneziaWG\Data", "/var/lib/<product>".
// Anyone else uses "<LocalAppData>/<product>" (Linux: also a user whose program holds only
// network capabilities, who cannot write under /var/lib).
common::Result<std::string> DataDirectoryBase(std::string_view product);

// Creates the folder at `base` (from DataDirectoryBase) with its missing parents and makes it
// private as PreparePrivateDirectory does. Returns the folder's path as checked.
common::Result<std::string> CreateDataDirectory(const std::string& base);

// `dir`, created when missing, checked and narrowed to its owner. Fails with "Data directory is
// reparse point" for a link, "Data directory is actually a file" for anything but a folder,
// "Data directory belongs to another user" (Linux) and "Data directory jumped to unexpected
// location" when its real path is not `dir`. Access: Linux mode 0700; Windows, elevated, the
// descriptor "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" (the owner part is left out where
// the system refuses an owner other than the caller), otherwise a protected DACL for the
// system and the current user only. Returns `dir` without trailing separators (Windows:
// backslashes, full path).
common::Result<std::string> PreparePrivateDirectory(const std::string& dir);

}  // namespace platform

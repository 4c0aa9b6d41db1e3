#pragma once
// Device identity and support information: the device identifier kept in the current user's
// registry, the support information map and the clipboard hand-over.

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "core/app/shell_context.h"
#include "core/storage/storage.h"

namespace core::system {

// The product's identifier from HKCU\SOFTWARE\<product> value "HWID"; a missing or empty one is
// replaced by a new random UUID, stored when the registry allows. When the store cannot keep it,
// the identifier made first is remembered for the rest of the run (and logged once), so that
// one run never shows the service more than one device.
std::string GenerateHWID(std::string_view product);

// A random version-4 UUID in lower-case 36-character form.
std::string NewUUID();

// "public_request_id", "device_id", "client_ip", "server_ip". The storage may be absent.
std::map<std::string, std::string> GetSystemInfo(storage::Storage* st, std::string_view product,
                                                 const std::string& clientIP,
                                                 const std::string& serverIP);

// "Public Request ID: ...\nDevice ID: ...\nClient IP: ...\nServer IP: ..."
std::string SupportText(const std::string& publicRequestID, const std::string& deviceID,
                        const std::string& clientIP, const std::string& serverIP);

// Puts the text on the clipboard through the shell; without a context: "context is nil".
common::Status SetClipboardText(const ShellContextPtr& ctx, const std::string& text);

}  // namespace core::system

#pragma once
// Name resolution through the system's resolver (getaddrinfo): the text of its error codes,
// which are not errno values and differ between systems.

#include <string>

namespace platform {

// The system's text for a getaddrinfo result code ("Name or service not known").
std::string AddressLookupErrorText(int code);

}  // namespace platform

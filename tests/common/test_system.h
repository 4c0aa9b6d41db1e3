#pragma once
// What tests on both systems need to word or do differently: the null device, the system's
// text for a refused connection, closing a socket. In test_system_<system>.cpp: add that file
// to a test's sources.

#include <cstdint>
#include <string>

namespace testutil {

// The null device ("/dev/null"; "NUL" on Windows).
const char* NullDevice();

// The cause in a refused connection's error, as the system words it (Windows: its own message
// text, which Wine words differently).
std::string RefusedConnectionText();

// The cause in a missing file's error, as the system words it.
std::string NoSuchFileText();

// Closes a socket made by the system's socket calls (closesocket on Windows).
void CloseSocket(intptr_t s);

}  // namespace testutil

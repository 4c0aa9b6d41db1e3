#pragma once
// The system's socket and address headers (inet_pton, inet_ntop, getaddrinfo, sockaddr_in and
// friends) for portable modules, and the process-wide start of the socket library that Windows
// needs before the first socket or name lookup.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string>

namespace platform {

// Starts the socket library once per process (WSAStartup on Windows; nothing on Linux). Safe
// to call from any thread, any number of times; every function here that needs it calls it.
void InitSockets();

// The cause of a failed connect with the system's error code `code` (errno; a Winsock code on
// Windows), worded as the system's own tools word it: "connect: connection refused" on Linux,
// "connectex: No connection could be made because ..." on Windows.
std::string ConnectErrorText(long code);

}  // namespace platform

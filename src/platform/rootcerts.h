#pragma once
// The system's trusted root certificates, for TLS clients that verify with their own library.

#include <cstdint>
#include <vector>

namespace platform {

// The roots in DER form. Windows keeps them in its "ROOT" certificate store, which OpenSSL does
// not read; on Linux OpenSSL reads the system's files itself, and this gives none.
std::vector<std::vector<uint8_t>> SystemRootCertificates();

}  // namespace platform

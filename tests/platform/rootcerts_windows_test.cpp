// The system's root certificates on Windows: the TLS clients verify servers against them, so an
// empty list would fail every verified connection.
#include "platform/rootcerts.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(RootCertificates, TheSystemStoreGivesDerCertificates) {
  auto roots = SystemRootCertificates();
  ASSERT_FALSE(roots.empty()) << "no trusted roots from the system's ROOT store";
  for (const auto& der : roots) {
    // A DER certificate is one SEQUENCE with a long-form length covering the rest.
    ASSERT_GE(der.size(), 4u);
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[1] & 0x80, 0x80);
  }
}

}  // namespace
}  // namespace platform

/*
 * Copies the encoded bytes of each X.509 certificate in the system ROOT store into its own byte
 * vector; other encodings are skipped.
 */
#include "platform/rootcerts.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

namespace platform {

std::vector<std::vector<uint8_t>> SystemRootCertificates() {
  std::vector<std::vector<uint8_t>> out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  // A store that cannot be opened gives an empty list, not an error.
  if (!store) return out;
  // Passing the previous context frees it, so no certificate is freed by hand.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
       c = CertEnumCertificatesInStore(store, c)) {
    if (c->dwCertEncodingType & X509_ASN_ENCODING)
      out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

}  // namespace platform

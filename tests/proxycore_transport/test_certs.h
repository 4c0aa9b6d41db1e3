#pragma once
// Certificates for tests, made with OpenSSL in the process: a CA, and leaf certificates for
// names and addresses, self-signed or signed by the CA. PEM texts plus the leaf's SHA-256.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testcerts {

struct Cert {
  std::string certPem;
  std::string keyPem;
  std::vector<uint8_t> sha256;  // of the DER certificate
  X509* x509 = nullptr;         // kept for signing others (CA); freed by ~Cert
  EVP_PKEY* key = nullptr;

  Cert() = default;
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
  Cert(Cert&& o) noexcept { *this = std::move(o); }
  Cert& operator=(Cert&& o) noexcept {
    std::swap(certPem, o.certPem);
    std::swap(keyPem, o.keyPem);
    std::swap(sha256, o.sha256);
    std::swap(x509, o.x509);
    std::swap(key, o.key);
    return *this;
  }
  ~Cert() {
    X509_free(x509);
    EVP_PKEY_free(key);
  }

  void WriteFiles(const std::string& certPath, const std::string& keyPath) const {
    std::ofstream(certPath) << certPem;
    std::ofstream(keyPath) << keyPem;
  }
};

namespace detail {
inline std::string Pem(int (*w)(BIO*, const X509*), X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  w(b, x);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}
inline std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}
inline void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
}  // namespace detail

// A P-256 certificate with common name `cn`; `san` like "DNS:localhost,IP:127.0.0.1" (empty: none).
// Signed by `ca` when given, else by itself. `isCA` makes a CA.
inline Cert Make(const std::string& cn, const std::string& san, const Cert* ca = nullptr,
                 bool isCA = false) {
  Cert c;
  c.key = EVP_EC_gen("P-256");
  c.x509 = X509_new();
  X509_set_version(c.x509, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c.x509), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c.x509), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.x509), 86400L * 30);
  X509_set_pubkey(c.x509, c.key);
  X509_NAME* name = X509_get_subject_name(c.x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.x509, ca ? X509_get_subject_name(ca->x509) : name);
  X509* issuer = ca ? ca->x509 : c.x509;
  if (isCA) {
    detail::AddExt(c.x509, issuer, NID_basic_constraints, "critical,CA:TRUE");
    detail::AddExt(c.x509, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    detail::AddExt(c.x509, issuer, NID_basic_constraints, "CA:FALSE");
  }
  if (!san.empty()) detail::AddExt(c.x509, issuer, NID_subject_alt_name, san);
  X509_sign(c.x509, ca ? ca->key : c.key, EVP_sha256());
  c.certPem = detail::Pem(PEM_write_bio_X509, c.x509);
  c.keyPem = detail::KeyPem(c.key);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(c.x509, EVP_sha256(), md, &n);
  c.sha256.assign(md, md + n);
  return c;
}

}  // namespace testcerts

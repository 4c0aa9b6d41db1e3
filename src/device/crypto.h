#pragma once
// The primitives of the tunnel protocol, on OpenSSL 3 and libsodium. Everything here is
// thread-safe; the per-packet operations reuse per-thread contexts so that the data path does
// not allocate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace device::crypto {

constexpr size_t kKeyLen = 32;
constexpr size_t kTagLen = 16;
constexpr size_t kHashLen = 32;
constexpr size_t kMacLen = 16;
constexpr size_t kXNonceLen = 24;

using Key = std::array<uint8_t, kKeyLen>;
using Hash32 = std::array<uint8_t, kHashLen>;
using Mac16 = std::array<uint8_t, kMacLen>;
using Bytes = std::span<const uint8_t>;

// Fills `out` from the system's cryptographic random source (libsodium; cannot fail).
void RandomBytes(uint8_t* out, size_t n);

// A clamped X25519 private key.
Key GeneratePrivateKey();
// Public key of `priv`; false when the library refuses it.
bool PublicKey(const Key& priv, Key& pub);
// X25519; false when the shared secret is all zero (a low-order public key) or on failure.
bool DH(const Key& priv, const Key& pub, Key& shared);

// BLAKE2s-256 over the concatenation of the parts.
Hash32 Hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (MAC1, MAC2, cookies).
Mac16 Mac(Bytes key, std::initializer_list<Bytes> parts);
// HMAC-BLAKE2s-256.
Hash32 Hmac(Bytes key, std::initializer_list<Bytes> parts);

// The protocol's HKDF: one, two or three 32-byte outputs from chaining key `c` and `input`.
void Kdf(const Hash32& c, Bytes input, Hash32* t1, Hash32* t2, Hash32* t3);

// ChaCha20-Poly1305 with the 96-bit nonce 0^32 || counter (little-endian). `out` receives
// len + 16 bytes (may equal `in`). Returns false only on a library failure.
bool Seal(const Key& key, uint64_t counter, const uint8_t* in, size_t len, Bytes ad, uint8_t* out);
// Opens len bytes (ciphertext + tag) into `out` (len - 16 bytes, may equal `in`); false when
// the tag does not verify.
bool Open(const Key& key, uint64_t counter, const uint8_t* in, size_t len, Bytes ad, uint8_t* out);

// XChaCha20-Poly1305 (cookie replies).
void XSeal(const Key& key, const uint8_t nonce[kXNonceLen], const uint8_t* in, size_t len, Bytes ad,
           uint8_t* out);
bool XOpen(const Key& key, const uint8_t nonce[kXNonceLen], const uint8_t* in, size_t len, Bytes ad,
           uint8_t* out);

// Constant-time comparison.
bool Equal(const uint8_t* a, const uint8_t* b, size_t n);
bool IsZero(const uint8_t* a, size_t n);
// Overwrites secrets that are no longer needed.
void Wipe(void* p, size_t n);

}  // namespace device::crypto

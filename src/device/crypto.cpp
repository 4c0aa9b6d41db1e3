/*
 * Wraps OpenSSL 3 and libsodium into the tunnel's primitives: X25519 key agreement, BLAKE2s
 * hashing and MACs, an HMAC-based key derivation, and ChaCha20-Poly1305 and XChaCha20-Poly1305
 * sealing. Algs initialises libsodium and fetches the OpenSSL algorithm handles once per process.
 * The random, hashing, MAC and AEAD paths all reach Algs before their first library call. The
 * per-packet calls take OpenSSL contexts from per-thread storage and re-initialise them on every
 * call, so two threads never share a context and no lock is needed. Random bytes come from a
 * per-thread generator seeded from libsodium's system source.
 */
#include "device/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/per_thread.h"

namespace device::crypto {
namespace {

// Handles fetched once by Algs and kept for the life of the process; nothing here frees them.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_CIPHER* chacha = nullptr;
  EVP_MAC* blake2smac = nullptr;
  EVP_MAC* hmac = nullptr;
};

const Algorithms& Algs() {
  // A function-local static is initialised exactly once, even with concurrent first callers.
  // Aborting on failure means no caller can ever see a null handle.
  static const Algorithms algs = [] {
    // sodium_init must run before any other libsodium call; a negative result means libsodium
    // cannot be used.
    if (sodium_init() < 0) std::abort();
    Algorithms a;
    a.blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    a.chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    a.blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    a.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    // Without these the engine cannot speak the protocol at all.
    if (!a.blake2s || !a.chacha || !a.blake2smac || !a.hmac) std::abort();
    return a;
  }();
  return algs;
}

// A cipher context for one direction that remembers the key it holds: a packet for the same
// key as the one before (the common case: one peer's session) then sets only the nonce, which
// spares the library's key set-up on every packet.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = nullptr;
  // A copy of the key last given to the library, compared on each Start to decide whether a new
  // key set-up is needed.
  uint8_t key[kKeyLen] = {};
  // False until a key has been set, and again after a failed Start, so the next Start always
  // passes the key.
  bool keyed = false;
  // enc is 1 for sealing and 0 for opening. The cipher is bound here without a key or nonce, so
  // Start only has to pass those two.
  explicit CipherContext(int enc) {
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, Algs().chacha, nullptr, nullptr, nullptr, enc) <= 0)
      std::abort();
  }
  ~CipherContext() {
    EVP_CIPHER_CTX_free(ctx);
    // Clears the cached key copy along with the context.
    OPENSSL_cleanse(key, sizeof(key));
  }
  // Copies are deleted: two objects owning the same ctx would free it twice.
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  // Starts a message under `k` and `nonce`.
  bool Start(const Key& k, const uint8_t nonce[12], int enc) {
    const uint8_t* set = nullptr;
    // Uses a constant-time compare. A null `set` tells the library to keep the key it already
    // holds and change only the nonce. For example, a second packet under the same key skips the
    // key set-up.
    if (!keyed || CRYPTO_memcmp(key, k.data(), kKeyLen) != 0) {
      set = k.data();
      std::memcpy(key, k.data(), kKeyLen);
      keyed = true;
    }
    // The cipher argument is null because the context was already bound to ChaCha20-Poly1305 in
    // the constructor.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, set, nonce, enc) > 0) return true;
    keyed = false;  // the context's state is unknown now: set the key again next time
    return false;
  }
};

// Per-thread contexts, freed when the thread ends.
struct ThreadContexts {
  EVP_MD_CTX* md = nullptr;
  // Sealing and opening use separate contexts, so alternating between them does not evict each
  // other's cached key.
  CipherContext seal{1};
  CipherContext open{0};
  EVP_MAC_CTX* bmac = nullptr;
  EVP_MAC_CTX* hmac = nullptr;
  ThreadContexts() {
    const Algorithms& a = Algs();
    md = EVP_MD_CTX_new();
    bmac = EVP_MAC_CTX_new(a.blake2smac);
    hmac = EVP_MAC_CTX_new(a.hmac);
    if (!md || !bmac || !hmac) std::abort();
  }
  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(bmac);
    EVP_MAC_CTX_free(hmac);
  }
};

// Each thread gets its own ThreadContexts, so the hash, MAC and cipher functions below never lock.
ThreadContexts& Ctx() {
  return platform::PerThread<ThreadContexts>();
}

// Builds the 12-byte nonce as four zero bytes followed by the counter in little-endian order. For
// example, counter 0x0102 gives bytes 4..11 = 02 01 00 00 00 00 00 00.
void Nonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

}  // namespace

void RandomBytes(uint8_t* out, size_t n) {
  // A per-thread ChaCha20 generator with fast key erasure, seeded from the kernel: the data path
  // draws salts and padding for every datagram, and a system call each time would dominate.
  struct Generator {
    uint8_t seed[randombytes_SEEDBYTES];
    uint8_t buf[4096];
    size_t avail = 0;
    Generator() {
      // Called only for its side effect: sodium_init must run before randombytes_buf.
      Algs();
      randombytes_buf(seed, sizeof(seed));
    }
    // Zeroes the seed and any unread output when the thread ends.
    ~Generator() { sodium_memzero(this, sizeof(*this)); }
    void Refill() {
      uint8_t block[sizeof(buf) + sizeof(seed)];
      // A single deterministic stream supplies both the next seed and 4096 output bytes.
      // Overwriting the seed means the bytes already handed out cannot be regenerated from the
      // generator's state.
      randombytes_buf_deterministic(block, sizeof(block), seed);
      std::memcpy(seed, block, sizeof(seed));
      std::memcpy(buf, block + sizeof(seed), sizeof(buf));
      sodium_memzero(block, sizeof(block));
      avail = sizeof(buf);
    }
  };
  Generator& g = platform::PerThread<Generator>();
  while (n > 0) {
    if (g.avail == 0) g.Refill();
    size_t take = n < g.avail ? n : g.avail;
    // Output is taken from the front of buf. With avail 4096 reading starts at buf; after taking
    // 100 bytes, avail is 3996 and reading starts at buf+100.
    uint8_t* src = g.buf + sizeof(g.buf) - g.avail;
    std::memcpy(out, src, take);
    // Bytes that have been handed out are zeroed, so they do not stay in the buffer.
    sodium_memzero(src, take);
    g.avail -= take;
    out += take;
    n -= take;
  }
}

Key GeneratePrivateKey() {
  Key k;
  RandomBytes(k.data(), k.size());
  // Clears the low three bits of the first byte.
  k[0] &= 248;
  // Clears the top bit of the last byte and sets the bit below it.
  k[31] = (k[31] & 127) | 64;
  return k;
}

bool PublicKey(const Key& priv, Key& pub) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  size_t len = pub.size();
  // Success requires the library to report exactly 32 bytes.
  bool ok = k && EVP_PKEY_get_raw_public_key(k, pub.data(), &len) > 0 && len == pub.size();
  EVP_PKEY_free(k);
  return ok;
}

bool DH(const Key& priv, const Key& pub, Key& shared) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  // A context is created only when the private key was accepted, so the null checks below cover
  // every failed step.
  EVP_PKEY_CTX* ctx = a ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  size_t len = shared.size();
  bool ok = a && b && ctx && EVP_PKEY_derive_init(ctx) > 0 &&
            EVP_PKEY_derive_set_peer(ctx, b) > 0 && EVP_PKEY_derive(ctx, shared.data(), &len) > 0 &&
            len == shared.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  if (!ok) {
    // A failed derivation leaves `shared` all zero, never partly written.
    shared.fill(0);
    return false;
  }
  // An all-zero result is reported as failure, even though the derivation itself succeeded.
  return !IsZero(shared.data(), shared.size());
}

// The parts are hashed as one stream: Hash({a, b}) equals the hash of a followed by b.
Hash32 Hash(std::initializer_list<Bytes> parts) {
  Hash32 out{};
  EVP_MD_CTX* ctx = Ctx().md;
  unsigned len = 0;
  if (EVP_DigestInit_ex(ctx, Algs().blake2s, nullptr) <= 0) std::abort();
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return out;
}

Mac16 Mac(Bytes key, std::initializer_list<Bytes> parts) {
  Mac16 out{};
  EVP_MAC_CTX* ctx = Ctx().bmac;
  // The size parameter selects a 16-byte BLAKE2s MAC output instead of the default length.
  size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) <= 0) std::abort();
  for (Bytes p : parts) EVP_MAC_update(ctx, p.data(), p.size());
  size_t outl = 0;
  EVP_MAC_final(ctx, out.data(), &outl, out.size());
  return out;
}

Hash32 Hmac(Bytes key, std::initializer_list<Bytes> parts) {
  Hash32 out{};
  EVP_MAC_CTX* ctx = Ctx().hmac;
  // A writable array is used because the parameter constructor takes a non-const char pointer. A
  // size of 0 lets OpenSSL take the string's length itself.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) <= 0) std::abort();
  for (Bytes p : parts) EVP_MAC_update(ctx, p.data(), p.size());
  size_t outl = 0;
  EVP_MAC_final(ctx, out.data(), &outl, out.size());
  return out;
}

// Extract-then-expand: prk = HMAC(c, input), t1 = HMAC(prk, 0x01), t2 = HMAC(prk, t1 || 0x02), t3
// = HMAC(prk, t2 || 0x03). Null outputs are skipped, but t3 still needs b, so b is computed
// whenever t2 or t3 is requested.
void Kdf(const Hash32& c, Bytes input, Hash32* t1, Hash32* t2, Hash32* t3) {
  Hash32 prk = Hmac(c, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Hash32 a = Hmac(prk, {Bytes(&one, 1)});
  if (t1) *t1 = a;
  if (t2 || t3) {
    Hash32 b = Hmac(prk, {a, Bytes(&two, 1)});
    if (t2) *t2 = b;
    if (t3) *t3 = Hmac(prk, {b, Bytes(&three, 1)});
    Wipe(b.data(), b.size());
  }
  // The intermediate keys are wiped before they leave the stack.
  Wipe(prk.data(), prk.size());
  Wipe(a.data(), a.size());
}

bool Seal(const Key& key, uint64_t counter, const uint8_t* in, size_t len, Bytes ad, uint8_t* out) {
  CipherContext& c = Ctx().seal;
  EVP_CIPHER_CTX* ctx = c.ctx;
  uint8_t nonce[12];
  Nonce(counter, nonce);
  int outl = 0;
  if (!c.Start(key, nonce, 1)) return false;
  // Associated data is fed with a null output buffer, so it is authenticated but not encrypted;
  // empty data skips the call.
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &outl, ad.data(), int(ad.size())) <= 0)
    return false;
  // A zero-length message, such as a keepalive, skips the update and still gets a tag.
  if (len > 0 && EVP_EncryptUpdate(ctx, out, &outl, in, int(len)) <= 0) return false;
  if (EVP_EncryptFinal_ex(ctx, out + len, &outl) <= 0) return false;
  // The 16-byte tag is written directly after the ciphertext, at out + len.
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + len) > 0;
}

bool Open(const Key& key, uint64_t counter, const uint8_t* in, size_t len, Bytes ad, uint8_t* out) {
  // Input shorter than a tag cannot be a valid message.
  if (len < kTagLen) return false;
  CipherContext& c = Ctx().open;
  EVP_CIPHER_CTX* ctx = c.ctx;
  uint8_t nonce[12];
  Nonce(counter, nonce);
  int outl = 0;
  // The last 16 bytes are the tag. For example, len 48 gives plen 32, and the tag is in[32..48).
  size_t plen = len - kTagLen;
  uint8_t tag[kTagLen];
  std::memcpy(tag, in + plen, kTagLen);
  if (!c.Start(key, nonce, 0)) return false;
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &outl, ad.data(), int(ad.size())) <= 0)
    return false;
  if (plen > 0 && EVP_DecryptUpdate(ctx, out, &outl, in, int(plen)) <= 0) return false;
  // The expected tag must be set before Final, because Final performs the verification and fails
  // on a mismatch.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) <= 0) return false;
  return EVP_DecryptFinal_ex(ctx, out + plen, &outl) > 0;
}

void XSeal(const Key& key, const uint8_t nonce[kXNonceLen], const uint8_t* in, size_t len, Bytes ad,
           uint8_t* out) {
  // Ensures sodium_init has run before the libsodium call.
  Algs();
  unsigned long long outl = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &outl, in, len, ad.data(), ad.size(), nullptr,
                                             nonce, key.data());
}

bool XOpen(const Key& key, const uint8_t nonce[kXNonceLen], const uint8_t* in, size_t len, Bytes ad,
           uint8_t* out) {
  Algs();
  unsigned long long outl = 0;
  // libsodium returns 0 only when the tag verifies.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &outl, nullptr, in, len, ad.data(),
                                                    ad.size(), nonce, key.data()) == 0;
}

bool Equal(const uint8_t* a, const uint8_t* b, size_t n) {
  return CRYPTO_memcmp(a, b, n) == 0;
}

bool IsZero(const uint8_t* a, size_t n) {
  uint8_t acc = 0;
  // ORs every byte with no early exit, so the time taken does not depend on where the first
  // non-zero byte is.
  for (size_t i = 0; i < n; i++) acc |= a[i];
  return acc == 0;
}

void Wipe(void* p, size_t n) {
  OPENSSL_cleanse(p, n);
}

}  // namespace device::crypto

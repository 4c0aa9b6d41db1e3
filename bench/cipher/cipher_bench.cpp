// The per-call cost of the data path's primitives: the engine seals and opens every packet on
// its own (ChaCha20-Poly1305 with a fresh nonce each), and the obfuscation layer hashes a salt
// for every datagram. Each row prints nanoseconds per call and per byte for a full-sized tunnel
// packet and for a small one (a TCP acknowledgement), next to the bare cipher on one long
// buffer, which has no per-call cost: the difference is what the calls cost. The other rows are
// the sequences tried for the same job (the one the engine used before keeping the key, the
// parameter-based calls, libsodium's one-shot AEAD), for the ratio.
//
//   cipher_bench [MILLISECONDS per row]

#include <openssl/evp.h>
#include <sodium.h>
#include <time.h>

#include <openssl/core_names.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "device/crypto.h"
#include "device/obfs.h"

namespace {

// CPU time of this thread: time the scheduler gives to the other loads is not counted.
int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

template <class F>
double NsPerCall(int ms, F&& f) {
  // The fastest of ten rounds of thread CPU time: on a shared machine the slower ones also
  // measure the caches and cores the other loads take.
  for (int i = 0; i < 1000; i++) f(uint64_t(i));
  uint64_t calls = 0;
  double best = 1e300;
  for (int round = 0; round < 10; round++) {
    int64_t start = ThreadCpuNs();
    for (int i = 0; i < 2000; i++) f(calls++);
    double ns = double(ThreadCpuNs() - start) / 2000;
    if (ns < best) best = ns;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10));
  }
  return best;
}

void Nonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
  int ms = argc > 1 ? std::atoi(argv[1]) : 500;
  if (sodium_init() < 0) return 1;
  device::crypto::Key key{};
  device::crypto::RandomBytes(key.data(), key.size());
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, chacha, nullptr, key.data(), nullptr, 1);

  std::printf("cipher-calls (ns per call; per byte in brackets)\n");
  for (size_t len : {size_t(1440), size_t(48)}) {
    std::vector<uint8_t> buf(len + 16), sealed(len + 16);
    device::crypto::RandomBytes(buf.data(), len);
    device::crypto::Seal(key, 7, buf.data(), len, {}, sealed.data());
    auto row = [&](const char* what, double ns) {
      std::printf("  %5zu B  %-44s %8.1f ns  (%.3f ns/B)\n", len, what, ns, ns / double(len));
      return ns;
    };
    // The floor: the cipher streaming over one long buffer, per `len` bytes.
    std::vector<uint8_t> big(len * 256), bigOut(len * 256 + 16);
    double floor = NsPerCall(ms, [&](uint64_t c) {
      int outl = 0;
      if (c % 256 == 0) EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, big.data(), 1);
      EVP_EncryptUpdate(ctx, bigOut.data(), &outl, big.data() + (c % 256) * len, int(len));
    });
    row("cipher alone (one long stream)", floor);
    double seal = row("Seal (ours)", NsPerCall(ms, [&](uint64_t c) {
                        device::crypto::Seal(key, c, buf.data(), len, {}, sealed.data());
                      }));
    std::vector<uint8_t> opened(len + 16);
    device::crypto::Seal(key, 7, buf.data(), len, {}, sealed.data());
    double open =
        row("Open (ours)", NsPerCall(ms, [&](uint64_t) {
              if (!device::crypto::Open(key, 7, sealed.data(), len + 16, {}, opened.data()))
                std::abort();
            }));
    double former = row("former sequence: key and nonce every call", NsPerCall(ms, [&](uint64_t c) {
                          uint8_t nonce[12];
                          Nonce(c, nonce);
                          int outl = 0;
                          EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, 1);
                          EVP_EncryptUpdate(ctx, sealed.data(), &outl, buf.data(), int(len));
                          EVP_EncryptFinal_ex(ctx, sealed.data() + len, &outl);
                          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + len);
                        }));
    row("EVP: nonce only (key kept)", NsPerCall(ms, [&](uint64_t c) {
          uint8_t nonce[12];
          Nonce(c, nonce);
          int outl = 0;
          EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1);
          EVP_EncryptUpdate(ctx, sealed.data(), &outl, buf.data(), int(len));
          EVP_EncryptFinal_ex(ctx, sealed.data() + len, &outl);
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + len);
        }));
    row("EVP: Init_ex2, tag through params", NsPerCall(ms, [&](uint64_t c) {
          uint8_t nonce[12];
          Nonce(c, nonce);
          int outl = 0;
          EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce, 1, nullptr);
          EVP_EncryptUpdate(ctx, sealed.data(), &outl, buf.data(), int(len));
          EVP_EncryptFinal_ex(ctx, sealed.data() + len, &outl);
          OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                              sealed.data() + len, 16),
                            OSSL_PARAM_construct_end()};
          EVP_CIPHER_CTX_get_params(ctx, p);
        }));
    row("EVP: Init_ex2, EVP_Cipher, tag through params", NsPerCall(ms, [&](uint64_t c) {
          uint8_t nonce[12];
          Nonce(c, nonce);
          EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce, 1, nullptr);
          EVP_Cipher(ctx, sealed.data(), buf.data(), unsigned(len));
          EVP_Cipher(ctx, nullptr, nullptr, 0);
          OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                              sealed.data() + len, 16),
                            OSSL_PARAM_construct_end()};
          EVP_CIPHER_CTX_get_params(ctx, p);
        }));
    row("libsodium: one call", NsPerCall(ms, [&](uint64_t c) {
          uint8_t nonce[12];
          Nonce(c, nonce);
          crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + len,
                                                             nullptr, buf.data(), len, nullptr, 0,
                                                             nullptr, nonce, key.data());
        }));
    std::printf(
        "  %5zu B  per-call cost over the bare cipher: Seal %.0f ns, Open %.0f ns; "
        "Seal / former sequence %.2f\n",
        len, seal - floor, open - floor, seal / former);
  }
  uint8_t salt[16] = {1};
  std::printf("  hash of key and salt (obfuscation, per datagram): %.1f ns\n",
              NsPerCall(ms, [&](uint64_t) {
                auto h = device::crypto::Hash({key, std::span<const uint8_t>(salt, 16)});
                salt[0] ^= h[0];
              }));
  // What the layer costs a full-sized datagram on receive: the hash and the mask over it.
  device::Obfuscator::State st;
  st.enabled = true;
  st.key = key;
  std::vector<uint8_t> dgram(1470);
  device::crypto::RandomBytes(dgram.data(), dgram.size());
  std::printf("  unwrap of a 1470-byte datagram (hash and mask):  %.1f ns\n",
              NsPerCall(ms, [&](uint64_t) {
                auto r = device::Obfuscator::UnwrapInPlace(st, dgram.data(), dgram.size());
                dgram[0] ^= uint8_t(r ? 1 : 2);
              }));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(chacha);
  return 0;
}

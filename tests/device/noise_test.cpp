#include "device/noise.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace device::noise {
namespace {

struct Side {
  Identity id;
  PeerKeys peer;
  Handshake hs;
};

void Pair(Side& a, Side& b, uint8_t psk) {
  a.id.Set(crypto::GeneratePrivateKey());
  b.id.Set(crypto::GeneratePrivateKey());
  a.peer.remoteStatic = b.id.pub;
  b.peer.remoteStatic = a.id.pub;
  a.peer.presharedKey.fill(psk);
  b.peer.presharedKey.fill(psk);
  a.peer.staticStaticOk = crypto::DH(a.id.priv, b.id.pub, a.peer.staticStatic);
  b.peer.staticStaticOk = crypto::DH(b.id.priv, a.id.pub, b.peer.staticStatic);
}

TEST(Crypto, KnownAnswers) {
  // RFC 7748, 6.1.
  Key alice = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
               0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
               0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  Key pub;
  ASSERT_TRUE(crypto::PublicKey(alice, pub));
  const uint8_t want[] = {0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d,
                          0xdc, 0xb4, 0x3e, 0xf7, 0x5a, 0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38,
                          0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
  EXPECT_EQ(std::memcmp(pub.data(), want, 32), 0);
  // BLAKE2s-256("abc"), RFC 7693 appendix B.
  const uint8_t abc[] = {'a', 'b', 'c'};
  auto h = crypto::Hash({abc});
  const uint8_t wantH[] = {0x50, 0x8C, 0x5E, 0x8C, 0x32, 0x7C, 0x14, 0xE2, 0xE1, 0xA7, 0x2B,
                           0xA3, 0x4E, 0xEB, 0x45, 0x2F, 0x37, 0x45, 0x8B, 0x20, 0x9E, 0xD6,
                           0x3A, 0x29, 0x4D, 0x99, 0x9B, 0x4C, 0x86, 0x67, 0x59, 0x82};
  EXPECT_EQ(std::memcmp(h.data(), wantH, 32), 0);
  // A low-order point gives an all-zero secret, which must be refused.
  Key zero{};
  Key out;
  EXPECT_FALSE(crypto::DH(alice, zero, out));
}

TEST(Crypto, AeadRoundTripAndTamper) {
  Key k;
  k.fill(3);
  uint8_t msg[56], ct[56], pt[40];  // msg has room for the tag when sealed in place
  for (int i = 0; i < 40; i++) msg[i] = uint8_t(i);
  const uint8_t ad[] = {1, 2, 3};
  ASSERT_TRUE(crypto::Seal(k, 7, msg, 40, ad, ct));
  ASSERT_TRUE(crypto::Open(k, 7, ct, 56, ad, pt));
  EXPECT_EQ(std::memcmp(msg, pt, 40), 0);
  EXPECT_FALSE(crypto::Open(k, 8, ct, 56, ad, pt)) << "wrong counter";
  ct[10] ^= 1;
  EXPECT_FALSE(crypto::Open(k, 7, ct, 56, ad, pt)) << "tampered";
  // In place, as the data path does it.
  ASSERT_TRUE(crypto::Seal(k, 9, msg, 40, {}, msg));
  ASSERT_TRUE(crypto::Open(k, 9, msg, 56, {}, msg));
  for (int i = 0; i < 40; i++) EXPECT_EQ(msg[i], uint8_t(i));
}

// The bytes on the wire against an independent implementation of the same construction
// (libsodium's IETF ChaCha20-Poly1305 with the nonce 0^32 || counter): the cipher contexts
// keep the last key between packets, so the sequence switches keys, directions, lengths and
// associated data, and opens a forgery in between, as the engine's threads do.
TEST(Crypto, AeadMatchesAnIndependentImplementationAcrossKeySwitches) {
  Key k1, k2;
  k1.fill(0x11);
  k2.fill(0x11);
  k2[31] = 0x12;  // differs in the last byte only
  const uint8_t ad[] = {9, 8, 7, 6, 5};
  struct Step {
    const Key* key;
    uint64_t counter;
    size_t len;
    bool withAd;
    bool forge;  // open a tampered copy first (it must fail and leave the next open intact)
  };
  const Step steps[] = {
      {&k1, 0, 1440, false, false},        {&k1, 1, 0, false, false},
      {&k2, 1, 1440, false, false},        {&k1, 2, 33, true, true},
      {&k2, 1ull << 40, 48, false, true},  {&k2, 3, 1, true, false},
      {&k1, ~0ull - 1, 700, false, false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE("key " + std::to_string(st.key == &k1 ? 1 : 2) + ", counter " +
                 std::to_string(st.counter) + ", " + std::to_string(st.len) + " bytes");
    std::vector<uint8_t> msg(st.len), mine(st.len + crypto::kTagLen), ref(st.len + crypto::kTagLen),
        back(st.len + 1);
    crypto::RandomBytes(msg.data(), msg.size());
    crypto::Bytes a = st.withAd ? crypto::Bytes(ad) : crypto::Bytes();
    ASSERT_TRUE(crypto::Seal(*st.key, st.counter, msg.data(), msg.size(), a, mine.data()));
    uint8_t nonce[12] = {};
    for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(st.counter >> (8 * i));
    unsigned long long refLen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(ref.data(), &refLen, msg.data(), msg.size(), a.data(),
                                              a.size(), nullptr, nonce, st.key->data());
    ASSERT_EQ(refLen, ref.size());
    EXPECT_EQ(mine, ref);
    if (st.forge) {
      std::vector<uint8_t> bad = ref;
      bad[bad.size() - 1] ^= 0x80;
      EXPECT_FALSE(crypto::Open(*st.key, st.counter, bad.data(), bad.size(), a, back.data()));
    }
    ASSERT_TRUE(crypto::Open(*st.key, st.counter, ref.data(), ref.size(), a, back.data()));
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + long(st.len)), msg);
    const Key& other = st.key == &k1 ? k2 : k1;
    EXPECT_FALSE(crypto::Open(other, st.counter, ref.data(), ref.size(), a, back.data()))
        << "opened under the other key";
  }
}

// The engine's threads come and go with each tunnel; each keeps cipher contexts and a random
// generator of its own, which must be released with it. (The Windows build once crashed here:
// its thread-local storage is gone before thread-local destructors run.)
TEST(Crypto, ThreadsThatUsedThePrimitivesEndCleanly) {
  for (int round = 0; round < 8; round++) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([t] {
        Key k;
        k.fill(uint8_t(t));
        uint8_t msg[32] = {}, ct[48];
        crypto::RandomBytes(msg, 16);
        EXPECT_TRUE(crypto::Seal(k, 1, msg, 16, {}, ct));
        auto mac = crypto::Mac(k, {crypto::Bytes(msg, 16)});
        auto hmac = crypto::Hmac(k, {crypto::Bytes(msg, 16)});
        auto h = crypto::Hash({crypto::Bytes(mac.data(), mac.size()), hmac});
        EXPECT_NE(h, decltype(h){});
      });
    }
    for (auto& th : threads) th.join();
  }
  // The calling thread still works after the others have gone.
  uint8_t b[8];
  crypto::RandomBytes(b, sizeof b);
}

TEST(Noise, HandshakeDerivesMatchingKeys) {
  Side a, b;
  Pair(a, b, 0x42);
  uint8_t init[kInitLen] = {1};
  ASSERT_TRUE(CreateInitiation(a.id, a.peer, a.hs, 1111, init));
  ConsumedInitiation ci;
  auto lookup = [&](const Key& pub) -> const PeerKeys* {
    return pub == a.id.pub ? &b.peer : nullptr;
  };
  ASSERT_TRUE(ConsumeInitiation(b.id, init, lookup, ci));
  EXPECT_EQ(ci.remoteStatic, a.id.pub);
  EXPECT_EQ(ci.hs.remoteIndex, 1111u);
  b.hs = ci.hs;
  uint8_t resp[kRespLen] = {2};
  ASSERT_TRUE(CreateResponse(b.id, b.peer, b.hs, 2222, resp));
  ASSERT_TRUE(ConsumeResponse(a.id, a.peer, a.hs, resp));
  EXPECT_EQ(a.hs.remoteIndex, 2222u);
  Key as, ar, bs, br;
  DeriveKeys(a.hs, true, as, ar);
  DeriveKeys(b.hs, false, bs, br);
  EXPECT_EQ(as, br);
  EXPECT_EQ(ar, bs);
  EXPECT_NE(as, ar);
}

TEST(Noise, MismatchedPresharedKeyOrUnknownPeerFails) {
  Side a, b;
  Pair(a, b, 1);
  b.peer.presharedKey.fill(2);
  uint8_t init[kInitLen] = {1};
  ASSERT_TRUE(CreateInitiation(a.id, a.peer, a.hs, 1, init));
  ConsumedInitiation ci;
  EXPECT_FALSE(ConsumeInitiation(
      b.id, init, [](const Key&) -> const PeerKeys* { return nullptr; }, ci));
  auto lookup = [&](const Key&) -> const PeerKeys* { return &b.peer; };
  ASSERT_TRUE(ConsumeInitiation(b.id, init, lookup, ci)) << "the psk only enters with the response";
  b.hs = ci.hs;
  uint8_t resp[kRespLen] = {2};
  ASSERT_TRUE(CreateResponse(b.id, b.peer, b.hs, 2, resp));
  EXPECT_FALSE(ConsumeResponse(a.id, a.peer, a.hs, resp));
  // A tampered initiation does not decrypt.
  Side c, d;
  Pair(c, d, 0);
  ASSERT_TRUE(CreateInitiation(c.id, c.peer, c.hs, 1, init));
  init[50] ^= 1;
  auto lookup2 = [&](const Key&) -> const PeerKeys* { return &d.peer; };
  EXPECT_FALSE(ConsumeInitiation(d.id, init, lookup2, ci));
}

TEST(Noise, MacsAndCookieReply) {
  Side a, b;
  Pair(a, b, 0);
  CookieGenerator gen;
  gen.Init(b.id.pub);
  CookieChecker chk;
  chk.Init(b.id);
  uint8_t init[kInitLen] = {1};
  ASSERT_TRUE(CreateInitiation(a.id, a.peer, a.hs, 1, init));
  gen.AddMacs(init, kInitLen, 0);
  EXPECT_TRUE(chk.CheckMac1(init, kInitLen));
  const uint8_t addr[] = {10, 0, 0, 1, 0x1f, 0x90};
  EXPECT_FALSE(chk.CheckMac2(init, kInitLen, addr, sizeof(addr), 0)) << "no cookie yet";
  uint8_t reply[kCookieReplyLen] = {3};
  chk.CreateReply(init, kInitLen, 1, addr, sizeof(addr), 0, reply);
  ASSERT_TRUE(gen.ConsumeReply(reply, 0));
  gen.AddMacs(init, kInitLen, 1);
  EXPECT_TRUE(chk.CheckMac1(init, kInitLen));
  EXPECT_TRUE(chk.CheckMac2(init, kInitLen, addr, sizeof(addr), 1));
  const uint8_t other[] = {10, 0, 0, 2, 0x1f, 0x90};
  EXPECT_FALSE(chk.CheckMac2(init, kInitLen, other, sizeof(other), 1))
      << "cookie bound to the address";
  // The type field is covered: changing the header breaks MAC1.
  init[0] ^= 0x10;
  EXPECT_FALSE(chk.CheckMac1(init, kInitLen));
}

}  // namespace
}  // namespace device::noise

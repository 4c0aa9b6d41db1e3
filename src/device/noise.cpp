/*
 * Runs the Noise IKpsk2 handshake over fixed-layout byte buffers, plus the MAC1/MAC2 and cookie
 * mechanism around it. The initiator calls CreateInitiation, the responder calls ConsumeInitiation
 * then CreateResponse, the initiator calls ConsumeResponse, and both sides finish with DeriveKeys.
 * The Handshake carries the running chaining key and transcript hash between these calls;
 * CreateResponse and ConsumeResponse check its state so they only follow the matching earlier
 * step. CookieGenerator stamps MACs on outgoing messages and accepts cookie replies. CookieChecker
 * verifies incoming MACs and answers with cookies made from a random secret, which it renews once
 * the secret is 120 s old.
 */
#include "device/noise.h"

#include <cstring>
#include <ctime>

namespace device::noise {
namespace {

using crypto::Bytes;

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";
// A cookie from a reply is used for MAC2 only this long, and the checker's secret is replaced once
// it is this old.
constexpr int64_t kCookieLifetimeNs = 120'000'000'000;

Bytes Str(const char* s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
}

struct Initial {
  Hash32 chainKey, hash;
};
// Hashes the construction name, then mixes that hash with the identifier. This is computed once,
// on first use (function-local statics initialize once even under concurrent first calls), and
// every handshake starts from a copy.
const Initial& InitialState() {
  static const Initial init = [] {
    Initial i;
    i.chainKey = crypto::Hash({Str(kConstruction)});
    i.hash = crypto::Hash({i.chainKey, Str(kIdentifier)});
    return i;
  }();
  return init;
}

// MixHash replaces h by the hash of h followed by data; MixKey runs the KDF with a single output,
// so only the chaining key advances.
void MixHash(Hash32& h, Bytes data) {
  h = crypto::Hash({h, data});
}
void MixKey(Hash32& c, Bytes data) {
  crypto::Kdf(c, data, &c, nullptr, nullptr);
}

Key AsKey(const Hash32& h) {
  Key k;
  std::memcpy(k.data(), h.data(), k.size());
  return k;
}

}  // namespace

Tai64n Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Tai64n t;
  uint64_t secs = 0x400000000000000aULL + uint64_t(ts.tv_sec);
  // Coarse nanoseconds: the exact time is nobody's business and the value only has to grow.
  uint32_t nsec = uint32_t(ts.tv_nsec) & ~uint32_t(0xffffff);
  // Seconds go big-endian into bytes 0..7 and the masked nanoseconds into 8..11, so the 12 bytes
  // grow with the clock when read as one big-endian number. Clearing the low 24 bits leaves steps
  // of 16,777,216 ns.
  for (int i = 0; i < 8; i++) t[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) t[8 + i] = uint8_t(nsec >> (24 - 8 * i));
  return t;
}

void Identity::Set(const Key& privateKey) {
  priv = privateKey;
  // Both an all-zero key and one whose public key cannot be computed leave has false and pub
  // zeroed. The MAC1 and cookie keys are derived from whatever pub ends up as.
  has = !crypto::IsZero(priv.data(), priv.size());
  if (!has || !crypto::PublicKey(priv, pub)) {
    pub.fill(0);
    has = false;
  }
  mac1Key = crypto::Hash({Str(kLabelMac1), pub});
  cookieKey = crypto::Hash({Str(kLabelCookie), pub});
}

void Handshake::Clear() {
  crypto::Wipe(this, sizeof(*this));
  state = State::kZeroed;
}

bool CreateInitiation(const Identity& id, const PeerKeys& peer, Handshake& hs, uint32_t localIndex,
                      uint8_t* msg) {
  if (!id.has || !peer.staticStaticOk) return false;
  const Initial& init = InitialState();
  hs.chainKey = init.chainKey;
  // The transcript starts from the responder's static key; ConsumeInitiation mirrors this with its
  // own pub.
  hs.hash = crypto::Hash({init.hash, peer.remoteStatic});
  hs.localEphemeral = crypto::GeneratePrivateKey();
  Key ephPub;
  if (!crypto::PublicKey(hs.localEphemeral, ephPub)) return false;
  StoreLE32(msg + 4, localIndex);
  std::memcpy(msg + 8, ephPub.data(), 32);
  MixKey(hs.chainKey, ephPub);
  MixHash(hs.hash, ephPub);
  Key ss;
  if (!crypto::DH(hs.localEphemeral, peer.remoteStatic, ss)) return false;
  Hash32 k;
  // DH of our ephemeral with their static gives the key that seals our static public key, with the
  // transcript hash as associated data.
  crypto::Kdf(hs.chainKey, ss, &hs.chainKey, &k, nullptr);
  if (!crypto::Seal(AsKey(k), 0, id.pub.data(), 32, hs.hash, msg + 40)) return false;
  MixHash(hs.hash, Bytes(msg + 40, 48));
  // The precomputed static-static secret keys the timestamp seal.
  crypto::Kdf(hs.chainKey, peer.staticStatic, &hs.chainKey, &k, nullptr);
  Tai64n ts = Now();
  if (!crypto::Seal(AsKey(k), 0, ts.data(), ts.size(), hs.hash, msg + 88)) return false;
  MixHash(hs.hash, Bytes(msg + 88, 28));
  crypto::Wipe(ss.data(), ss.size());
  crypto::Wipe(k.data(), k.size());
  hs.localIndex = localIndex;
  hs.state = Handshake::State::kInitiationCreated;
  return true;
}

// Works directly in out.hs, so a failure can leave a partly filled handshake there; only a true
// return marks it kInitiationConsumed.
bool ConsumeInitiation(const Identity& id, const uint8_t* msg,
                       const std::function<const PeerKeys*(const Key&)>& lookup,
                       ConsumedInitiation& out) {
  if (!id.has) return false;
  const Initial& init = InitialState();
  Handshake& hs = out.hs;
  hs.chainKey = init.chainKey;
  hs.hash = crypto::Hash({init.hash, id.pub});
  Key ephPub;
  std::memcpy(ephPub.data(), msg + 8, 32);
  MixKey(hs.chainKey, ephPub);
  MixHash(hs.hash, ephPub);
  Key ss;
  if (!crypto::DH(id.priv, ephPub, ss)) return false;
  Hash32 k;
  crypto::Kdf(hs.chainKey, ss, &hs.chainKey, &k, nullptr);
  if (!crypto::Open(AsKey(k), 0, msg + 40, 48, hs.hash, out.remoteStatic.data())) return false;
  MixHash(hs.hash, Bytes(msg + 40, 48));
  // The peer is looked up only after the static key decrypts, because that key identifies the
  // sender. An unknown key, or a peer without a static-static secret, fails.
  const PeerKeys* peer = lookup(out.remoteStatic);
  if (!peer || !peer->staticStaticOk) return false;
  crypto::Kdf(hs.chainKey, peer->staticStatic, &hs.chainKey, &k, nullptr);
  if (!crypto::Open(AsKey(k), 0, msg + 88, 28, hs.hash, out.timestamp.data())) return false;
  MixHash(hs.hash, Bytes(msg + 88, 28));
  hs.remoteEphemeral = ephPub;
  hs.remoteIndex = LoadLE32(msg + 4);
  hs.state = Handshake::State::kInitiationConsumed;
  crypto::Wipe(ss.data(), ss.size());
  crypto::Wipe(k.data(), k.size());
  return true;
}

// Continues the hash and chaining key left by ConsumeInitiation. It writes the sender index at 4,
// the initiator's index at 8, the ephemeral key at 12..44, and at 44..60 the sealed empty payload,
// which is only its 16-byte tag; MAC1 begins at 60.
bool CreateResponse(const Identity& id, const PeerKeys& peer, Handshake& hs, uint32_t localIndex,
                    uint8_t* msg) {
  (void)id;
  if (hs.state != Handshake::State::kInitiationConsumed) return false;
  StoreLE32(msg + 4, localIndex);
  StoreLE32(msg + 8, hs.remoteIndex);
  hs.localEphemeral = crypto::GeneratePrivateKey();
  Key ephPub;
  if (!crypto::PublicKey(hs.localEphemeral, ephPub)) return false;
  std::memcpy(msg + 12, ephPub.data(), 32);
  MixKey(hs.chainKey, ephPub);
  MixHash(hs.hash, ephPub);
  Key ss;
  // The ephemeral-ephemeral secret comes first, then our ephemeral with their static.
  // ConsumeResponse must mix the same two secrets in the same order.
  if (!crypto::DH(hs.localEphemeral, hs.remoteEphemeral, ss)) return false;
  MixKey(hs.chainKey, ss);
  if (!crypto::DH(hs.localEphemeral, peer.remoteStatic, ss)) return false;
  MixKey(hs.chainKey, ss);
  Hash32 tau, k;
  // The preshared key yields three outputs: the new chaining key, tau (mixed into the hash), and
  // the key that seals the empty payload.
  crypto::Kdf(hs.chainKey, peer.presharedKey, &hs.chainKey, &tau, &k);
  MixHash(hs.hash, tau);
  if (!crypto::Seal(AsKey(k), 0, nullptr, 0, hs.hash, msg + 44)) return false;
  MixHash(hs.hash, Bytes(msg + 44, 16));
  crypto::Wipe(ss.data(), ss.size());
  crypto::Wipe(k.data(), k.size());
  crypto::Wipe(tau.data(), tau.size());
  hs.localIndex = localIndex;
  hs.state = Handshake::State::kResponseCreated;
  return true;
}

// Runs on copies c and h and writes them back only after the tag opens. A damaged or forged
// response therefore leaves hs unchanged, and a genuine response can still follow.
bool ConsumeResponse(const Identity& id, const PeerKeys& peer, Handshake& hs, const uint8_t* msg) {
  if (hs.state != Handshake::State::kInitiationCreated || LoadLE32(msg + 8) != hs.localIndex)
    return false;
  Hash32 c = hs.chainKey, h = hs.hash;
  Key ephPub;
  std::memcpy(ephPub.data(), msg + 12, 32);
  MixKey(c, ephPub);
  MixHash(h, ephPub);
  Key ss;
  if (!crypto::DH(hs.localEphemeral, ephPub, ss)) return false;
  MixKey(c, ss);
  // Our static private key with their ephemeral matches the responder's DH of its ephemeral with
  // our static.
  if (!crypto::DH(id.priv, ephPub, ss)) return false;
  MixKey(c, ss);
  Hash32 tau, k;
  crypto::Kdf(c, peer.presharedKey, &c, &tau, &k);
  MixHash(h, tau);
  uint8_t empty[1];
  if (!crypto::Open(AsKey(k), 0, msg + 44, 16, h, empty)) return false;
  MixHash(h, Bytes(msg + 44, 16));
  hs.chainKey = c;
  hs.hash = h;
  hs.remoteEphemeral = ephPub;
  hs.remoteIndex = LoadLE32(msg + 4);
  hs.state = Handshake::State::kResponseConsumed;
  crypto::Wipe(ss.data(), ss.size());
  crypto::Wipe(k.data(), k.size());
  return true;
}

// Splits the final chaining key with empty input. The first output is the initiator's send key and
// the responder's receive key; the second is the reverse. Only the two indices survive the Clear.
void DeriveKeys(Handshake& hs, bool initiator, Key& send, Key& recv) {
  Hash32 a, b;
  crypto::Kdf(hs.chainKey, {}, &a, &b, nullptr);
  send = AsKey(initiator ? a : b);
  recv = AsKey(initiator ? b : a);
  crypto::Wipe(a.data(), a.size());
  crypto::Wipe(b.data(), b.size());
  uint32_t local = hs.localIndex, remote = hs.remoteIndex;
  hs.Clear();
  hs.localIndex = local;
  hs.remoteIndex = remote;
}

void CookieGenerator::Init(const Key& peerPublic) {
  std::lock_guard lock(mu_);
  mac1Key_ = crypto::Hash({Str(kLabelMac1), peerPublic});
  cookieKey_ = crypto::Hash({Str(kLabelCookie), peerPublic});
  hasCookie_ = false;
  hasLastMac1_ = false;
}

// MAC1 covers every byte before it, and MAC2 every byte before it including MAC1; for a 148-byte
// initiation these are offsets 116 and 132. MAC1 is kept because a cookie reply is sealed with it
// as associated data.
void CookieGenerator::AddMacs(uint8_t* msg, size_t len, int64_t nowNs) {
  std::lock_guard lock(mu_);
  size_t mac1At = len - 32, mac2At = len - 16;
  crypto::Mac16 m1 = crypto::Mac(mac1Key_, {Bytes(msg, mac1At)});
  std::memcpy(msg + mac1At, m1.data(), 16);
  lastMac1_ = m1;
  hasLastMac1_ = true;
  if (hasCookie_ && nowNs - cookieTime_ < kCookieLifetimeNs) {
    crypto::Mac16 m2 = crypto::Mac(cookie_, {Bytes(msg, mac2At)});
    std::memcpy(msg + mac2At, m2.data(), 16);
  } else {
    std::memset(msg + mac2At, 0, 16);
  }
}

// Reads the 24-byte nonce at 8 and the sealed cookie at 32..64. Dropping the stored MAC1 on
// success allows one accepted reply per MAC1 sent.
bool CookieGenerator::ConsumeReply(const uint8_t* msg, int64_t nowNs) {
  std::lock_guard lock(mu_);
  if (!hasLastMac1_) return false;
  crypto::Mac16 cookie;
  if (!crypto::XOpen(AsKey(cookieKey_), msg + 8, msg + 32, 32, lastMac1_, cookie.data()))
    return false;
  cookie_ = cookie;
  cookieTime_ = nowNs;
  hasCookie_ = true;
  hasLastMac1_ = false;
  return true;
}

void CookieChecker::Init(const Identity& id) {
  std::lock_guard lock(mu_);
  mac1Key_ = id.mac1Key;
  cookieKey_ = id.cookieKey;
}

// The key is copied under the lock; the MAC is computed outside it.
bool CookieChecker::CheckMac1(const uint8_t* msg, size_t len) const {
  Hash32 key;
  {
    std::lock_guard lock(mu_);
    key = mac1Key_;
  }
  crypto::Mac16 m = crypto::Mac(key, {Bytes(msg, len - 32)});
  return crypto::Equal(m.data(), msg + len - 32, 16);
}

// A cookie is a MAC of the sender's address bytes under the secret. INT64_MIN means no secret yet,
// and replacing the secret makes older cookies stop matching.
crypto::Mac16 CookieChecker::Cookie(const uint8_t* addr, size_t addrLen, int64_t nowNs) {
  std::lock_guard lock(mu_);
  if (secretTime_ == INT64_MIN || nowNs - secretTime_ >= kCookieLifetimeNs) {
    crypto::RandomBytes(secret_.data(), secret_.size());
    secretTime_ = nowNs;
  }
  return crypto::Mac(secret_, {Bytes(addr, addrLen)});
}

bool CookieChecker::CheckMac2(const uint8_t* msg, size_t len, const uint8_t* addr, size_t addrLen,
                              int64_t nowNs) {
  crypto::Mac16 cookie = Cookie(addr, addrLen, nowNs);
  crypto::Mac16 m = crypto::Mac(cookie, {Bytes(msg, len - 16)});
  return crypto::Equal(m.data(), msg + len - 16, 16);
}

// Writes the receiver index at 4, a random nonce at 8..32, and the 16-byte cookie sealed at 32
// with a 16-byte tag, ending at 64. The associated data is the message's MAC1, which is what the
// generator kept as lastMac1_.
void CookieChecker::CreateReply(const uint8_t* msg, size_t len, uint32_t receiver,
                                const uint8_t* addr, size_t addrLen, int64_t nowNs, uint8_t* out) {
  crypto::Mac16 cookie = Cookie(addr, addrLen, nowNs);
  Hash32 key;
  {
    std::lock_guard lock(mu_);
    key = cookieKey_;
  }
  StoreLE32(out + 4, receiver);
  crypto::RandomBytes(out + 8, 24);
  crypto::XSeal(AsKey(key), out + 8, cookie.data(), 16, Bytes(msg + len - 32, 16), out + 32);
}

}  // namespace device::noise

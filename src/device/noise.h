#pragma once
// WireGuard's Noise_IKpsk2 handshake, its MAC1/MAC2 and cookie replies. Messages here are the
// bare protocol messages (without any AmneziaWG prefix); their 4-byte type field is written by
// the caller's choice of header value and is covered by the MACs.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "device/amnezia.h"
#include "device/crypto.h"

namespace device::noise {

using crypto::Hash32;
using crypto::Key;

// Message layouts.
constexpr size_t kInitLen = 148, kInitMac1 = 116, kInitMac2 = 132;
constexpr size_t kRespLen = 92, kRespMac1 = 60, kRespMac2 = 76;
constexpr size_t kCookieReplyLen = 64;
constexpr size_t kTransportHeaderLen = 16;
using Tai64n = std::array<uint8_t, 12>;

Tai64n Now();

struct Identity {
  Key priv{}, pub{};
  bool has = false;
  Hash32 mac1Key{};    // for MAC1 of messages sent to us
  Hash32 cookieKey{};  // encrypts our cookie replies
  void Set(const Key& privateKey);
};

// What a peer's handshake needs of its static keys.
struct PeerKeys {
  Key remoteStatic{};
  Key presharedKey{};
  Key staticStatic{};  // DH(our static, their static), precomputed
  bool staticStaticOk = false;
};

struct Handshake {
  enum class State {
    kZeroed,
    kInitiationCreated,
    kInitiationConsumed,
    kResponseCreated,
    kResponseConsumed
  };
  State state = State::kZeroed;
  Hash32 hash{}, chainKey{};
  Key localEphemeral{}, remoteEphemeral{};
  uint32_t localIndex = 0, remoteIndex = 0;
  void Clear();
};

// Fills msg[0..148) except the type field and the MACs.
bool CreateInitiation(const Identity& id, const PeerKeys& peer, Handshake& hs, uint32_t localIndex,
                      uint8_t* msg);

struct ConsumedInitiation {
  Key remoteStatic{};
  Tai64n timestamp{};
  Handshake hs;
};
// Decrypts an initiation; `lookup` gives the keys of the peer with the decrypted static key
// (nullptr when unknown). The caller checks the timestamp against the peer's last one.
bool ConsumeInitiation(const Identity& id, const uint8_t* msg,
                       const std::function<const PeerKeys*(const Key&)>& lookup,
                       ConsumedInitiation& out);

// Fills msg[0..92) except type and MACs; hs must be in kInitiationConsumed.
bool CreateResponse(const Identity& id, const PeerKeys& peer, Handshake& hs, uint32_t localIndex,
                    uint8_t* msg);
// hs must be in kInitiationCreated and match the response's receiver index.
bool ConsumeResponse(const Identity& id, const PeerKeys& peer, Handshake& hs, const uint8_t* msg);

// Transport keys after a complete handshake; clears the handshake.
void DeriveKeys(Handshake& hs, bool initiator, Key& send, Key& recv);

// The sender side of MAC1/MAC2 and cookies, one per peer.
class CookieGenerator {
 public:
  void Init(const Key& peerPublic);
  // Writes MAC1 and (when a fresh cookie is known) MAC2 of a message of `len` bytes.
  void AddMacs(uint8_t* msg, size_t len, int64_t nowNs);
  // Accepts a cookie reply answering our last MAC1.
  bool ConsumeReply(const uint8_t* msg, int64_t nowNs);

 private:
  std::mutex mu_;
  Hash32 mac1Key_{}, cookieKey_{};
  crypto::Mac16 cookie_{};
  int64_t cookieTime_ = 0;
  bool hasCookie_ = false;
  crypto::Mac16 lastMac1_{};
  bool hasLastMac1_ = false;
};

// The receiver side: checks MACs and makes cookie replies; one per device.
class CookieChecker {
 public:
  void Init(const Identity& id);
  bool CheckMac1(const uint8_t* msg, size_t len) const;
  bool CheckMac2(const uint8_t* msg, size_t len, const uint8_t* addr, size_t addrLen,
                 int64_t nowNs);
  // A cookie reply (64 bytes, type field left to the caller) to a message from addr.
  void CreateReply(const uint8_t* msg, size_t len, uint32_t receiver, const uint8_t* addr,
                   size_t addrLen, int64_t nowNs, uint8_t* out);

 private:
  crypto::Mac16 Cookie(const uint8_t* addr, size_t addrLen, int64_t nowNs);
  mutable std::mutex mu_;
  Hash32 mac1Key_{}, cookieKey_{};
  Key secret_{};
  int64_t secretTime_ = INT64_MIN;
};

}  // namespace device::noise

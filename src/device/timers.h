#pragma once
// The protocol's per-peer timers as plain state over a clock value, so that the decisions can be
// tested without waiting: the device feeds events and asks which timers are due.

#include <cstdint>

namespace device {

// Durations in nanoseconds. The defaults are the protocol's; tests may shorten them.
struct Timing {
  int64_t rekeyAfterTime = 120'000'000'000;
  int64_t rejectAfterTime = 180'000'000'000;
  int64_t rekeyAttemptTime = 90'000'000'000;
  int64_t rekeyTimeout = 5'000'000'000;
  int64_t keepaliveTimeout = 10'000'000'000;
  uint64_t rekeyAfterMessages = uint64_t(1) << 60;
  uint64_t rejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
  int MaxHandshakeAttempts() const { return int(rekeyAttemptTime / rekeyTimeout); }
};

class PeerTimers {
 public:
  enum Action : unsigned {
    kNone = 0,
    kRetransmitHandshake = 1,  // send the initiation again
    kGiveUp = 2,               // stop trying; drop staged packets
    kSendKeepalive = 4,
    kNewHandshake = 8,  // data went out but nothing came back
    kZeroKeys = 16,     // forget all session keys
    kPersistentKeepalive = 32,
  };

  explicit PeerTimers(const Timing* timing = nullptr);
  void SetTiming(const Timing* timing) { t_ = timing; }

  void DataSent(int64_t now, int64_t jitter);
  void DataReceived(int64_t now);
  void AnyAuthenticatedPacketSent();
  void AnyAuthenticatedPacketReceived();
  void AnyAuthenticatedPacketTraversal(int64_t now, int persistentKeepaliveSec);
  void HandshakeInitiated(int64_t now, int64_t jitter);
  void HandshakeComplete();
  void SessionDerived(int64_t now);
  void Stop();

  // The actions that are due at `now`; their timers are disarmed (or re-armed) as the protocol
  // says. `jitter` is added to any handshake timer re-armed here.
  unsigned Expire(int64_t now, int persistentKeepaliveSec, int64_t jitter);

  int HandshakeAttempts() const { return attempts_; }
  void ResetAttempts() { attempts_ = 0; }
  bool RetransmitPending() const { return retransmit_ != 0; }
  bool KeepalivePending() const { return keepalive_ != 0; }
  bool NewHandshakePending() const { return newHandshake_ != 0; }
  bool ZeroKeysPending() const { return zeroKeys_ != 0; }

 private:
  const Timing* t_;
  int64_t retransmit_ = 0, keepalive_ = 0, newHandshake_ = 0, zeroKeys_ = 0,
          persistent_ = 0;  // 0 = off
  bool needAnotherKeepalive_ = false;
  int attempts_ = 0;
};

}  // namespace device

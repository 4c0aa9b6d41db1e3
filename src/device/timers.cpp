/*
 * Keeps each timer as an absolute deadline in nanoseconds, with 0 meaning off. Event methods arm
 * or cancel deadlines, and Expire reports the ones at or past now and disarms or re-arms them. Arm
 * turns a deadline of 0 into 1 so it still counts as armed.
 */
#include "device/timers.h"

namespace device {
namespace {
const Timing kDefaultTiming;
bool Due(int64_t deadline, int64_t now) {
  return deadline != 0 && now >= deadline;
}
int64_t Arm(int64_t at) {
  return at == 0 ? 1 : at;
}
}  // namespace

PeerTimers::PeerTimers(const Timing* timing) : t_(timing ? timing : &kDefaultTiming) {}

void PeerTimers::DataSent(int64_t now, int64_t jitter) {
  // Only the first send without a reply arms it; later sends keep the earlier deadline.
  if (!newHandshake_) newHandshake_ = Arm(now + t_->keepaliveTimeout + t_->rekeyTimeout + jitter);
}

void PeerTimers::DataReceived(int64_t now) {
  // Data received while a keepalive is already pending makes Expire arm one more after that one
  // fires.
  if (!keepalive_) {
    keepalive_ = Arm(now + t_->keepaliveTimeout);
  } else {
    needAnotherKeepalive_ = true;
  }
}

void PeerTimers::AnyAuthenticatedPacketSent() {
  keepalive_ = 0;
}

void PeerTimers::AnyAuthenticatedPacketReceived() {
  newHandshake_ = 0;
}

void PeerTimers::AnyAuthenticatedPacketTraversal(int64_t now, int pka) {
  if (pka > 0) persistent_ = Arm(now + int64_t(pka) * 1'000'000'000);
}

void PeerTimers::HandshakeInitiated(int64_t now, int64_t jitter) {
  retransmit_ = Arm(now + t_->rekeyTimeout + jitter);
}

void PeerTimers::HandshakeComplete() {
  retransmit_ = 0;
  attempts_ = 0;
}

void PeerTimers::SessionDerived(int64_t now) {
  zeroKeys_ = Arm(now + 3 * t_->rejectAfterTime);
}

void PeerTimers::Stop() {
  retransmit_ = keepalive_ = newHandshake_ = zeroKeys_ = persistent_ = 0;
  needAnotherKeepalive_ = false;
  attempts_ = 0;
}

unsigned PeerTimers::Expire(int64_t now, int pka, int64_t jitter) {
  unsigned actions = kNone;
  if (Due(retransmit_, now)) {
    retransmit_ = 0;
    // With the default timing the limit is 90 s / 5 s = 18 retransmits. After that, a pending
    // keepalive is cancelled and key zeroing is scheduled unless it is already set.
    if (attempts_ >= t_->MaxHandshakeAttempts()) {
      actions |= kGiveUp;
      keepalive_ = 0;
      if (!zeroKeys_) zeroKeys_ = Arm(now + 3 * t_->rejectAfterTime);
    } else {
      attempts_++;
      actions |= kRetransmitHandshake;
      retransmit_ = Arm(now + t_->rekeyTimeout + jitter);
    }
  }
  if (Due(keepalive_, now)) {
    keepalive_ = 0;
    actions |= kSendKeepalive;
    if (needAnotherKeepalive_) {
      needAnotherKeepalive_ = false;
      keepalive_ = Arm(now + t_->keepaliveTimeout);
    }
  }
  if (Due(newHandshake_, now)) {
    newHandshake_ = 0;
    actions |= kNewHandshake;
  }
  if (Due(zeroKeys_, now)) {
    zeroKeys_ = 0;
    actions |= kZeroKeys;
  }
  if (Due(persistent_, now)) {
    persistent_ = 0;
    // The timer still disarms if persistent keepalive was switched off in the meantime, but no
    // action is reported.
    if (pka > 0) actions |= kPersistentKeepalive;
  }
  return actions;
}

}  // namespace device

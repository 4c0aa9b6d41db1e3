/*
 * Tests ReplayWindow, which accepts each message counter at most once inside a window behind the
 * highest counter seen. It also tests PeerTimers, which records protocol events stamped in
 * nanoseconds. Expire(now, ...) returns a bitmask of the actions that are due. A Timing object,
 * when passed in, replaces the default intervals, and the persistent-keepalive interval is given
 * both to the traversal event and to each Expire call.
 */
#include <gtest/gtest.h>

#include "device/replay.h"
#include "device/timers.h"

namespace device {
namespace {

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.Accept(0));
  // A repeat of a counter already accepted is refused.
  EXPECT_FALSE(w.Accept(0));
  EXPECT_TRUE(w.Accept(5));
  EXPECT_TRUE(w.Accept(3)) << "reordered but new";
  EXPECT_FALSE(w.Accept(3));
  // The jump to 1000 slides the window forward. 999 and 4, both never seen, are still inside it.
  EXPECT_TRUE(w.Accept(1000));
  EXPECT_TRUE(w.Accept(999));
  EXPECT_TRUE(w.Accept(4));
  EXPECT_TRUE(w.Accept(5000));
  // Further back than the window: refused even though never seen.
  EXPECT_FALSE(w.Accept(5000 - ReplayWindow::kWindowSize - 1));
  EXPECT_TRUE(w.Accept(5000 - ReplayWindow::kWindowSize + 1));
  EXPECT_FALSE(w.Check(5000));
  EXPECT_TRUE(w.Check(4999));
}

TEST(ReplayWindow, SlidingFarAheadForgetsOldBits) {
  ReplayWindow w;
  for (uint64_t c = 0; c < 3000; c++) ASSERT_TRUE(w.Accept(c));
  ASSERT_TRUE(w.Accept(100000));
  // Counters that map to the same bit positions as old ones are new again only inside the window.
  for (uint64_t c = 100000 - 1900; c < 100000; c += 37) EXPECT_TRUE(w.Accept(c)) << c;
  // The second pass over the same counters finds each of them recorded.
  for (uint64_t c = 100000 - 1900; c < 100000; c += 37) EXPECT_FALSE(w.Accept(c)) << c;
  // A counter at kRejectAfterMessages is refused regardless of the window.
  EXPECT_FALSE(w.Accept(ReplayWindow::kRejectAfterMessages));
}

TEST(ReplayWindow, EveryCounterOnceUnderShuffledDelivery) {
  ReplayWindow w;
  // Blocks of 64 delivered in reverse: all accepted once, duplicates refused.
  for (uint64_t base = 0; base < 64 * 50; base += 64) {
    // Each block of 64 arrives highest counter first.
    for (int k = 63; k >= 0; k--) ASSERT_TRUE(w.Accept(base + uint64_t(k)));
    for (int k = 0; k < 64; k++) ASSERT_FALSE(w.Accept(base + uint64_t(k)));
  }
}

// Timestamps and Timing fields are in nanoseconds.
constexpr int64_t kSec = 1'000'000'000;

TEST(PeerTimers, RetransmitsThenGivesUp) {
  Timing t;
  PeerTimers pt(&t);
  int64_t now = 0;
  pt.HandshakeInitiated(now, 0);
  int retransmits = 0;
  unsigned a = 0;
  for (now = 0; now < 200 * kSec; now += kSec / 10) {
    // Polls every 100 ms and stops as soon as kGiveUp is in the returned mask.
    a = pt.Expire(now, 0, 0);
    if (a & PeerTimers::kRetransmitHandshake) retransmits++;
    if (a & PeerTimers::kGiveUp) break;
  }
  EXPECT_EQ(retransmits, t.MaxHandshakeAttempts());
  EXPECT_TRUE(a & PeerTimers::kGiveUp);
  // 18 retransmits 5 s apart after the first send: given up at about 95 s (rekey attempt time).
  EXPECT_NEAR(double(now) / kSec, 95.0, 0.2);
  // Giving up leaves key zeroing pending.
  EXPECT_TRUE(pt.ZeroKeysPending());
}

TEST(PeerTimers, HandshakeCompleteStopsRetransmits) {
  PeerTimers pt;
  // The second argument adds 100 ms of jitter to the first retransmit deadline, moving it from 5 s
  // to 5.1 s.
  pt.HandshakeInitiated(0, 100'000'000);
  EXPECT_EQ(pt.Expire(5 * kSec, 0, 0), 0u) << "jitter delays the first retransmit";
  EXPECT_EQ(pt.Expire(5 * kSec + 100'000'000, 0, 0), unsigned(PeerTimers::kRetransmitHandshake));
  // Completion resets the attempt count and drops the retransmit deadline, so nothing fires even
  // at 60 s.
  pt.HandshakeComplete();
  EXPECT_EQ(pt.HandshakeAttempts(), 0);
  EXPECT_EQ(pt.Expire(60 * kSec, 0, 0), 0u);
}

TEST(PeerTimers, DataWithoutAnswerAsksForNewHandshake) {
  PeerTimers pt;
  pt.DataSent(0, 0);
  pt.DataSent(3 * kSec, 0);  // does not push the deadline out
  EXPECT_EQ(pt.Expire(14 * kSec, 0, 0), 0u);
  // The deadline is 15 s after the first unanswered DataSent at 0 s. The second call at 3 s left
  // it alone.
  EXPECT_EQ(pt.Expire(15 * kSec, 0, 0), unsigned(PeerTimers::kNewHandshake));
  // An authenticated packet in time cancels it.
  pt.DataSent(20 * kSec, 0);
  // The authenticated receipt cancels the new-handshake deadline armed by the send at 20 s.
  pt.AnyAuthenticatedPacketReceived();
  EXPECT_EQ(pt.Expire(40 * kSec, 0, 0), 0u);
}

TEST(PeerTimers, KeepaliveAfterReceivedDataUnlessWeSentSomething) {
  PeerTimers pt;
  pt.DataReceived(0);
  // A keepalive is due 10 s after received data if nothing was sent back.
  EXPECT_EQ(pt.Expire(10 * kSec, 0, 0), unsigned(PeerTimers::kSendKeepalive));
  pt.DataReceived(20 * kSec);
  // Sending any authenticated packet cancels the keepalive armed at 20 s.
  pt.AnyAuthenticatedPacketSent();
  EXPECT_EQ(pt.Expire(31 * kSec, 0, 0), 0u);
  // Data received while the keepalive is pending asks for one more.
  pt.DataReceived(40 * kSec);
  pt.DataReceived(45 * kSec);
  // Data at 40 s arms a keepalive for 50 s. The data at 45 s, arriving while it was pending, asks
  // for one more at 60 s, and after that nothing further is due.
  EXPECT_EQ(pt.Expire(50 * kSec, 0, 0), unsigned(PeerTimers::kSendKeepalive));
  EXPECT_EQ(pt.Expire(60 * kSec, 0, 0), unsigned(PeerTimers::kSendKeepalive));
  EXPECT_EQ(pt.Expire(90 * kSec, 0, 0), 0u);
}

TEST(PeerTimers, PersistentKeepaliveAndKeyExpiry) {
  PeerTimers pt;
  pt.AnyAuthenticatedPacketTraversal(0, 25);
  EXPECT_EQ(pt.Expire(24 * kSec, 25, 0), 0u);
  // The persistent keepalive is due one interval (25 s) after the last authenticated traversal.
  EXPECT_EQ(pt.Expire(25 * kSec, 25, 0), unsigned(PeerTimers::kPersistentKeepalive));
  pt.AnyAuthenticatedPacketTraversal(30 * kSec, 25);
  // The keepalive armed at 30 s would be due at 55 s, but Expire is given an interval of 0.
  EXPECT_EQ(pt.Expire(55 * kSec, 0, 0), 0u) << "switched off meanwhile";
  pt.SessionDerived(0);
  // Keys are to be zeroed 540 s after the session was derived, not a second earlier.
  EXPECT_EQ(pt.Expire(539 * kSec, 0, 0), 0u);
  EXPECT_EQ(pt.Expire(540 * kSec, 0, 0), unsigned(PeerTimers::kZeroKeys));
}

TEST(PeerTimers, ShortenedTimingIsHonoured) {
  Timing t;
  // With a 0.1 s rekey timeout and a 1 s attempt time, ten retransmits fit before giving up.
  t.rekeyTimeout = kSec / 10;
  t.rekeyAttemptTime = kSec;
  PeerTimers pt(&t);
  pt.HandshakeInitiated(0, 0);
  int n = 0;
  for (int64_t now = 0; now <= 2 * kSec; now += kSec / 100) {
    if (pt.Expire(now, 0, 0) & PeerTimers::kRetransmitHandshake) n++;
  }
  EXPECT_EQ(n, 10);
}

}  // namespace
}  // namespace device

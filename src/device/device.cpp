#include "device/device.h"

#include "platform/sockets.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "common/format.h"
#include "device/device_impl.h"
#include "platform/per_thread.h"

namespace device {
namespace {

// Packet buffers: the payload is read at kHead so that the transport header, the AmneziaWG
// prefix and the obfuscation header can be written in front of it without copying.
constexpr size_t kSlotSize = 8192;
constexpr size_t kHead = Obfuscator::kHeaderLen + awglimits::kMaxSize + noise::kTransportHeaderLen;
constexpr size_t kMaxPacket = kSlotSize - kHead - 16 - crypto::kTagLen - Obfuscator::kMaxPadding;
constexpr int kBatch = 64;
constexpr size_t kMaxStaged = 128;
constexpr int64_t kInitiationRate = 20'000'000;  // at most one initiation per peer per 20 ms
constexpr int kPollMs = 100;

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall-clock time, used for handshake timestamps that are reported; the steady clock has no
// calendar meaning.
int64_t WallNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Pads the last MTU-sized piece up to a multiple of 16, but never past the MTU. With mtu 1420: len
// 100 gives 112; len 1419 rounds to 1424, is capped and gives 1420; len 3000 gives last 160 and
// returns 3000. With mtu 0, len is simply rounded up to a multiple of 16.
size_t PaddedSize(size_t len, size_t mtu) {
  size_t last = len;
  if (mtu == 0) return (last + 15) & ~size_t(15);
  if (last > mtu) last %= mtu;
  size_t padded = (last + 15) & ~size_t(15);
  if (padded > mtu) padded = mtu;
  return len + (padded - last);
}

}  // namespace

size_t ObfuscatedSegmentLimit(size_t mtu) {
  // The padded packet plus the layer's growth must stay within the plain packet's size at the
  // tunnel MTU, the size the link was chosen for.
  if (mtu <= Obfuscator::kMaxGrowth + 16) return 0;
  // The MTU minus the layer's largest growth, rounded down to a multiple of 16. A return of 0
  // means no limit can be derived.
  return (mtu - Obfuscator::kMaxGrowth) & ~size_t(15);
}

namespace {

// The length the IP header claims, or 0 when it is not a plausible IPv4/IPv6 packet.
size_t IpLength(const uint8_t* p, size_t len) {
  // IPv4 carries its total length in bytes 2–3. IPv6 carries only the payload length in bytes 4–5,
  // so the 40-byte fixed header is added.
  if (len >= 20 && (p[0] >> 4) == 4) return (size_t(p[2]) << 8) | p[3];
  if (len >= 40 && (p[0] >> 4) == 6) return 40 + ((size_t(p[4]) << 8) | p[5]);
  return 0;
}

}  // namespace

int64_t ErrnoOf(const common::Error& e) {
  if (const IpcError* ie = e.As<IpcError>()) return ie->code;
  return -5;  // EIO
}

int64_t Device::Impl::Now() const {
  // opt.clock, when set, replaces the steady clock in every timing decision that goes through Now.
  return opt.clock ? opt.clock() : SteadyNow();
}

int64_t Device::Impl::Jitter() const {
  // A random delay from 0 to 333 ms, expressed in nanoseconds.
  return int64_t(Obfuscator::RandomBelow(334)) * 1'000'000;
}

// ---- index table ----

uint32_t Device::Impl::NewIndex(const std::shared_ptr<Peer>& p, std::shared_ptr<Keypair> kp) {
  // Draws random indices until one is non-zero and unused. Zero is reserved to mean "no index":
  // DropIndex ignores it and hsIndex 0 means no pending handshake. An entry with a null keypair
  // marks a handshake still in progress.
  std::lock_guard lock(indexMu);
  for (;;) {
    uint32_t idx;
    crypto::RandomBytes(reinterpret_cast<uint8_t*>(&idx), sizeof(idx));
    if (idx == 0 || index.count(idx)) continue;
    index[idx] = IndexEntry{p, std::move(kp)};
    return idx;
  }
}

void Device::Impl::DropIndex(uint32_t idx) {
  if (idx == 0) return;
  std::lock_guard lock(indexMu);
  index.erase(idx);
}

// Removes the index first so that no new packet can find the keypair. Threads already holding the
// shared_ptr keep the object alive until they finish.
void Device::Impl::DropKeypair(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  DropIndex(kp->localIndex);
  kp.reset();
}

// Drops all three keypair slots and any pending handshake, along with their indices, under the
// peer lock.
void Device::Impl::ZeroKeys(Peer& p) {
  std::lock_guard lock(p.mu);
  DropKeypair(p.current);
  DropKeypair(p.previous);
  DropKeypair(p.next);
  DropIndex(p.hsIndex);
  p.hsIndex = 0;
  p.hs.Clear();
}

// ---- routing ----

Peer* Device::Impl::Route(const uint8_t* pkt, size_t len, bool source) const {
  int family;
  const uint8_t* ip;
  // With source set, the sender's address is read (offset 12 for IPv4, 8 for IPv6); otherwise the
  // destination (16 or 24). The first matching table entry wins, so the table's order decides
  // between overlapping prefixes.
  if (len >= 20 && (pkt[0] >> 4) == 4) {
    family = AF_INET;
    ip = pkt + (source ? 12 : 16);
  } else if (len >= 40 && (pkt[0] >> 4) == 6) {
    family = AF_INET6;
    ip = pkt + (source ? 8 : 24);
  } else {
    return nullptr;
  }
  for (const AllowedEntry& e : table) {
    if (e.prefix.family == family && e.prefix.Contains(ip)) return e.peer;
  }
  return nullptr;
}

// ---- sending ----

void Device::Impl::SendRaw(const Endpoint& to, const uint8_t* data, size_t len,
                           const Obfuscator::State& ob) {
  uint8_t buf[Obfuscator::kHeaderLen + 2 * awglimits::kMaxSpecialLen + Obfuscator::kMaxPadding];
  // Oversized data is dropped without sending anything.
  if (len > awglimits::kMaxSpecialLen * 2) return;
  if (!ob.enabled) {
    bind->Send(to, data, len);
    return;
  }
  std::memcpy(buf + Obfuscator::kHeaderLen, data, len);
  // WrapInPlace expects the data to start kHeaderLen bytes into the buffer. When it returns
  // nothing, the datagram is not sent.
  auto n = Obfuscator::WrapInPlace(ob, buf, len, sizeof(buf));
  if (n) bind->Send(to, buf, *n);
}

void Device::Impl::SendMessage(const Endpoint& to, MsgType t, const uint8_t* msg, size_t len,
                               const Obfuscator::State& ob) {
  uint8_t buf[awglimits::kMaxSize + noise::kInitLen];
  // Each message type has its own random prefix length, s[t]; a length of 0 sends the message
  // bare.
  size_t prefix = awg.s[int(t)];
  crypto::RandomBytes(buf, prefix);
  std::memcpy(buf + prefix, msg, len);
  SendRaw(to, buf, prefix + len, ob);
}

void Device::Impl::SendInitiation(Peer& p, bool retry) {
  Obfuscator::State ob = obfs.Snapshot();
  int64_t now = Now();
  uint8_t msg[noise::kInitLen];
  Endpoint ep;
  {
    std::lock_guard lock(p.mu);
    // A fresh handshake resets the attempt counter; retransmissions keep counting against it.
    if (!retry) p.timers.ResetAttempts();
    // Rate limit: no new initiation is sent within rekeyTimeout of the last one.
    if (now - p.lastHandshakeSent < opt.timing.rekeyTimeout) return;
    if (!p.endpoint.Valid() || !identity.has) return;
    p.lastHandshakeSent = now;
    // The previous pending index is replaced. The new entry has a null keypair, which is what
    // HandleResponse requires.
    DropIndex(p.hsIndex);
    uint32_t idx = NewIndex(p.shared_from_this(), nullptr);
    p.hsIndex = idx;
    StoreLE32(msg, awg.DrawHeader(MsgType::kInitiation));
    if (!noise::CreateInitiation(identity, p.keys, p.hs, idx, msg)) {
      DropIndex(idx);
      p.hsIndex = 0;
      return;
    }
    // The MACs are added only after the message is complete, because they are computed over it.
    p.cookies.AddMacs(msg, sizeof(msg), now);
    p.timers.AnyAuthenticatedPacketTraversal(now, p.pka);
    p.timers.AnyAuthenticatedPacketSent();
    p.timers.HandshakeInitiated(now, Jitter());
    ep = p.endpoint;
  }
  // Cover traffic first: the special datagrams in order, then the junk.
  uint32_t unixTime = uint32_t(time(nullptr));
  for (const auto& tmpl : awg.i) {
    if (!tmpl) continue;
    std::string d = tmpl->Generate(unixTime);
    SendRaw(ep, reinterpret_cast<const uint8_t*>(d.data()), d.size(), ob);
  }
  uint8_t junk[awglimits::kMaxSize];
  for (uint32_t k = 0; k < awg.jc; k++) {
    // Junk length is uniform in [jmin, jmax]. For example, jmin 40 and jmax 70 give 40 + a value
    // from 0 to 30.
    size_t n = awg.jmin + Obfuscator::RandomBelow(uint16_t(awg.jmax - awg.jmin + 1));
    crypto::RandomBytes(junk, n);
    SendRaw(ep, junk, n, ob);
  }
  SendMessage(ep, MsgType::kInitiation, msg, sizeof(msg), ob);
}

// Returns false only when there is no usable session (no current keypair, keypair too old, no
// endpoint or counter exhausted), so the caller can stage the packet and start a handshake.
// Packets sent or dropped count as true.
bool Device::Impl::SendTransportNow(Peer& p, const uint8_t* pkt, size_t len) {
  struct SendSlot {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kSlotSize);
  };
  std::vector<uint8_t>& slot = platform::PerThread<SendSlot>().bytes;
  if (len > kMaxPacket) return true;  // cannot be sent; drop it
  int64_t now = Now();
  std::shared_ptr<Keypair> kp;
  Endpoint ep;
  uint64_t counter = 0;
  bool rekey = false;
  {
    std::lock_guard lock(p.mu);
    kp = p.current;
    if (!kp || now - kp->created >= opt.timing.rejectAfterTime || !p.endpoint.Valid()) return false;
    // The counter is reserved atomically before the limit check, so each message gets a unique
    // nonce even when several threads send at once.
    counter = kp->sendCounter.fetch_add(1);
    if (counter >= opt.timing.rejectAfterMessages) return false;
    ep = p.endpoint;
    if (len > 0 && !p.timers.NewHandshakePending()) p.timers.DataSent(now, Jitter());
    p.timers.AnyAuthenticatedPacketTraversal(now, p.pka);
    p.timers.AnyAuthenticatedPacketSent();
    // Only the side that initiated the session starts a rekey, either after rekeyAfterTime or
    // after rekeyAfterMessages.
    rekey = kp->initiator && (now - kp->created >= opt.timing.rekeyAfterTime ||
                              counter >= opt.timing.rekeyAfterMessages);
  }
  uint8_t* payload = slot.data() + kHead;
  if (len) std::memcpy(payload, pkt, len);
  size_t padded = PaddedSize(len, size_t(tun->MTU()));
  std::memset(payload + len, 0, padded - len);
  uint8_t* hdr = payload - noise::kTransportHeaderLen;
  StoreLE32(hdr, awg.DrawHeader(MsgType::kTransport));
  StoreLE32(hdr + 4, kp->remoteIndex);
  StoreLE64(hdr + 8, counter);
  // A seal failure counts as handled: the packet is dropped, not staged.
  if (!crypto::Seal(kp->send, counter, payload, padded, {}, payload)) return true;
  size_t prefix = awg.s[3];
  uint8_t* start = hdr - prefix;
  crypto::RandomBytes(start, prefix);
  size_t dlen = prefix + noise::kTransportHeaderLen + padded + crypto::kTagLen;
  Obfuscator::State ob = obfs.Snapshot();
  if (ob.enabled) {
    uint8_t* base = start - Obfuscator::kHeaderLen;
    // The wrap may grow the datagram up to the end of this thread's slot.
    auto n = Obfuscator::WrapInPlace(ob, base, dlen, size_t(slot.data() + slot.size() - base));
    if (n) bind->Send(ep, base, *n);
  } else {
    bind->Send(ep, start, dlen);
  }
  p.txBytes += dlen;
  // Runs after p.mu has been released, because SendInitiation locks it itself.
  if (rekey) SendInitiation(p, false);
  return true;
}

void Device::Impl::SendStaged(Peer& p) {
  // The queue is moved out under the lock and then sent without it, so new packets can be staged
  // meanwhile.
  std::deque<std::string> q;
  {
    std::lock_guard lock(p.mu);
    q.swap(p.staged);
  }
  while (!q.empty()) {
    const std::string& pkt = q.front();
    if (!SendTransportNow(p, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size())) {
      {
        std::lock_guard lock(p.mu);
        // On failure, the unsent packets, including the one that failed, are pushed back to the
        // front starting from the back, which keeps their order ahead of newer packets. For
        // example, [A,B,C] with A failing restores A,B,C in front. When the limit is reached, the
        // oldest unsent packets are the ones dropped.
        while (!q.empty() && p.staged.size() < kMaxStaged) {
          p.staged.push_front(std::move(q.back()));
          q.pop_back();
        }
      }
      SendInitiation(p, false);
      return;
    }
    q.pop_front();
  }
}

void Device::Impl::SendKeepalive(Peer& p) {
  {
    std::lock_guard lock(p.mu);
    // An empty string is a zero-length payload, which is a keepalive. It is added only to an empty
    // queue, because any staged packet serves the same purpose.
    if (p.staged.empty()) p.staged.emplace_back();
  }
  SendStaged(p);
}

// ---- receiving ----

bool Device::Impl::UnderLoad() {
  int64_t now = Now();
  int64_t start = loadWindowStart.load();
  // Counts calls in a one-second window. Once the count reaches cookieLoadThreshold, the device
  // stays under load for a further second from then.
  if (now - start >= 1'000'000'000) {
    loadWindowStart.store(now);
    loadCount.store(0);
  }
  if (loadCount.fetch_add(1) >= cookieLoadThreshold) {
    underLoadUntil.store(now + 1'000'000'000);
    return true;
  }
  return now < underLoadUntil.load();
}

void Device::Impl::HandleDatagram(uint8_t* data, size_t len, const Endpoint& from,
                                  const Obfuscator::State& ob, Delivery* out) {
  auto inner = Obfuscator::UnwrapInPlace(ob, data, len);
  // Datagrams that fail to unwrap, or that are shorter than a transport header with its tag, are
  // dropped before classification. Each handler receives the message after its type's random
  // prefix.
  if (!inner || inner->size() < kTransportMinLen) return;
  uint8_t* d = inner->data();
  switch (awg.Classify(*inner)) {
    case MsgType::kInitiation:
      HandleInitiation(d + awg.s[0], from, ob);
      break;
    case MsgType::kResponse:
      HandleResponse(d + awg.s[1], from, ob);
      break;
    case MsgType::kCookie:
      HandleCookie(d + awg.s[2]);
      break;
    case MsgType::kTransport:
      HandleTransport(d + awg.s[3], inner->size() - awg.s[3], from, out);
      break;
    case MsgType::kNone:
      break;
  }
}

// Checks MAC1 and, under load, MAC2; answers with a cookie reply when MAC2 is missing.
static bool CheckMacs(Device::Impl& d, const uint8_t* msg, size_t len, const Endpoint& from,
                      const Obfuscator::State& ob) {
  if (!d.checker.CheckMac1(msg, len)) return false;
  if (!d.UnderLoad()) return true;
  uint8_t ab[18];
  // The sender's address bytes bind MAC2 and the cookie to this endpoint.
  size_t n = from.CookieBytes(ab);
  int64_t now = d.Now();
  if (d.checker.CheckMac2(msg, len, ab, n, now)) return true;
  uint8_t reply[noise::kCookieReplyLen];
  StoreLE32(reply, d.awg.DrawHeader(MsgType::kCookie));
  // The cookie reply is addressed to the sender index at offset 4 of the message. Returning false
  // after replying means the message itself is not processed.
  d.checker.CreateReply(msg, len, LoadLE32(msg + 4), ab, n, now, reply);
  d.SendMessage(from, MsgType::kCookie, reply, sizeof(reply), ob);
  return false;
}

void Device::Impl::HandleInitiation(const uint8_t* msg, const Endpoint& from,
                                    const Obfuscator::State& ob) {
  if (!CheckMacs(*this, msg, noise::kInitLen, from, ob)) return;
  noise::ConsumedInitiation ci;
  Peer* found = nullptr;
  // Besides returning the keys, the lookup remembers which peer matched the static key.
  auto lookup = [&](const crypto::Key& pub) -> const noise::PeerKeys* {
    for (const auto& p : peers) {
      if (p->keys.remoteStatic == pub) {
        found = p.get();
        return &p->keys;
      }
    }
    return nullptr;
  };
  if (!noise::ConsumeInitiation(identity, msg, lookup, ci) || !found) return;
  std::shared_ptr<Peer> sp = found->shared_from_this();
  int64_t now = Now();
  uint8_t resp[noise::kRespLen];
  {
    std::lock_guard lock(sp->mu);
    // Replayed or flooding initiations are ignored.
    if (std::memcmp(ci.timestamp.data(), sp->lastTimestamp.data(), ci.timestamp.size()) <= 0)
      return;
    // Also rejects a valid, newer initiation that arrives within kInitiationRate of the last one
    // accepted.
    if (now - sp->lastInitiationConsumed < kInitiationRate) return;
    sp->lastTimestamp = ci.timestamp;
    sp->lastInitiationConsumed = now;
    // The responder abandons its own pending initiation in favour of the peer's.
    DropIndex(sp->hsIndex);
    sp->hsIndex = 0;
    sp->hs = ci.hs;
    auto kp = std::make_shared<Keypair>();
    uint32_t idx = NewIndex(sp, kp);
    StoreLE32(resp, awg.DrawHeader(MsgType::kResponse));
    if (!noise::CreateResponse(identity, sp->keys, sp->hs, idx, resp)) {
      DropIndex(idx);
      sp->hs.Clear();
      return;
    }
    sp->cookies.AddMacs(resp, sizeof(resp), now);
    kp->remoteIndex = sp->hs.remoteIndex;
    kp->localIndex = idx;
    kp->initiator = false;
    kp->created = now;
    noise::DeriveKeys(sp->hs, false, kp->send, kp->recv);
    // The new keypair waits in next. HandleTransport promotes it to current when the first packet
    // under it arrives, which is the peer's confirmation.
    DropKeypair(sp->next);
    DropKeypair(sp->previous);
    sp->next = kp;
    sp->endpoint = from;
    sp->timers.AnyAuthenticatedPacketReceived();
    sp->timers.AnyAuthenticatedPacketTraversal(now, sp->pka);
    sp->timers.AnyAuthenticatedPacketSent();
    sp->timers.SessionDerived(now);
  }
  sp->rxBytes += noise::kInitLen;
  sp->txBytes += noise::kRespLen;
  SendMessage(from, MsgType::kResponse, resp, sizeof(resp), ob);
}

void Device::Impl::HandleResponse(const uint8_t* msg, const Endpoint& from,
                                  const Obfuscator::State& ob) {
  if (!CheckMacs(*this, msg, noise::kRespLen, from, ob)) return;
  // The receiver index sits at offset 8 of a response.
  uint32_t receiver = LoadLE32(msg + 8);
  std::shared_ptr<Peer> sp;
  {
    std::lock_guard lock(indexMu);
    auto it = index.find(receiver);
    // Only handshake entries (null keypair) can receive a response; an index that already has a
    // session is ignored.
    if (it == index.end() || it->second.keypair) return;
    sp = it->second.peer;
  }
  int64_t now = Now();
  bool stagedEmpty;
  {
    std::lock_guard lock(sp->mu);
    // Checked again under the peer lock, because another handshake may have replaced hsIndex since
    // the index lookup.
    if (sp->hsIndex != receiver) return;
    if (!noise::ConsumeResponse(identity, sp->keys, sp->hs, msg)) return;
    auto kp = std::make_shared<Keypair>();
    kp->localIndex = receiver;
    kp->remoteIndex = sp->hs.remoteIndex;
    kp->initiator = true;
    kp->created = now;
    noise::DeriveKeys(sp->hs, true, kp->send, kp->recv);
    {
      std::lock_guard ilock(indexMu);
      // From now on the index entry carries the keypair, so transport packets addressed to it are
      // accepted.
      index[receiver].keypair = kp;
    }
    sp->hsIndex = 0;
    // A pending responder keypair becomes previous and the old current is dropped; otherwise the
    // old current becomes previous.
    if (sp->next) {
      DropKeypair(sp->previous);
      sp->previous = std::move(sp->next);
      DropKeypair(sp->current);
    } else {
      DropKeypair(sp->previous);
      sp->previous = std::move(sp->current);
    }
    sp->next.reset();
    sp->current = kp;
    sp->endpoint = from;
    sp->lastHandshakeWallNs = WallNow();
    sp->sentLastMinuteHandshake = false;
    sp->timers.AnyAuthenticatedPacketReceived();
    sp->timers.AnyAuthenticatedPacketTraversal(now, sp->pka);
    sp->timers.HandshakeComplete();
    sp->timers.SessionDerived(now);
    stagedEmpty = sp->staged.empty();
  }
  sp->rxBytes += noise::kRespLen;
  Verbose(common::Sprintf("peer %s: handshake completed", from.String()));
  // Confirm the session at once so that the responder can use it.
  if (stagedEmpty) {
    SendKeepalive(*sp);
  } else {
    SendStaged(*sp);
  }
}

void Device::Impl::HandleCookie(const uint8_t* msg) {
  // The receiver index sits at offset 4 of a cookie reply.
  uint32_t receiver = LoadLE32(msg + 4);
  std::shared_ptr<Peer> sp;
  {
    std::lock_guard lock(indexMu);
    auto it = index.find(receiver);
    if (it == index.end()) return;
    sp = it->second.peer;
  }
  if (sp->cookies.ConsumeReply(msg, Now()))
    Verbose("Received cookie reply: the peer is under load, the next handshake carries the cookie");
}

void Device::Impl::HandleTransport(uint8_t* msg, size_t len, const Endpoint& from, Delivery* out) {
  if (len < kTransportMinLen) return;
  uint32_t receiver = LoadLE32(msg + 4);
  uint64_t counter = LoadLE64(msg + 8);
  std::shared_ptr<Peer> sp;
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lock(indexMu);
    auto it = index.find(receiver);
    if (it == index.end() || !it->second.keypair) return;
    sp = it->second.peer;
    kp = it->second.keypair;
  }
  int64_t now = Now();
  if (now - kp->created >= opt.timing.rejectAfterTime) return;
  {
    std::lock_guard lock(kp->replayMu);
    // Check before decrypting and Accept after, so that a forged packet, which fails Open, never
    // advances the replay window.
    if (!kp->replay.Check(counter)) return;
  }
  uint8_t* payload = msg + noise::kTransportHeaderLen;
  size_t clen = len - noise::kTransportHeaderLen;
  if (!crypto::Open(kp->recv, counter, payload, clen, {}, payload)) return;
  {
    std::lock_guard lock(kp->replayMu);
    if (!kp->replay.Accept(counter)) return;
  }
  size_t plen = clen - crypto::kTagLen;
  bool promoted = false, lastMinute = false;
  {
    std::lock_guard lock(sp->mu);
    // The first authenticated packet under a pending responder keypair confirms it, and it becomes
    // current.
    if (sp->next == kp) {
      DropKeypair(sp->previous);
      sp->previous = std::move(sp->current);
      sp->current = std::move(sp->next);
      sp->next.reset();
      sp->timers.HandshakeComplete();
      sp->lastHandshakeWallNs = WallNow();
      promoted = true;
    }
    // The peer's endpoint follows the address of its latest authenticated packet.
    if (!(sp->endpoint == from)) sp->endpoint = from;
    sp->timers.AnyAuthenticatedPacketReceived();
    sp->timers.AnyAuthenticatedPacketTraversal(now, sp->pka);
    if (plen > 0) sp->timers.DataReceived(now);
    // The initiator starts one handshake shortly before the session expires, once the keypair's
    // age reaches rejectAfterTime − keepaliveTimeout − rekeyTimeout. For example, with 180, 10 and
    // 5 s, that is at 165 s.
    if (kp == sp->current && kp->initiator && !sp->sentLastMinuteHandshake &&
        now - kp->created >=
            opt.timing.rejectAfterTime - opt.timing.keepaliveTimeout - opt.timing.rekeyTimeout) {
      sp->sentLastMinuteHandshake = true;
      lastMinute = true;
    }
  }
  sp->rxBytes += len;
  if (promoted) {
    Verbose(common::Sprintf("peer %s: session confirmed", from.String()));
    SendStaged(*sp);
  }
  if (lastMinute) SendInitiation(*sp, false);
  if (plen == 0) return;  // keepalive
  size_t ipLen = IpLength(payload, plen);
  // A claimed IP length larger than the decrypted data is rejected; a shorter one strips the
  // padding.
  if (ipLen == 0 || ipLen > plen) return;
  // Only sources that the sending peer is allowed to use get in.
  if (Route(payload, ipLen, true) != sp.get()) return;
  // At most Delivery::kMax packets are batched; the rest, and all packets when out is null, are
  // written one at a time.
  if (out && out->n < Delivery::kMax) {
    out->pkts[out->n] = payload;
    out->lens[out->n++] = ipLen;
  } else {
    tun->Write(payload, ipLen);
  }
}

// ---- loops ----

void Device::Impl::TunLoop() {
  std::vector<uint8_t> slab(size_t(kBatch) * kSlotSize);
  uint8_t* bufs[kBatch];
  size_t sizes[kBatch];
  // Every buffer starts kHead into its slot, so headers can be written in front of it in place.
  for (int k = 0; k < kBatch; k++) bufs[k] = slab.data() + size_t(k) * kSlotSize + kHead;
  std::vector<Endpoint> eps(kBatch);
  Bind::Out outs[kBatch];
  Peer* rekey[kBatch];
  // Unknown at the start of each run: the TUN keeps its limit across a down and up, and the
  // layer may have been switched meanwhile.
  std::optional<bool> segmentsLimited;
  while (!stopping.load()) {
    // With the obfuscation layer on, a full-sized packet grows by the layer's header and padding
    // beyond what the link takes, and every such datagram would leave as two IP fragments. The
    // large TCP packets that the device splits are cut smaller instead, so that they fit.
    if (bool on = obfs.Enabled(); on != segmentsLimited) {
      tun->LimitSegments(on ? ObfuscatedSegmentLimit(size_t(tun->MTU())) : 0);
      segmentsLimited = on;
    }
    auto n = tun->Read(bufs, kMaxPacket, sizes, kBatch, kPollMs);
    if (!n) {
      if (!stopping.load()) {
        Error(common::Sprintf("Failed to read packet from TUN device: %s", n.error().Text()));
        RequestClose();
      }
      return;
    }
    if (*n == 0) continue;
    // Held shared for the whole batch, so configuration cannot change while the batch is being
    // encrypted.
    std::shared_lock lock(stateMu);
    Obfuscator::State ob = obfs.Snapshot();
    size_t prefix = awg.s[3];
    size_t mtu = size_t(tun->MTU());
    int64_t now = Now();
    int nout = 0, nrekey = 0;
    for (int k = 0; k < *n; k++) {
      uint8_t* payload = bufs[k];
      size_t len = sizes[k];
      Peer* p = Route(payload, len, false);
      if (!p) continue;
      std::shared_ptr<Keypair> kp;
      uint64_t counter = 0;
      bool ok = false, needRekey = false;
      {
        std::lock_guard plock(p->mu);
        kp = p->current;
        if (kp && now - kp->created < opt.timing.rejectAfterTime && p->endpoint.Valid()) {
          counter = kp->sendCounter.fetch_add(1);
          if (counter < opt.timing.rejectAfterMessages) {
            ok = true;
            eps[nout] = p->endpoint;
            // The jitter is drawn only when the timer is armed, not for every packet.
            if (!p->timers.NewHandshakePending()) p->timers.DataSent(now, Jitter());
            p->timers.AnyAuthenticatedPacketTraversal(now, p->pka);
            p->timers.AnyAuthenticatedPacketSent();
            needRekey = kp->initiator && (now - kp->created >= opt.timing.rekeyAfterTime ||
                                          counter >= opt.timing.rekeyAfterMessages);
          }
        }
        if (!ok) {
          // The staged queue is bounded: when it is full, the oldest packet is discarded.
          if (p->staged.size() >= kMaxStaged) p->staged.pop_front();
          p->staged.emplace_back(reinterpret_cast<const char*>(payload), len);
        }
      }
      if (!ok) {
        // A peer can appear here several times in one batch; the rekeyTimeout check in
        // SendInitiation keeps it to one message.
        rekey[nrekey++] = p;
        continue;
      }
      size_t padded = PaddedSize(len, mtu);
      std::memset(payload + len, 0, padded - len);
      uint8_t* hdr = payload - noise::kTransportHeaderLen;
      StoreLE32(hdr, awg.DrawHeader(MsgType::kTransport));
      StoreLE32(hdr + 4, kp->remoteIndex);
      StoreLE64(hdr + 8, counter);
      if (!crypto::Seal(kp->send, counter, payload, padded, {}, payload)) continue;
      uint8_t* start = hdr - prefix;
      if (prefix) crypto::RandomBytes(start, prefix);
      size_t dlen = prefix + noise::kTransportHeaderLen + padded + crypto::kTagLen;
      p->txBytes += dlen;
      if (ob.enabled) {
        uint8_t* base = start - Obfuscator::kHeaderLen;
        // The end of this packet's slot, recovered from the payload pointer.
        uint8_t* slotEnd = bufs[k] - kHead + kSlotSize;
        auto w = Obfuscator::WrapInPlace(ob, base, dlen, size_t(slotEnd - base));
        if (!w) continue;
        outs[nout] = {base, *w, &eps[nout]};
      } else {
        outs[nout] = {start, dlen, &eps[nout]};
      }
      nout++;
      if (needRekey) rekey[nrekey++] = p;
    }
    if (nout) bind->SendBatch(outs, nout);
    // Initiations are sent after the batch, with no peer lock held.
    for (int k = 0; k < nrekey; k++) SendInitiation(*rekey[k], false);
  }
}

void Device::Impl::UdpLoop(int sock) {
  std::vector<uint8_t> slab(size_t(kBatch) * kSlotSize);
  Bind::Slot slots[kBatch];
  for (int k = 0; k < kBatch; k++) {
    slots[k].data = slab.data() + size_t(k) * kSlotSize;
    slots[k].cap = kSlotSize;
  }
  while (!stopping.load()) {
    // The bind may have pointed slots at coalesced datagrams in its own buffer.
    for (int k = 0; k < kBatch; k++) slots[k].data = slab.data() + size_t(k) * kSlotSize;
    auto n = bind->Receive(sock, slots, kBatch, kPollMs);
    if (!n) {
      if (!stopping.load())
        Error(common::Sprintf("Failed to receive packets: %s", n.error().Text()));
      return;
    }
    if (*n == 0) continue;
    std::shared_lock lock(stateMu);
    Obfuscator::State ob = obfs.Snapshot();
    Delivery out;
    for (int k = 0; k < *n; k++)
      HandleDatagram(slots[k].data, slots[k].len, slots[k].from, ob, &out);
    // Decrypted packets from the whole batch reach the TUN in one write.
    if (out.n) tun->WriteBatch(out.pkts, out.lens, out.n);
  }
}

void Device::Impl::TimerLoop() {
  while (!stopping.load()) {
    {
      std::unique_lock lock(timerMu);
      // Waits up to kPollMs, or wakes as soon as stopping is set.
      timerCv.wait_for(lock, std::chrono::milliseconds(kPollMs), [&] { return stopping.load(); });
    }
    if (stopping.load()) return;
    std::shared_lock lock(stateMu);
    int64_t now = Now();
    for (const auto& sp : peers) {
      unsigned a;
      {
        std::lock_guard plock(sp->mu);
        a = sp->timers.Expire(now, sp->pka, Jitter());
        // Giving up on a handshake also discards the packets that were waiting for it.
        if (a & PeerTimers::kGiveUp) sp->staged.clear();
      }
      if (a & PeerTimers::kRetransmitHandshake) SendInitiation(*sp, true);
      if (a & PeerTimers::kNewHandshake) SendInitiation(*sp, false);
      if (a & (PeerTimers::kSendKeepalive | PeerTimers::kPersistentKeepalive)) SendKeepalive(*sp);
      if (a & PeerTimers::kZeroKeys) ZeroKeys(*sp);
    }
  }
}

// ---- lifecycle ----

common::Status Device::Impl::StartIo() {
  // The port actually bound is stored, replacing the one requested.
  auto port = bind->Open(listenPort);
  if (!port) return common::Fail(common::Error::WithPayload(port.error().Text(), IpcError{-98}));
  {
    std::unique_lock lock(stateMu);
    listenPort = *port;
  }
  stopping.store(false);
  ioThreads.emplace_back([this] { TunLoop(); });
  for (int s = 0; s < Bind::kMaxSockets; s++) {
    if (bind->HasSocket(s)) ioThreads.emplace_back([this, s] { UdpLoop(s); });
  }
  timerThread = std::thread([this] { TimerLoop(); });
  up.store(true);
  return common::Ok();
}

void Device::Impl::StopIo() {
  stopping.store(true);
  // Wakes TimerLoop so the join below does not wait out a poll interval.
  timerCv.notify_all();
  for (auto& t : ioThreads) t.join();
  ioThreads.clear();
  if (timerThread.joinable()) timerThread.join();
  bind->Close();
  up.store(false);
}

common::Status Device::Impl::RestartBind(uint16_t port) {
  // The threads are stopped and the sockets closed before the port changes, and then everything is
  // started again.
  StopIo();
  {
    std::unique_lock lock(stateMu);
    listenPort = port;
  }
  return StartIo();
}

common::Status Device::Impl::Up() {
  std::lock_guard lock(cfgMu);
  if (closing) return common::Fail(common::Error::WithPayload("device is closed", IpcError{-5}));
  if (up.load()) return common::Ok();
  if (auto st = StartIo(); !st) return st;
  std::vector<std::shared_ptr<Peer>> keep;
  {
    std::shared_lock slock(stateMu);
    for (const auto& p : peers) {
      // Peers with a persistent keepalive get one at once, which starts their handshakes.
      if (p->pka > 0) keep.push_back(p);
    }
    for (const auto& p : keep) SendKeepalive(*p);
  }
  return common::Ok();
}

void Device::Impl::DownLocked() {
  if (up.load()) StopIo();
}

void Device::Impl::RequestClose() {
  // The exchange lets only the first request start a closer thread. Close runs on its own thread
  // because RequestClose is called from TunLoop, and Close joins the I/O threads.
  if (closeRequested.exchange(true)) return;
  closer = std::thread([this] { Close(); });
}

// Defined in uapi.cpp.
void StopUapiServer(Device::Impl& d);

void Device::Impl::Close() {
  {
    std::lock_guard lock(cfgMu);
    // Close runs its teardown only once.
    if (closing) return;
    closing = true;
    DownLocked();
  }
  StopUapiServer(*this);
  // The UAPI server is stopped and the TUN closed before keys are erased, so no new configuration
  // or packets arrive meanwhile.
  tun->Close();
  {
    std::unique_lock lock(stateMu);
    for (const auto& p : peers) ZeroKeys(*p);
    identity = noise::Identity();
  }
  obfs.SetKey(Obfuscator::Key{});
  std::function<void()> cb;
  {
    std::lock_guard lock(closeMu);
    closed = true;
    // The callback is copied under the lock and run outside it, so it may call Wait or IsClosed.
    cb = onClosed;
  }
  closeCv.notify_all();
  Verbose("Device closed");
  if (cb) cb();
}

// ---- public surface ----

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Device> Device::Create(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind,
                                       Logger logger, Options options) {
  if (!tun) return nullptr;  // a device without its Tun cannot do anything
  auto impl = std::make_unique<Impl>();
  impl->tun = std::move(tun);
  impl->bind = bind ? std::move(bind) : std::make_unique<Bind>();
  impl->log = std::move(logger);
  impl->opt = std::move(options);
  // A negative threshold keeps the default.
  if (impl->opt.cookieLoadThreshold >= 0) impl->cookieLoadThreshold = impl->opt.cookieLoadThreshold;
  // The device starts with an all-zero identity, so the cookie checker is initialised before any
  // configuration.
  impl->identity.Set(crypto::Key{});
  impl->checker.Init(impl->identity);
  impl->Verbose("Device started");
  return std::unique_ptr<Device>(new Device(std::move(impl)));
}

Device::~Device() {
  impl_->Close();
  // Joins a closer thread started by RequestClose before impl_ is destroyed.
  if (impl_->closer.joinable()) impl_->closer.join();
}

common::Status Device::IpcSet(std::string_view text) {
  return impl_->IpcSet(text);
}

common::Result<std::string> Device::IpcGet() {
  if (IsClosed()) return common::Fail(common::Error::WithPayload("device is closed", IpcError{-5}));
  return impl_->IpcGet();
}

common::Status Device::Up() {
  return impl_->Up();
}

common::Status Device::Down() {
  std::lock_guard lock(impl_->cfgMu);
  impl_->DownLocked();
  return common::Ok();
}

void Device::Close() {
  impl_->Close();
}

void Device::Wait() {
  std::unique_lock lock(impl_->closeMu);
  impl_->closeCv.wait(lock, [&] { return impl_->closed; });
}

bool Device::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->closeMu);
  return impl_->closeCv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

bool Device::IsClosed() const {
  std::lock_guard lock(impl_->closeMu);
  return impl_->closed;
}

void Device::OnClosed(std::function<void()> fn) {
  std::lock_guard lock(impl_->closeMu);
  impl_->onClosed = std::move(fn);
}

void Device::ReceiveDatagram(uint8_t* data, size_t len, const Endpoint& from) {
  std::shared_lock lock(impl_->stateMu);
  // A null delivery makes each decrypted packet go straight to the TUN.
  impl_->HandleDatagram(data, len, from, impl_->obfs.Snapshot(), nullptr);
}

Bind& Device::BindSockets() {
  return *impl_->bind;
}
Tun& Device::TunDevice() {
  return *impl_->tun;
}

}  // namespace device

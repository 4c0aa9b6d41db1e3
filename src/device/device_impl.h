#pragma once
// Internal state of the engine, shared by device.cpp (packet paths) and uapi.cpp (settings).

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "device/amnezia.h"
#include "device/device.h"
#include "device/netaddr.h"
#include "device/noise.h"
#include "device/obfs.h"
#include "device/replay.h"
#include "device/timers.h"

namespace device {

// A reader-writer lock that lets a waiting writer in even while the packet threads keep taking
// it shared (the plain one could starve a settings change under full load).
class FairSharedMutex {
 public:
  void lock() {
    writers_.fetch_add(1);
    mu_.lock();
    writers_.fetch_sub(1);
  }
  void unlock() { mu_.unlock(); }
  void lock_shared() {
    while (writers_.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
    mu_.lock_shared();
  }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
  std::atomic<int> writers_{0};
};

struct Keypair {
  crypto::Key send{}, recv{};
  uint32_t localIndex = 0, remoteIndex = 0;
  bool initiator = false;
  int64_t created = 0;
  std::atomic<uint64_t> sendCounter{0};
  std::mutex replayMu;
  ReplayWindow replay;
  ~Keypair() {
    crypto::Wipe(send.data(), send.size());
    crypto::Wipe(recv.data(), recv.size());
  }
};

struct Peer : std::enable_shared_from_this<Peer> {
  std::mutex mu;         // guards everything below that is not atomic or noted otherwise
  noise::PeerKeys keys;  // changed only under the device's state lock held exclusively
  noise::Handshake hs;
  noise::CookieGenerator cookies;
  std::shared_ptr<Keypair> current, previous, next;
  Endpoint endpoint;
  noise::Tai64n lastTimestamp{};
  int64_t lastInitiationConsumed = INT64_MIN / 2;
  int64_t lastHandshakeSent = INT64_MIN / 2;
  PeerTimers timers;
  int pka = 0;
  std::atomic<uint64_t> rxBytes{0}, txBytes{0};
  int64_t lastHandshakeWallNs = 0;
  std::deque<std::string> staged;
  std::vector<Prefix> allowed;  // changed only under the state lock held exclusively
  bool sentLastMinuteHandshake = false;
  uint32_t hsIndex = 0;  // index of the handshake in progress, 0 = none
};

// The longest inner packet that, padded and wrapped by the obfuscation layer with its largest
// growth, is no longer than a plain transport datagram of an mtu-sized packet (0: none fits).
size_t ObfuscatedSegmentLimit(size_t mtu);

struct AllowedEntry {
  Prefix prefix;
  Peer* peer;
};

struct IndexEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;  // null for a handshake in progress
};

// Decrypted packets of one receive batch, written to the Tun together.
struct Delivery {
  static constexpr int kMax = 64;
  const uint8_t* pkts[kMax];
  size_t lens[kMax];
  int n = 0;
};

struct Device::Impl {
  std::unique_ptr<Tun> tun;
  std::unique_ptr<Bind> bind;
  Logger log;
  Options opt;

  std::mutex cfgMu;  // one settings change / up / down / close at a time

  // Identity, peers, routing table and AmneziaWG settings: shared by the packet paths,
  // exclusive for a settings change.
  FairSharedMutex stateMu;
  noise::Identity identity;
  noise::CookieChecker checker;
  uint16_t listenPort = 0;
  AwgSettings awg;
  std::vector<std::shared_ptr<Peer>> peers;  // in the order they were added
  std::vector<AllowedEntry> table;           // longest prefix first

  Obfuscator obfs;

  std::mutex indexMu;
  std::unordered_map<uint32_t, IndexEntry> index;

  // Handshake load estimate for cookie replies.
  std::atomic<int64_t> loadWindowStart{0};
  std::atomic<int> loadCount{0};
  // Load lasts a second past the last window that crossed the threshold, so that a flood does
  // not get a fresh allowance of expensive handshakes at the start of every window.
  std::atomic<int64_t> underLoadUntil{0};
  int cookieLoadThreshold = 500;

  // Threads.
  std::atomic<bool> up{false};
  std::atomic<bool> stopping{false};
  std::vector<std::thread> ioThreads;
  std::thread timerThread;
  std::mutex timerMu;
  std::condition_variable timerCv;

  // Close.
  std::mutex closeMu;
  std::condition_variable closeCv;
  bool closed = false;
  bool closing = false;
  std::function<void()> onClosed;
  std::thread closer;
  std::atomic<bool> closeRequested{false};

  // UAPI server.
  std::mutex uapiMu;
  int uapiFd = -1;
  std::string uapiPath;
  std::thread uapiThread;
  int uapiActive = 0;  // connection threads still running
  std::condition_variable uapiCv;
  std::atomic<bool> stopUapi{false};
  std::shared_ptr<void> uapiSystem;  // the system's own server state (Windows: the pipe)

  int64_t Now() const;
  void Verbose(const std::string& s) const {
    if (log.verbose) log.verbose(s);
  }
  void Error(const std::string& s) const {
    if (log.error) log.error(s);
  }

  // Settings (uapi.cpp).
  common::Status IpcSet(std::string_view text);
  std::string IpcGet();
  void RebuildTable();
  std::shared_ptr<Peer> FindPeer(const crypto::Key& pub) const;

  // Lifecycle (device.cpp).
  common::Status Up();
  void DownLocked();
  void Close();
  void RequestClose();
  common::Status StartIo();
  void StopIo();
  common::Status RestartBind(uint16_t port);

  // Packet paths; the callers hold stateMu shared.
  void TunLoop();
  void UdpLoop(int sock);
  void TimerLoop();
  Peer* Route(const uint8_t* pkt, size_t len, bool source) const;
  void HandleDatagram(uint8_t* data, size_t len, const Endpoint& from, const Obfuscator::State& ob,
                      Delivery* out);
  void HandleInitiation(const uint8_t* msg, const Endpoint& from, const Obfuscator::State& ob);
  void HandleResponse(const uint8_t* msg, const Endpoint& from, const Obfuscator::State& ob);
  void HandleCookie(const uint8_t* msg);
  void HandleTransport(uint8_t* msg, size_t len, const Endpoint& from, Delivery* out);
  bool UnderLoad();
  void SendInitiation(Peer& p, bool retry);
  void SendKeepalive(Peer& p);
  void SendStaged(Peer& p);
  // Sends one protocol message (type field already set) with its prefix, through the layer.
  void SendMessage(const Endpoint& to, MsgType t, const uint8_t* msg, size_t len,
                   const Obfuscator::State& ob);
  void SendRaw(const Endpoint& to, const uint8_t* data, size_t len, const Obfuscator::State& ob);
  // Encrypts one IP packet (or a keepalive) and sends it at once; false when no session key.
  bool SendTransportNow(Peer& p, const uint8_t* pkt, size_t len);
  uint32_t NewIndex(const std::shared_ptr<Peer>& p, std::shared_ptr<Keypair> kp);
  void DropIndex(uint32_t idx);
  void DropKeypair(std::shared_ptr<Keypair>& kp);
  void ZeroKeys(Peer& p);
  int64_t Jitter() const;
};

}  // namespace device

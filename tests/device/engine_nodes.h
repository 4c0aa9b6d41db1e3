#pragma once
// Engines in one process over loopback UDP with in-memory TUN stand-ins: making one, pairing two,
// sending through them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "device/bind.h"
#include "device/crypto.h"
#include "device/device.h"
#include "device/memtun.h"
#include "device/uapi.h"

namespace device::testing {

using namespace std::chrono_literals;

inline constexpr uint8_t kAddrA[4] = {10, 0, 0, 1};
inline constexpr uint8_t kAddrB[4] = {10, 0, 0, 2};

inline std::string Hex(const crypto::Key& k) {
  return uapi::KeyHex(k.data());
}

struct Node {
  MemTun* tun = nullptr;
  std::unique_ptr<Device> dev;
  crypto::Key priv{}, pub{};
  uint16_t port = 0;
};

inline Node MakeNode(Options opt = {}) {
  Node n;
  auto tun = std::make_unique<MemTun>();
  n.tun = tun.get();
  n.dev = Device::Create(std::move(tun), std::make_unique<Bind>(), Logger{}, std::move(opt));
  n.priv = crypto::GeneratePrivateKey();
  crypto::PublicKey(n.priv, n.pub);
  EXPECT_TRUE(n.dev->IpcSet("private_key=" + Hex(n.priv) + "\nlisten_port=0\n"));
  EXPECT_TRUE(n.dev->Up());
  auto dump = n.dev->IpcGet();
  auto at = dump->find("listen_port=");
  n.port = uint16_t(std::stoi(dump->substr(at + 12)));
  return n;
}

inline std::string Field(Device& d, const std::string& key) {
  auto dump = d.IpcGet();
  auto at = dump->find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return dump->substr(at, dump->find('\n', at) - at);
}

// a knows b's endpoint; b learns a's from the handshake. `extraA`/`extraB` are device lines.
inline void Connect(Node& a, Node& b, const std::string& extraA = "",
                    const std::string& extraB = "") {
  ASSERT_TRUE(a.dev->IpcSet(extraA + "public_key=" + Hex(b.pub) + "\nendpoint=127.0.0.1:" +
                            std::to_string(b.port) + "\nallowed_ip=10.0.0.2/32\n"));
  ASSERT_TRUE(b.dev->IpcSet(extraB + "public_key=" + Hex(a.pub) + "\nallowed_ip=10.0.0.1/32\n"));
}

// Sends from a to b and returns whether it arrived intact.
inline bool Deliver(Node& from, Node& to, const uint8_t* src, const uint8_t* dst,
                    const std::string& payload, std::chrono::milliseconds wait = 3000ms) {
  std::string pkt = Ipv4Packet(src, dst, payload);
  from.tun->Inject(pkt);
  auto got = to.tun->Collect(wait);
  return got && *got == pkt;
}

}  // namespace device::testing

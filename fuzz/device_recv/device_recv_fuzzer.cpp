// Received datagrams: the obfuscation unwrap, the message classification and the engine's
// handling of every message type. The first byte picks the device (plain WireGuard, AmneziaWG
// settings, obfuscation on) and whether to give the message a valid MAC1 so that the handshake
// parsing behind it is reached too.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "device/amnezia.h"
#include "device/crypto.h"
#include "device/device.h"
#include "device/noise.h"
#include "device/obfs.h"
#include "device/uapi.h"

namespace {

class NullTun : public device::Tun {
 public:
  std::string Name() const override { return "fuzz0"; }
  int MTU() const override { return 1420; }
  common::Result<int> Read(uint8_t* const*, size_t, size_t*, int, int) override { return 0; }
  common::Status Write(const uint8_t*, size_t) override { return common::Ok(); }
  void Close() override {}
};

struct Rig {
  std::unique_ptr<device::Device> dev[3];
  device::crypto::Key pub[3];
  device::AwgSettings awg[3];
  device::Obfuscator obfs;
  device::Endpoint from;
  Rig() {
    const char* settings[3] = {
        "", "s1=7\ns2=9\ns3=3\ns4=5\nh1=10-20\nh2=30\nh3=40-41\nh4=50-60000\n",
        "obfs_psk=0101010101010101010101010101010101010101010101010101010101010101\n"};
    device::crypto::Key peer = device::crypto::GeneratePrivateKey(), peerPub;
    device::crypto::PublicKey(peer, peerPub);
    for (int k = 0; k < 3; k++) {
      dev[k] =
          device::Device::Create(std::make_unique<NullTun>(), std::make_unique<device::Bind>(), {});
      auto priv = device::crypto::GeneratePrivateKey();
      device::crypto::PublicKey(priv, pub[k]);
      std::string conf = "private_key=" + device::uapi::KeyHex(priv.data()) + "\n" + settings[k] +
                         "public_key=" + device::uapi::KeyHex(peerPub.data()) +
                         "\nallowed_ip=10.0.0.0/8\n";
      if (!dev[k]->IpcSet(conf)) __builtin_trap();
    }
    awg[1].s[0] = 7, awg[1].s[1] = 9, awg[1].s[2] = 3, awg[1].s[3] = 5;
    awg[1].h[0] = {10, 20}, awg[1].h[1] = {30, 30}, awg[1].h[2] = {40, 41},
    awg[1].h[3] = {50, 60000};
    device::Obfuscator::Key k;
    k.fill(1);
    obfs.SetKey(k);
    from = *device::ParseEndpoint("192.0.2.1:1234");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (size < 1) return 0;
  int which = data[0] % 3;
  bool fixMac = data[0] & 0x80;
  std::vector<uint8_t> buf(data + 1, data + size);
  buf.resize(buf.size() + 64);  // room the receive path never reads beyond `len`
  size_t len = size - 1;

  // Classification alone, on a copy, against the same settings the device has.
  if (which == 2) {
    std::vector<uint8_t> copy(buf.begin(), buf.begin() + long(len));
    auto inner = device::Obfuscator::UnwrapInPlace(rig.obfs.Snapshot(), copy.data(), copy.size());
    if (inner) {
      if (inner->data() < copy.data() || inner->data() + inner->size() > copy.data() + copy.size())
        __builtin_trap();
      rig.awg[2].Classify(*inner);
    }
  } else {
    rig.awg[which].Classify(std::span<const uint8_t>(buf.data(), len));
  }

  // Give a plain handshake message a valid MAC1 for the device, so that decryption is reached.
  if (fixMac && which != 2) {
    size_t prefix = 0;
    size_t n = len;
    for (size_t msgLen : {device::noise::kInitLen, device::noise::kRespLen}) {
      int t = msgLen == device::noise::kInitLen ? 0 : 1;
      prefix = rig.awg[which].s[t];
      if (n == prefix + msgLen) {
        auto key = device::crypto::Hash(
            {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("mac1----"), 8),
             rig.pub[which]});
        auto mac =
            device::crypto::Mac(key, {std::span<const uint8_t>(buf.data() + prefix, msgLen - 32)});
        std::memcpy(buf.data() + prefix + msgLen - 32, mac.data(), 16);
      }
    }
  }
  rig.dev[which]->ReceiveDatagram(buf.data(), len, rig.from);
  return 0;
}

#pragma once
// Parsing of the UAPI "set" text into a change that is applied only when all of it is valid.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "device/amnezia.h"
#include "device/crypto.h"
#include "device/netaddr.h"

namespace device::uapi {

struct PeerChange {
  crypto::Key publicKey{};
  std::optional<crypto::Key> presharedKey;
  std::optional<Endpoint> endpoint;
  std::optional<int> persistentKeepalive;
  bool replaceAllowedIps = false;
  std::vector<Prefix> allowedIps;
};

struct Change {
  std::optional<crypto::Key> privateKey;
  std::optional<uint16_t> listenPort;
  std::optional<crypto::Key> obfsPsk;
  AwgSettings awg;  // the device's settings with the text's AmneziaWG lines applied
  bool awgChanged = false;
  bool replacePeers = false;
  std::vector<PeerChange> peers;
};

// Parses a set body over the current AmneziaWG settings. Errors carry an IpcError payload.
common::Result<Change> ParseSet(std::string_view text, const AwgSettings& current);

common::Result<crypto::Key> ParseKeyHex(std::string_view hex);
std::string KeyHex(const uint8_t* key);

}  // namespace device::uapi

/*
 * Parses the text of a configuration set request into a Change, applies that Change to the device,
 * and renders the device's settings and counters as key=value lines. ParseSet reads lines until a
 * blank one. A public_key line opens a peer section, and every later key belongs to that peer
 * until the next public_key. IpcSet finishes the parse before touching any state, so a request
 * that fails to parse changes nothing. It then applies keys, peers and prefixes under the
 * exclusive state lock, rebuilds the prefix table once, and handles the listen port last, outside
 * that lock; cfgMu keeps whole set requests from overlapping.
 */
#include "device/uapi.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/format.h"
#include "device/device_impl.h"

namespace device {
namespace uapi {
namespace {

constexpr int64_t kEinval = -22;

common::Error Invalid(std::string text) {
  return common::Error::WithPayload(std::move(text), IpcError{kEinval});
}

common::Result<uint32_t> ParseUint(std::string_view key, std::string_view v, uint32_t max) {
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars rejects signs, spaces and values beyond uint32_t. The end check rejects trailing
  // text such as "80x", and max bounds the range, so "65536" fails as a port.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n > max)
    return common::Fail(Invalid(common::Sprintf("failed to parse %s: %q", key, v)));
  return n;
}

}  // namespace

common::Result<crypto::Key> ParseKeyHex(std::string_view hex) {
  if (hex.size() != 64) return common::Fail("key must be 64 hexadecimal digits");
  crypto::Key k;
  for (size_t i = 0; i < 32; i++) {
    // Each byte takes exactly two hex digits of either case. For an unsigned target, from_chars
    // rejects a minus sign, and the end check rejects a pair like "a " that yields one digit.
    auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, k[i], 16);
    if (ec != std::errc() || p != hex.data() + 2 * i + 2)
      return common::Fail("key must be 64 hexadecimal digits");
  }
  return k;
}

std::string KeyHex(const uint8_t* key) {
  // Always 64 lowercase digits from exactly 32 bytes, the form that ParseKeyHex reads back.
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; i++) {
    out += digits[key[i] >> 4];
    out += digits[key[i] & 15];
  }
  return out;
}

common::Result<Change> ParseSet(std::string_view text, const AwgSettings& current) {
  Change c;
  // Starting from the current settings means a request naming only jc still validates and keeps
  // every other field unchanged.
  c.awg = current;
  PeerChange* peer = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline is still read.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) break;  // the request's end
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
      return common::Fail(Invalid(common::Sprintf("invalid UAPI line %q", line)));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // set=1 is skipped only as the first line; anywhere else it is an unknown key.
    if (key == "set" && value == "1" && line.data() == text.data()) continue;

    if (key == "public_key") {
      auto k = ParseKeyHex(value);
      if (!k) return common::Fail(Invalid("failed to get peer by public key"));
      // A repeated public_key opens a second PeerChange. Applied in order, the second finds the
      // peer that the first created or updated and adds to it.
      c.peers.emplace_back();
      peer = &c.peers.back();
      peer->publicKey = *k;
      continue;
    }
    // After a peer section opens, device keys such as listen_port fail as unknown peer keys, so
    // device keys must come first.
    if (peer) {
      if (key == "preshared_key") {
        auto k = ParseKeyHex(value);
        if (!k) return common::Fail(Invalid("failed to set preshared key"));
        peer->presharedKey = *k;
      } else if (key == "endpoint") {
        auto e = ParseEndpoint(value);
        if (!e)
          return common::Fail(
              Invalid(common::Sprintf("failed to set endpoint %s: %s", value, e.error().Text())));
        peer->endpoint = *e;
      } else if (key == "persistent_keepalive_interval") {
        auto n = ParseUint(key, value, 65535);
        if (!n) return common::Fail(n.error());
        peer->persistentKeepalive = int(*n);
      } else if (key == "replace_allowed_ips") {
        // Only the literal true is accepted; false is an error, not a no-op.
        if (value != "true")
          return common::Fail(
              Invalid("failed to set replace allowed ips, invalid value: " + std::string(value)));
        peer->replaceAllowedIps = true;
      } else if (key == "allowed_ip") {
        auto p = ParsePrefix(value);
        if (!p) return common::Fail(Invalid(p.error().Text()));
        peer->allowedIps.push_back(*p);
      } else {
        return common::Fail(Invalid(common::Sprintf("invalid UAPI peer key: %s", key)));
      }
      continue;
    }

    if (key == "private_key") {
      auto k = ParseKeyHex(value);
      if (!k) return common::Fail(Invalid("failed to set private_key"));
      c.privateKey = *k;
    } else if (key == "listen_port") {
      auto n = ParseUint(key, value, 65535);
      if (!n) return common::Fail(n.error());
      c.listenPort = uint16_t(*n);
    } else if (key == "obfs_psk") {
      auto k = ParseKeyHex(value);
      if (!k) return common::Fail(Invalid("failed to parse obfs_psk"));
      c.obfsPsk = *k;
    } else if (key == "replace_peers") {
      if (value != "true")
        return common::Fail(
            Invalid("failed to set replace_peers, invalid value: " + std::string(value)));
      c.replacePeers = true;
    } else if (key == "jc" || key == "jmin" || key == "jmax") {
      auto n = ParseUint(key, value, UINT32_MAX);
      if (!n) return common::Fail(n.error());
      (key == "jc" ? c.awg.jc : key == "jmin" ? c.awg.jmin : c.awg.jmax) = *n;
      c.awgChanged = true;
    } else if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4') {
      auto n = ParseUint(key, value, UINT32_MAX);
      if (!n) return common::Fail(n.error());
      c.awg.s[key[1] - '1'] = *n;
      c.awgChanged = true;
    } else if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
      auto r = ParseHeaderRange(value);
      if (!r)
        return common::Fail(
            Invalid(common::Sprintf("failed to parse %s: %s", key, r.error().Text())));
      c.awg.h[key[1] - '1'] = *r;
      c.awgChanged = true;
    } else if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
      auto& slot = c.awg.i[key[1] - '1'];
      // An empty value clears that template slot.
      if (value.empty()) {
        slot.reset();
      } else {
        auto t = SpecialTemplate::Parse(value);
        if (!t)
          return common::Fail(
              Invalid(common::Sprintf("failed to parse %s: %s", key, t.error().Text())));
        slot = std::move(*t);
      }
      c.awgChanged = true;
    } else {
      return common::Fail(Invalid(common::Sprintf("invalid UAPI device key: %s", key)));
    }
  }
  if (c.awgChanged) {
    // Validated on the merged settings, so rules that relate several fields also check the values
    // the request left alone.
    if (auto st = c.awg.Validate(); !st) return common::Fail(Invalid(st.error().Text()));
  }
  return c;
}

}  // namespace uapi

// ---- applying ----

std::shared_ptr<Peer> Device::Impl::FindPeer(const crypto::Key& pub) const {
  // Linear scan comparing each peer's remote static public key.
  for (const auto& p : peers) {
    if (p->keys.remoteStatic == pub) return p;
  }
  return nullptr;
}

void Device::Impl::RebuildTable() {
  table.clear();
  for (const auto& p : peers) {
    for (const Prefix& pr : p->allowed) table.push_back({pr, p.get()});
  }
  // Longest prefixes come first, so a scan from the front meets the most specific match first. The
  // stable sort keeps peer order among equal lengths.
  std::stable_sort(table.begin(), table.end(), [](const AllowedEntry& a, const AllowedEntry& b) {
    return a.prefix.bits > b.prefix.bits;
  });
}

common::Status Device::Impl::IpcSet(std::string_view text) {
  std::lock_guard cfg(cfgMu);
  if (closing) return common::Fail(common::Error::WithPayload("device is closed", IpcError{-5}));
  AwgSettings current;
  {
    // Copied under the shared lock so that parsing runs without holding stateMu.
    std::shared_lock lock(stateMu);
    current = awg;
  }
  auto parsed = uapi::ParseSet(text, current);
  if (!parsed) {
    Error(common::Sprintf("UAPI: %s", parsed.error().Text()));
    return common::Fail(parsed.error());
  }
  uapi::Change& c = *parsed;
  int64_t now = Now();
  {
    std::unique_lock lock(stateMu);
    if (c.privateKey) {
      identity.Set(*c.privateKey);
      checker.Init(identity);
      Verbose("UAPI: Updating private key");
      // Sessions made with the old identity are void; peers with our own key make no sense.
      std::erase_if(peers, [&](const std::shared_ptr<Peer>& p) {
        return identity.has && p->keys.remoteStatic == identity.pub;
      });
      // Each remaining peer loses its session keys and has the static-static DH recomputed.
      // staticStaticOk is false when no identity is set or the DH fails.
      for (const auto& p : peers) {
        ZeroKeys(*p);
        p->keys.staticStaticOk =
            identity.has && crypto::DH(identity.priv, p->keys.remoteStatic, p->keys.staticStatic);
      }
    }
    if (c.obfsPsk) {
      obfs.SetKey(*c.obfsPsk);
      Verbose("UAPI: Updating obfs psk");
    }
    if (c.awgChanged) awg = c.awg;
    // Applied after the keys and before the listed peers, whatever the request's order, so peers
    // named in the same request are created fresh.
    if (c.replacePeers) {
      for (const auto& p : peers) ZeroKeys(*p);
      peers.clear();
      Verbose("UAPI: Removing all peers");
    }
    for (const uapi::PeerChange& pc : c.peers) {
      if (identity.has && pc.publicKey == identity.pub) {
        Verbose("UAPI: Ignoring peer with the device's own public key");
        continue;
      }
      std::shared_ptr<Peer> p = FindPeer(pc.publicKey);
      if (!p) {
        p = std::make_shared<Peer>();
        p->keys.remoteStatic = pc.publicKey;
        p->keys.staticStaticOk =
            identity.has && crypto::DH(identity.priv, pc.publicKey, p->keys.staticStatic);
        p->cookies.Init(pc.publicKey);
        p->timers.SetTiming(&opt.timing);
        peers.push_back(p);
        Verbose("UAPI: Created peer");
      }
      std::lock_guard plock(p->mu);
      if (pc.presharedKey) p->keys.presharedKey = *pc.presharedKey;
      if (pc.endpoint) p->endpoint = *pc.endpoint;
      // A value of 0 is stored too, but only a positive interval restarts the keepalive timer.
      if (pc.persistentKeepalive) {
        p->pka = *pc.persistentKeepalive;
        if (p->pka > 0) p->timers.AnyAuthenticatedPacketTraversal(now, p->pka);
      }
      // Clearing happens before this section's prefixes are added, wherever replace_allowed_ips
      // stood among them.
      if (pc.replaceAllowedIps) p->allowed.clear();
      for (const Prefix& pr : pc.allowedIps) {
        // A prefix belongs to one peer only: the last one to claim it.
        for (const auto& other : peers) {
          if (other != p) std::erase(other->allowed, pr);
        }
        if (std::find(p->allowed.begin(), p->allowed.end(), pr) == p->allowed.end())
          p->allowed.push_back(pr);
      }
    }
    RebuildTable();
  }
  // Peer and key changes above stay applied even if rebinding fails.
  if (c.listenPort) {
    uint16_t oldPort;
    {
      std::shared_lock lock(stateMu);
      oldPort = listenPort;
    }
    // While the device is up, only a changed port rebinds; while it is down, the port is just
    // stored.
    if (*c.listenPort != oldPort || !up.load()) {
      if (up.load()) {
        if (auto st = RestartBind(*c.listenPort); !st) return st;
      } else {
        std::unique_lock lock(stateMu);
        listenPort = *c.listenPort;
      }
    }
  }
  return common::Ok();
}

std::string Device::Impl::IpcGet() {
  std::string out;
  std::shared_lock lock(stateMu);
  auto line = [&](std::string_view k, const std::string& v) {
    out += k;
    out += '=';
    out += v;
    out += '\n';
  };
  // Only set values are written: zero numbers, default header ranges and empty template slots are
  // left out.
  if (identity.has) line("private_key", uapi::KeyHex(identity.priv.data()));
  if (listenPort) line("listen_port", std::to_string(listenPort));
  std::string psk = obfs.KeyHex();
  if (!psk.empty()) line("obfs_psk", psk);
  if (awg.jc) line("jc", std::to_string(awg.jc));
  if (awg.jmin) line("jmin", std::to_string(awg.jmin));
  if (awg.jmax) line("jmax", std::to_string(awg.jmax));
  AwgSettings defaults;
  for (int k = 0; k < 4; k++) {
    if (awg.s[k]) line("s" + std::to_string(k + 1), std::to_string(awg.s[k]));
  }
  for (int k = 0; k < 4; k++) {
    if (!(awg.h[k] == defaults.h[k]))
      line("h" + std::to_string(k + 1), FormatHeaderRange(awg.h[k]));
  }
  for (int k = 0; k < 5; k++) {
    if (awg.i[k]) line("i" + std::to_string(k + 1), awg.i[k]->Text());
  }
  for (const auto& p : peers) {
    std::lock_guard plock(p->mu);
    line("public_key", uapi::KeyHex(p->keys.remoteStatic.data()));
    line("preshared_key", uapi::KeyHex(p->keys.presharedKey.data()));
    line("protocol_version", "1");
    if (p->endpoint.Valid()) line("endpoint", p->endpoint.String());
    // Wall-clock nanoseconds split in two, e.g. 5000000123 gives 5 and 123.
    line("last_handshake_time_sec", std::to_string(p->lastHandshakeWallNs / 1'000'000'000));
    line("last_handshake_time_nsec", std::to_string(p->lastHandshakeWallNs % 1'000'000'000));
    line("tx_bytes", std::to_string(p->txBytes.load()));
    line("rx_bytes", std::to_string(p->rxBytes.load()));
    line("persistent_keepalive_interval", std::to_string(p->pka));
    for (const Prefix& pr : p->allowed) line("allowed_ip", pr.String());
  }
  return out;
}

}  // namespace device

#pragma once
// The tunnel configuration: the INI-style text the service delivers ([Interface] and [Peer]
// sections with the AmneziaWG obfuscation keys), its parsed record, and the settings text
// (UAPI) that the device engine accepts.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"

namespace conf {

// An IP address in 4-byte (IPv4) or 16-byte form, as the configuration stores it.
class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr From4(const uint8_t b[4]);
  static IPAddr From16(const uint8_t b[16]);

  // Parses an address literal (no zone) into its 16-byte form; nullopt when it is not one.
  static std::optional<IPAddr> Parse(std::string_view s);

  bool IsValid() const { return len_ == 4 || len_ == 16; }
  size_t Len() const { return len_; }
  const uint8_t* Data() const { return b_.data(); }
  uint8_t* Data() { return b_.data(); }

  // The 4-byte form of an IPv4 (or IPv4-mapped) address, else nullopt.
  std::optional<IPAddr> To4() const;
  // The 16-byte form (IPv4 becomes IPv4-mapped).
  IPAddr To16() const;
  bool Is4() const { return To4().has_value(); }

  // Dotted quad for IPv4 and IPv4-mapped addresses, RFC 5952 text otherwise.
  std::string String() const;

  bool operator==(const IPAddr& o) const;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

struct IPNet {
  IPAddr IP;
  std::vector<uint8_t> Mask;  // empty when the prefix exceeds the address width
};

struct IPCidr {
  IPAddr IP;
  uint8_t Cidr = 0;

  std::string String() const;  // "%s/%d"
  uint8_t Bits() const;        // 32 for IPv4 (also IPv4-mapped), 128 otherwise
  conf::IPNet IPNet() const;   // the address with its mask
  void MaskSelf();             // clears the host bits in place
  bool operator==(const IPCidr& o) const { return IP == o.IP && Cidr == o.Cidr; }
};

struct Endpoint {
  std::string Host;  // brackets removed; a "%zone" suffix kept
  uint16_t Port = 0;

  std::string String() const;  // "[host]:port" for IPv6 hosts, "host:port" otherwise
  bool IsEmpty() const { return Host.empty(); }
};

struct Key {
  std::array<uint8_t, 32> Bytes{};

  bool IsZero() const;
  std::string HexString() const;  // 64 lower-case hexadecimal digits
  std::string String() const;     // standard Base64 with padding
  // The Curve25519 public key of this private key.
  Key Public() const;
  bool operator==(const Key& o) const { return Bytes == o.Bytes; }
};

struct Interface {
  Key PrivateKey;
  std::vector<IPCidr> Addresses;
  uint16_t ListenPort = 0;
  uint16_t MTU = 0;
  std::vector<IPAddr> DNS;  // 16-byte form
  std::vector<std::string> DNSSearch;
  std::string PreUp, PostUp, PreDown, PostDown;
  bool TableOff = false;

  uint16_t JunkPacketCount = 0;
  uint16_t JunkPacketMinSize = 0;
  uint16_t JunkPacketMaxSize = 0;
  uint16_t InitPacketJunkSize = 0;
  uint16_t ResponsePacketJunkSize = 0;
  uint16_t CookieReplyPacketJunkSize = 0;
  uint16_t TransportPacketJunkSize = 0;
  std::string InitPacketMagicHeader;
  std::string ResponsePacketMagicHeader;
  std::string UnderloadPacketMagicHeader;
  std::string TransportPacketMagicHeader;
  std::optional<std::map<std::string, std::string>> IPackets;
  std::optional<std::map<std::string, std::string>> JPackets;
  uint32_t ITime = 0;
  Key ObfsPsk;
};

struct Peer {
  Key PublicKey;
  Key PresharedKey;
  std::vector<IPCidr> AllowedIPs;
  conf::Endpoint Endpoint;
  uint16_t PersistentKeepalive = 0;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  int64_t LastHandshakeTime = 0;
};

struct Config {
  std::string Name;
  conf::Interface Interface;
  std::vector<Peer> Peers;

  // Removes later duplicates from the addresses, the DNS servers and every peer's allowed IPs,
  // keeping the first occurrence and the text order. Search domains are left as they are.
  void DeduplicateNetworkEntries();

  // The device settings text. Resolves endpoint host names (with retries, so this can block
  // for minutes); fails only when a name cannot be resolved.
  common::Result<std::string> ToUAPI() const;
};

// A parse failure: the message and the text at fault. Its text is "<why>: <quoted offender>".
struct ParseError {
  std::string why;
  std::string offender;
  std::string Text() const;
};

common::Result<Config> FromWgQuick(std::string_view s, std::string_view name);
// Like FromWgQuick, but retries the bytes as UTF-8 with replacements and as UTF-16 in several
// byte orders; returns the first success, else the error of the plain attempt.
common::Result<Config> FromWgQuickWithUnknownEncoding(std::string_view s, std::string_view name);
bool TunnelNameIsValid(std::string_view name);

// The address text of a host name: the first IPv4 address, else the first IPv6 address (with
// "%scope" when it has one). Retries temporary failures every 4 seconds (10 attempts, 40 while
// the system has just booted).
common::Result<std::string> resolveHostname(const std::string& name);

// Seams of the resolution policy, so that its retries can be exercised without a network.
struct ResolverHooks {
  // One lookup; a failure carries a ResolveFailure payload.
  std::function<common::Result<std::string>(const std::string&)> lookup;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> uptimeSeconds;
  std::function<bool()> internetConnected;
};

// Kind of a failed lookup, mirroring the resolver's own codes.
struct ResolveFailure {
  enum Kind { kTemporary, kHostNotFound, kOther } kind = kOther;
  int code = 0;  // the resolver's code (getaddrinfo's EAI_*; a Winsock code on Windows)
};

common::Result<std::string> resolveHostnameWith(const std::string& name,
                                                const ResolverHooks& hooks);
common::Result<std::string> resolveHostnameOnce(const std::string& name);

void FormatValue(std::string& out, const IPAddr& v, const common::FmtSpec& opts);
void FormatValue(std::string& out, const IPCidr& v, const common::FmtSpec& opts);
void FormatValue(std::string& out, const Endpoint& v, const common::FmtSpec& opts);

}  // namespace conf

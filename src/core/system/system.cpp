#include "core/system/system.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

#include "common/format.h"
#include "core/logger/logger.h"
#include "platform/registry.h"

namespace core::system {

std::string NewUUID() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source is always there; keep an identifier coming regardless.
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

namespace {
// Identifiers made in this run for products whose store could not keep them. Without them every
// call (every API client, every support request) would send another device id, and the service
// would count each as a new device against the account's limit.
std::mutex runIdsMu;
std::map<std::string, std::string, std::less<>> runIds;
}  // namespace

std::string GenerateHWID(std::string_view product) {
  platform::Registry reg;
  std::string key = platform::ProductKey(product);
  if (auto v = reg.GetString(key, "HWID"); v && !v->empty()) return *v;
  std::lock_guard lk(runIdsMu);
  auto made = runIds.find(product);
  // Once the store works again, the run's identifier is the one it keeps.
  std::string id = made != runIds.end() ? made->second : NewUUID();
  auto stored = reg.SetString(key, "HWID", id);
  if (stored) {
    if (made != runIds.end()) runIds.erase(made);
    return id;
  }
  if (made == runIds.end()) {
    runIds.emplace(std::string(product), id);
    logger::Printf("[registry] the device id cannot be kept (%s); this run keeps using one id",
                   stored.error().Text());
  }
  return id;
}

std::map<std::string, std::string> GetSystemInfo(storage::Storage* st, std::string_view product,
                                                 const std::string& clientIP,
                                                 const std::string& serverIP) {
  std::string publicRequestID;
  if (st) {
    if (auto user = st->Load(); user && *user) publicRequestID = (*user)->PublicRequestID;
  }
  return {
      {"public_request_id", publicRequestID},
      {"device_id", GenerateHWID(product)},
      {"client_ip", clientIP},
      {"server_ip", serverIP},
  };
}

std::string SupportText(const std::string& publicRequestID, const std::string& deviceID,
                        const std::string& clientIP, const std::string& serverIP) {
  return common::Sprintf("Public Request ID: %s\nDevice ID: %s\nClient IP: %s\nServer IP: %s",
                         publicRequestID, deviceID, clientIP, serverIP);
}

common::Status SetClipboardText(const ShellContextPtr& ctx, const std::string& text) {
  if (!ctx) return common::Fail("context is nil");
  return ctx->ClipboardSetText(text);
}

}  // namespace core::system

/*
 * Shortcuts shared by the client tests: a background context, a client made for a base address
 * with a fixed user agent, device id, protocol version and timeout, and the service error a common
 * error carries.
 */
#pragma once
// Helpers shared by the service client's test files.

#include <chrono>
#include <memory>
#include <string>

#include "common/context.h"
#include "core/api/client.h"
#include "core/models/records.h"

namespace apitest {

inline common::Context bg() {
  return common::Context::Background();
}

inline std::shared_ptr<api::Client> clientFor(
    const std::string& base, std::string device = "device-1",
    std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  return api::NewClient(base, "ostrel-desktop/1.1.0.75", std::move(device), "2.1", timeout, "");
}

// Gives the models::APIError inside e through As, so a test can check a service error's code.
inline const models::APIError* apiError(const common::Error& e) {
  return e.As<models::APIError>();
}

}  // namespace apitest

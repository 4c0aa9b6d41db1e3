// Tunnel configuration texts and VLESS envelopes from the service, read for the display
// addresses: any input must leave the client in a sound state.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/api/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto client =
      api::NewClient("http://127.0.0.1:9", "ua", "hw", "2.1", std::chrono::milliseconds(0), "");
  client->UpdateDisplayIPs(std::string_view(reinterpret_cast<const char*>(data), size));
  volatile size_t n = client->LastClientIP().size() + client->LastServerIP().size();
  (void)n;
  return 0;
}

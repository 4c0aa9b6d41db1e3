// The entry point of this product: its identifier, its page and its two tray icons.

#include <cstdint>
#include <span>

#include "core/run/run.h"
#include "shell/assets.h"

namespace ostrel {
shell::Assets FrontendAssets();
}
extern "C" const unsigned char ostrel_icon_connected[];
extern "C" const unsigned char ostrel_icon_disconnected[];
// Eight bytes each (".quad"), whatever the width of long.
extern "C" const uint64_t ostrel_icon_connected_size;
extern "C" const uint64_t ostrel_icon_disconnected_size;

int main() {
  return run::Run(
      OSTREL_PRODUCT_ID, ostrel::FrontendAssets(),
      std::span<const uint8_t>(ostrel_icon_connected, ostrel_icon_connected_size),
      std::span<const uint8_t>(ostrel_icon_disconnected, ostrel_icon_disconnected_size));
}

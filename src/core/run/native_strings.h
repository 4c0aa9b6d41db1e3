#pragma once
// The few texts shown outside the page (tray menu, uninstall question), per product.

#include <string>
#include <string_view>

namespace run {

struct nativeStrings {
  std::string TrayShow;
  std::string TrayQuit;
  std::string UninstallPrompt;  // one "%s": the product identifier
};

// The product's record, or the default one for a product without an entry.
const nativeStrings& NativeStringsFor(std::string_view product);

}  // namespace run

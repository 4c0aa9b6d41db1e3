#pragma once
// The uninstall flow started by "--uninstall".

#include <string_view>

namespace run {

// Removes the program and its data for the product; with silent, without asking first.
void RunUninstall(std::string_view product, bool silent);

}  // namespace run

#pragma once
// The process from the entry point to its exit: command line, application object, window,
// tray, single-instance lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/context.h"

namespace run {

// Runs the program for the product with the embedded page files and the two tray icons (ICO
// images). Returns the process's exit status.
int Run(std::string_view product, const shell::Assets& frontend,
        std::span<const uint8_t> iconConnected, std::span<const uint8_t> iconDisconnected);

// What Run needs of the application object; Run builds it from SharedApp.
struct App {
  // The start-up sequence, given the shell context.
  std::function<void(shell::ContextPtr)> Startup;
  // The tunnel status text; failures already read as "disconnected".
  std::function<std::string()> GetStatus;
  // Binds the object's methods to the bridge.
  std::function<void(shell::Bridge&)> Bind;
};

// Run's steps after the application object exists (also used with stand-in objects).
int RunWithApp(std::string_view product, const shell::Assets& frontend,
               std::span<const uint8_t> iconConnected, std::span<const uint8_t> iconDisconnected,
               App app, bool browserShell);

// Brings the window to the front: un-minimise, show, and a pair of always-on-top calls that
// raise it without leaving it pinned. Does nothing without a context.
void focusWindow(const shell::ContextPtr& ctx);

}  // namespace run

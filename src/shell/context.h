#pragma once
// What the backend may ask of the running shell. The start hook receives one Context; every
// event, window operation and clipboard write goes through it.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace shell {

class Context {
 public:
  virtual ~Context() = default;

  // Delivers the event to every page listener of that name. Each element of jsonArgs is one
  // positional payload value, already encoded as JSON.
  virtual void EmitEvent(const std::string& name, const std::vector<std::string>& jsonArgs) = 0;

  virtual void WindowMinimise() = 0;
  virtual void WindowUnminimise() = 0;
  virtual void WindowHide() = 0;
  virtual void WindowShow() = 0;
  virtual void WindowSetAlwaysOnTop(bool onTop) = 0;
  // Starts moving the frameless window with the pointer (the page's drag regions).
  virtual void WindowStartDrag() = 0;
  virtual common::Status ClipboardSetText(const std::string& text) = 0;
  // Opens the URL in the system's default browser without waiting for it.
  virtual common::Status BrowserOpenURL(const std::string& url) = 0;
  // Ends the shell's loop; the shutdown hook runs and Run returns.
  virtual void Quit() = 0;
  // Called when this copy is about to end for another to take over. The browser shell keeps its
  // page address for the next copy, so the tab open in the browser reaches it by itself; a
  // window has nothing to keep (the next copy opens its own).
  virtual common::Status HandOverPage() { return common::Ok(); }
};

using ContextPtr = std::shared_ptr<Context>;

// EventsEmit(ctx, "update_progress", "copy", 40): the payload values are plain texts, numbers
// and booleans, so the JSON library encodes them directly.
template <class... Args>
void EventsEmit(const ContextPtr& ctx, const std::string& name, const Args&... args) {
  if (!ctx) return;
  std::vector<std::string> encoded;
  encoded.reserve(sizeof...(args));
  (encoded.push_back(
       nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
   ...);
  ctx->EmitEvent(name, encoded);
}

}  // namespace shell

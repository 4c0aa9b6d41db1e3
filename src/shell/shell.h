#pragma once
// The web-view shell: a window (or, for tests and sessions without a desktop, a local browser
// page) showing the embedded page, the bridge to the bound application object, the start and
// shutdown hooks and the single-instance lock.

#include <cstdio>
#include <functional>
#include <string>

#include "common/error.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/context.h"

namespace shell {

enum class Kind {
  Native,   // a WebKitGTK window
  Browser,  // the page served on 127.0.0.1 for a browser
};

struct SingleInstanceLock {
  std::string uniqueId;
  // Runs in the first copy when another copy starts.
  std::function<void()> onSecondInstanceLaunch;
};

struct Options {
  std::string title;
  int width = 460;
  int height = 720;
  bool frameless = true;
  bool resizable = false;
  bool hideOnClose = true;
  // Whether a tray icon is there to bring a hidden window back (asked at each close). Hiding
  // without one would leave no way back but starting the program again, so the close then
  // minimises the window instead. Absent: no tray.
  std::function<bool()> trayShown;
  bool disablePinchZoom = true;
  Assets assets;
  Bridge* bridge = nullptr;
  // Called once on a thread of the shell's own, after the window exists, while the page loads.
  std::function<void(ContextPtr)> onStartup;
  // Called once when the loop ends, before Run returns.
  std::function<void()> onShutdown;
  SingleInstanceLock singleInstance;
  // Browser shell: where the "ui-url: <url>" line goes (nowhere when null).
  FILE* announce = stdout;
  // Browser shell: opens the page in the system's default browser once it listens, and again
  // when the window is asked to show while no page is connected. This is how the browser shell
  // stands in for a window where the build has none.
  bool openInBrowser = false;
  // Browser shell: where a copy that hands over to another (an install, an update) keeps its
  // page address and secret for a short while, so the open tab reconnects to the next copy. A
  // start finds it, takes the address when it is fresh and free, and removes it. None if empty.
  std::string handOverFile;
};

// What closing the window does: its close button in the page and the window manager's close.
enum class CloseAction {
  Close,     // the window closes (hideOnClose off)
  Hide,      // the window hides; the tray brings it back
  Minimise,  // the window stays on the taskbar, minimised
};
inline CloseAction CloseActionFor(const Options& options) {
  if (!options.hideOnClose) return CloseAction::Close;
  return options.trayShown && options.trayShown() ? CloseAction::Hide : CloseAction::Minimise;
}

// Runs the shell until the user quits. Returns an error only when the shell cannot start.
// A second copy hands over to the first through the single-instance lock and returns at once.
common::Status Run(Kind kind, const Options& options);

// The two shells, for callers that pick one themselves.
common::Status RunBrowser(const Options& options);
common::Status RunNative(const Options& options);

// Whether the page may ask for this URL to be opened in the system browser: web and mail links
// only, so that a link cannot start a local program through some other scheme's handler.
bool IsOpenableURL(std::string_view url);

// Hands the URL to the desktop's default handler, without waiting for it.
common::Status OpenURLInSystemBrowser(const std::string& url);

namespace internal {
// Takes the single-instance lock. Gives nullptr (and has notified the holder) when another copy
// holds it; the caller then returns without a window.
common::Result<std::shared_ptr<void>> takeSingleInstance(const SingleInstanceLock& lock);
}  // namespace internal

}  // namespace shell

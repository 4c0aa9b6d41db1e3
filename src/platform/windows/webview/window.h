#pragma once
// The Windows window: a WebView2 web view in a frameless, fixed-size Win32 window, and the choice
// between it and the browser shell when the window cannot be had.

#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"
#include "platform/windows/webview/runtime.h"
#include "shell/shell.h"

namespace platform::webview {

// The "[ui]" line logged when the page opens in the default browser instead of a window: why
// there is no window, and where the page went instead.
std::string BrowserFallbackNotice(const std::string& why);

// The web view's own data (cookies, local storage, caches): <local app data>\<product>\WebView2,
// apart from the roaming folder the program installs itself into.
common::Result<std::string> UserDataFolder(const std::string& product);

using BrowserRunner = std::function<common::Status(const shell::Options&)>;
// Hands a web link to the default browser (the shell's own facility unless one is given).
using URLOpener = std::function<common::Status(const std::string&)>;

// Runs the shell in a window over the runtime until the user quits. Where there is no runtime,
// or a step of bringing the web view up fails (the error names the step and its HRESULT), the
// half-made window is taken down unseen, the notice is logged and `browser` runs with the page
// opened in the default browser instead. A second copy hands over to the first and returns.
// Links the page wants in a new window go to `openURL` (http and https only), never a popup.
// Closing the window follows shell::CloseActionFor; the end of the user's session ends the loop
// as quitting does, with the shutdown hook run before the system may end the process.
common::Status RunWindowOrBrowser(const shell::Options& options,
                                  const common::Result<Runtime>& runtime,
                                  const std::string& userDataFolder, const BrowserRunner& browser,
                                  const URLOpener& openURL = {});

namespace internal {
// How long one step of bringing the web view up may wait for its completion before the window
// is given up: a minute, unless a test sets less to see a completion come late.
void SetStepLimit(std::chrono::milliseconds limit);
}  // namespace internal

}  // namespace platform::webview

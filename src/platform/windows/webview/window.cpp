// The Windows shell. The page is meant for a WebView2 window; where this system has no WebView2
// runtime the browser shell stands in for it, with the page in the user's default browser and
// "show" (the tray, a second launch) opening it again once its tab was closed, and the log says
// why there is no window. "--shell=browser" still serves the page without opening anything.

#include "platform/windows/webview/window.h"

#include "core/logger/logger.h"
#include "shell/shell.h"

namespace platform::webview {

std::string BrowserFallbackNotice(const common::Result<Runtime>& runtime) {
  std::string why = runtime ? "WebView2 runtime " + runtime->version + " found at " +
                                  runtime->folder + ", but this build does not host it yet"
                            : runtime.error().Text();
  return "no window: " + why + "; the page opens in the default browser instead";
}

}  // namespace platform::webview

namespace shell {

common::Status RunNative(const Options& options) {
  auto places = platform::webview::SystemRuntimePlaces();
  common::Result<platform::webview::Runtime> runtime =
      places ? platform::webview::FindRuntime(*places)
             : common::Result<platform::webview::Runtime>(common::Fail(
                   "no WebView2 runtime: cannot look for one: " + places.error().Text()));
  logger::Printf("[ui] %s", platform::webview::BrowserFallbackNotice(runtime));

  Options standIn = options;
  standIn.openInBrowser = true;
  standIn.announce = nullptr;
  return RunBrowser(standIn);
}

common::Status Run(Kind kind, const Options& options) {
  return kind == Kind::Browser ? RunBrowser(options) : RunNative(options);
}

}  // namespace shell

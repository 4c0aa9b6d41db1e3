// Where the build has no web-view window, the browser shell stands in for it: the page opens in
// the user's default browser, and "show" (the tray, a second launch) opens it again once its tab
// was closed. "--shell=browser" still serves the page without opening anything.

#include "shell/shell.h"

namespace shell {

common::Status RunNative(const Options& options) {
  Options standIn = options;
  standIn.openInBrowser = true;
  standIn.announce = nullptr;
  return RunBrowser(standIn);
}

common::Status Run(Kind kind, const Options& options) {
  return kind == Kind::Browser ? RunBrowser(options) : RunNative(options);
}

}  // namespace shell

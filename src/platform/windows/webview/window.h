#pragma once
// The choice the Windows build makes between the web-view window and the browser shell.

#include <string>

#include "common/error.h"
#include "platform/windows/webview/runtime.h"

namespace platform::webview {

// The "[ui]" line logged when the page opens in the default browser instead of a window: why
// there is no window, and where the page went instead.
std::string BrowserFallbackNotice(const common::Result<Runtime>& runtime);

}  // namespace platform::webview

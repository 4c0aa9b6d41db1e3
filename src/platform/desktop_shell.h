#pragma once
// What the web-view shell asks of the desktop: open a link in the user's default handler and put
// text on the system clipboard.

#include <string>

#include "common/error.h"

namespace platform {

// Hands the URL to the desktop's default handler (the browser for web links), without waiting
// for it. The caller decides which URLs may be opened.
common::Status OpenURL(const std::string& url);

// Puts the text on the system clipboard, where the system keeps clipboard text by itself
// (Windows). On Linux the clipboard's content is served by a window of its owner for as long
// as it lives, so only the native window can offer it: this fails there.
common::Status SetClipboardText(const std::string& text);

}  // namespace platform

/*
 * Opens URLs with the desktop's default handler through GIO, turning a GError into a failure
 * message that names the URL; setting clipboard text always fails here.
 */
#include "platform/desktop_shell.h"

#include <gio/gio.h>

#include "common/format.h"

namespace platform {

common::Status OpenURL(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return common::Fail(common::Sprintf("open %s: %s", url, text));
  }
  return common::Ok();
}

common::Status SetClipboardText(const std::string&) {
  return common::Fail("clipboard is not available without the program's window");
}

}  // namespace platform

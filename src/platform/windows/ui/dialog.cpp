/*
 * Shows a topmost warning box with Yes and No; a return of 0, which is MessageBoxW's failure,
 * gives NoDisplay.
 */
#include <windows.h>

#include "platform/dialog.h"
#include "platform/windows/common/wide.h"

namespace platform {

Answer AskYesNo(const std::string& caption, const std::string& text) {
  int r = MessageBoxW(nullptr, win::Widen(text).c_str(), win::Widen(caption).c_str(),
                      MB_YESNO | MB_ICONWARNING | MB_TOPMOST | MB_SETFOREGROUND);
  if (r == 0) return Answer::NoDisplay;
  return r == IDYES ? Answer::Yes : Answer::No;
}

}  // namespace platform

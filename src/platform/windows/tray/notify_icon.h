#pragma once
// What the notification-area facility's hidden window answers to (for tests that act as the
// shell would): the icon's callback message and the command numbers of the menu items.

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>

namespace platform::win {

// The shell reports clicks on the icon with this message; the low word of lParam is the event.
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
// The menu's items send WM_COMMAND with this number plus their index in the menu.
inline constexpr UINT kTrayFirstCommand = 100;

// The window class (and title) of the facility's window for an icon id.
std::wstring TrayWindowClass(const std::string& id);

// An icon of side x side pixels made from the ICO image's entry that suits that size best, or
// null when the bytes are no usable ICO image. The caller destroys it.
HICON IconFromICO(std::span<const uint8_t> ico, int side);

}  // namespace platform::win

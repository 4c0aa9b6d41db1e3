// The Windows clipboard: the text arrives as Unicode text, whole, as other programs read it.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/desktop_shell.h"
#include "platform/windows/common/wide.h"

namespace {

std::string clipboardText() {
  if (!OpenClipboard(nullptr)) return "<clipboard not open>";
  std::string out = "<no text>";
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      out = platform::win::Narrow(p);
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

TEST(ClipboardWindows, TextArrivesWholeAsUnicodeText) {
  const std::string texts[] = {
      "Public Request ID: 7f3a\nDevice ID: 0b1c\nClient IP: 10.0.0.2\nServer IP: ",
      "\u041e\u0442\u043a\u0440\u044b\u0442\u044c \u2014 \U0001F310",  // Cyrillic, a dash, a pair
      "",
  };
  for (const auto& text : texts) {
    ASSERT_TRUE(platform::SetClipboardText(text)) << text;
    EXPECT_EQ(clipboardText(), text.empty() ? "" : text);
  }
}

}  // namespace

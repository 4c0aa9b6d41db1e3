#pragma once
// The native question box shown outside the page (the uninstall confirmation).
//
// Compiled into the modules that ask (its Linux side needs GTK), not into `platform`.

#include <string>

namespace platform {

enum class Answer {
  Yes,
  No,
  NoDisplay,  // nothing could be shown (no display on Linux); the question was not asked
};

// A warning box without owner window, always on top, with Yes and No buttons;
// caption is its title, text its question.
Answer AskYesNo(const std::string& caption, const std::string& text);

}  // namespace platform

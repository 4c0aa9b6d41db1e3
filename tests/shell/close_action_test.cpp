// What closing the window does, by whether a tray icon can bring it back.

#include <gtest/gtest.h>

#include "shell/shell.h"

namespace {

TEST(CloseAction, HidesOnlyWhileATrayIconIsShown) {
  enum Tray { None, Shown, NotShown };
  struct Case {
    bool hideOnClose;
    Tray tray;
    shell::CloseAction want;
  } cases[] = {
      {true, Shown, shell::CloseAction::Hide},
      // Hiding would leave no way back but starting the program again.
      {true, NotShown, shell::CloseAction::Minimise},
      {true, None, shell::CloseAction::Minimise},
      {false, Shown, shell::CloseAction::Close},
      {false, None, shell::CloseAction::Close},
  };
  for (const auto& c : cases) {
    shell::Options o;
    o.hideOnClose = c.hideOnClose;
    if (c.tray != None) o.trayShown = [shown = c.tray == Shown] { return shown; };
    EXPECT_EQ(shell::CloseActionFor(o), c.want) << c.hideOnClose << " " << c.tray;
  }
}

TEST(CloseAction, AsksTheTrayAtEachClose) {
  // A tray host that leaves (or comes) after the start changes the next close.
  bool shown = true;
  shell::Options o;
  o.trayShown = [&] { return shown; };
  EXPECT_EQ(shell::CloseActionFor(o), shell::CloseAction::Hide);
  shown = false;
  EXPECT_EQ(shell::CloseActionFor(o), shell::CloseAction::Minimise);
}

}  // namespace

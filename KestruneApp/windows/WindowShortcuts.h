// Ctrl+W, Ctrl+Q and Ctrl+, for a top-level window that has no menu bar of
// its own, so every window answers them with or without the main window.
#pragma once

#include <functional>

class QWidget;

namespace kestrune {

struct WindowCommands {
  std::function<void()> quit;      // the application's one quit path
  std::function<void()> settings;  // opens or raises the Settings window
};

// Installs the three keys on this window. A key the window already binds
// through one of its own actions (the main window's menus) is left to that
// action; two bindings of one key in a window would make it ambiguous.
void installWindowShortcuts(QWidget* window, const WindowCommands& commands);

}  // namespace kestrune

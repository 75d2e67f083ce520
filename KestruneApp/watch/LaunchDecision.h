// The decisions taken when the application starts and when its last window
// closes, as plain functions of what they depend on.
#pragma once

namespace kestrune::LaunchDecision {

enum class Start {
  regular,     // the main window comes up, active
  background,  // no window: the tray item is the only thing shown
  minimized,   // a login launch that wanted the background but has no tray to live in
};

struct Facts {
  bool launchedAtLogin = false;
  bool hasWatchManager = false;
  bool watching = false;         // any watch folder enabled
  bool backgroundStart = false;  // the preference
  bool trayAvailable = false;
};

Start start(const Facts& facts);

// Closing the last window quits unless watch folders keep working.
bool quitAfterLastWindowClosed(bool hasWatchManager, bool watching);

// The background-start preference can take effect only where a tray exists.
bool backgroundStartAvailable(bool trayAvailable);

}  // namespace kestrune::LaunchDecision

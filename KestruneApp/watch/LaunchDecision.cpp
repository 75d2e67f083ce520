#include "KestruneApp/watch/LaunchDecision.h"

namespace kestrune::LaunchDecision {

Start start(const Facts& facts) {
  if (!facts.launchedAtLogin || !facts.hasWatchManager || !facts.watching || !facts.backgroundStart)
    return Start::regular;
  // Hiding every window without a tray would leave the user no way back in.
  return facts.trayAvailable ? Start::background : Start::minimized;
}

bool quitAfterLastWindowClosed(bool hasWatchManager, bool watching) {
  return !hasWatchManager || !watching;
}

bool backgroundStartAvailable(bool trayAvailable) { return trayAvailable; }

}  // namespace kestrune::LaunchDecision

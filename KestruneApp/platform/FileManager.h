// "Show in File Manager": asks the desktop's file manager to show the item
// selected (org.freedesktop.FileManager1.ShowItems). Without one, the folder
// that contains the item is opened. The item itself is never opened: for a
// clip that would start a player, for a program it could run it.
#pragma once

#include <QUrl>
#include <functional>

namespace kestrune::FileManager {

// The folder to open when no file manager takes ShowItems: the item's
// containing folder (the item itself never, even when it is a folder).
QUrl containingFolder(const QUrl& item);

// Opens a URL with the desktop (QDesktopServices by default); tests replace it.
using Opener = std::function<bool(const QUrl&)>;
void setFolderOpener(Opener opener);

// Whether ShowItems is tried over the session bus (on by default); tests
// turn it off to exercise the fallback.
void setUseSessionBus(bool use);

// Shows a local file or folder. Returns at once; the bus call is asynchronous
// and its failure falls back to opening the containing folder. `failed` runs
// when neither could be done (no file manager at all), so the user is told.
void showItem(const QUrl& item, std::function<void()> failed = {});

}  // namespace kestrune::FileManager

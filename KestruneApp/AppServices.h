// The long-lived objects of the application, handed down to every window when
// it is built. Windows keep the pointers they need; nothing here is fetched
// from a static.
#pragma once

#include <memory>

namespace kestrune {

class CompressionQueue;
class PreviewEngine;
class ThumbnailStore;
class WatchManager;
class SettingsStore;
class ViewSettings;
class WindowRegistry;
class AppPreferences;
class AppLanguage;
class WatchContext;

struct AppServices {
  CompressionQueue* queue = nullptr;             // absent when the engine is missing
  std::shared_ptr<PreviewEngine> previewEngine;  // windows' preview engine; may be null
  ThumbnailStore* thumbnails = nullptr;          // may be null
  WatchManager* watch = nullptr;                 // may be null
  SettingsStore* settings = nullptr;             // batch settings over the standard store
  ViewSettings* viewSettings = nullptr;          // queue.layout and showsTimecode, observable
  WindowRegistry* windows = nullptr;             // show("watch"), showPreview(url), ...
  WatchContext* watchContext = nullptr;          // reaching windows, login item, failure notices
  AppPreferences* preferences = nullptr;
  AppLanguage* language = nullptr;
};

}  // namespace kestrune

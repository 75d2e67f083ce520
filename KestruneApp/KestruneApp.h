// The application object: builds the long-lived objects in order, hands them
// to the windows, guards the single instance, and owns the one quit path.
//
// Quitting (menu, Ctrl+Q, last window, SIGTERM/SIGINT/SIGHUP, session end)
// always goes through requestQuit(): the windows close, a running queue is
// stopped, and the event loop keeps running until the run has really ended
// (the engine child has exited and the queue has removed its temporary
// files) and background tasks are done; only then are the helpers torn down
// and the event loop left. No engine process outlives the application.
#pragma once

#include <QObject>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "KestruneApp/AppServices.h"

namespace kestrune {

class BatchSettingsSaver;
class CompressionEngine;
class EngineVersion;
class NotificationCenter;
class QtTranslation;
class WatchTray;
class KeyValueStore;
class MainWindow;
class SignalHandler;
class SingleInstance;

class KestruneApp : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // Folders searched for the engine; empty: beside the program, then
    // ../libexec/kestrune.
    QStringList engineDirectories;
    // Tests hand in engines instead of locating them. `engine` set means
    // "found"; `previewEngine`/`thumbnailEngine` likewise.
    std::shared_ptr<CompressionEngine> engine;
    std::shared_ptr<PreviewEngine> previewEngine;
    std::shared_ptr<PreviewEngine> thumbnailEngine;
    bool locateEngines = true;   // false: use only what is handed in
    bool singleInstance = true;  // claim the session's instance
    bool handleSignals = true;   // SIGTERM, SIGINT, SIGHUP quit
    bool watchFolders = true;    // build the watch manager
    bool showMainWindow = true;
    // The program's arguments ("--autostart" marks a launch at login);
    // default: the application's own.
    std::optional<QStringList> arguments;
    // Whether a system tray exists; default: asked of the platform.
    std::optional<bool> trayAvailable;
    std::shared_ptr<KeyValueStore> store;  // default: the standard store
    // Leaves the event loop; default QCoreApplication::quit.
    std::function<void()> exitEventLoop;
    // Longest wait for a stopped run or background tasks before quitting anyway.
    std::chrono::milliseconds quitTimeout{30000};
  };

  // Organisation, application and desktop-file names: before anything reads
  // the settings store or the language.
  static void setApplicationNames();

  // Background tasks (probes, previews, thumbnails, white balance) mostly
  // wait on engine children: the shared pool gets at least this many threads
  // so that a blocked preview call never holds the only free one.
  static constexpr int kMinimumBackgroundThreads = 8;
  static void widenBackgroundPool();

  explicit KestruneApp(Options options, QObject* parent = nullptr);
  ~KestruneApp() override;

  enum class Start { run, handedOver };
  // Claims the instance (a second launch hands over and returns handedOver:
  // exit 0), builds the long-lived objects and shows the main window.
  Start start();

  // The one quit path; later calls while quitting do nothing.
  void requestQuit();
  bool isQuitting() const { return quitting_; }

  const AppServices& services() const { return services_; }
  WindowRegistry& windows() const { return *registry_; }
  std::shared_ptr<PreviewEngine> thumbnailEngine() const { return thumbnailEngine_; }

  // Builds the main window's content; until the queue's view exists the shell
  // shows a placeholder.
  void setContentFactory(std::function<QWidget*(const AppServices&, QWidget*)> factory);

 Q_SIGNALS:
  // The run has ended and helpers are about to be torn down.
  void quitting();

 private:
  void buildServices();
  void registerWindows();
  void buildWatchContext();
  bool trayAvailable() const;
  void activate();
  void lastWindowClosed();
  void waitForRunThenFinish();
  void waitForBackgroundThenFinish();
  void finishQuit();

  Options options_;
  AppServices services_;
  std::shared_ptr<KeyValueStore> store_;
  std::unique_ptr<SettingsStore> settingsStore_;
  std::unique_ptr<QtTranslation> qtTranslation_;  // Qt's own texts in the app's language
  std::unique_ptr<ViewSettings> viewSettings_;
  std::unique_ptr<WindowRegistry> registry_;
  std::unique_ptr<CompressionQueue> queue_;
  std::unique_ptr<BatchSettingsSaver> saver_;  // saves the queue's batch settings on change
  std::unique_ptr<WatchManager> watch_;
  std::unique_ptr<NotificationCenter> notifications_;
  std::unique_ptr<WatchContext> watchContext_;
  std::unique_ptr<WatchTray> tray_;
  std::unique_ptr<EngineVersion> engineVersion_;
  std::shared_ptr<const CompressionEngine> engine_;
  std::shared_ptr<PreviewEngine> thumbnailEngine_;
  std::unique_ptr<ThumbnailStore> thumbnails_;
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<SignalHandler> signals_;
  std::function<QWidget*(const AppServices&, QWidget*)> contentFactory_;
  bool quitting_ = false;
  bool finished_ = false;
  bool windowsClosed_ = false;  // modal dialogs ended, their loops left, windows closed
  std::chrono::steady_clock::time_point quitDeadline_;
};

}  // namespace kestrune
